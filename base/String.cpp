#include "base/String.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

namespace base {

std::wstring WidenAscii(const char* ascii) {
  std::wstring wide;
  for (const char* c = ascii; *c != '\0'; ++c) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  return wide;
}

// A constructor or an assignment has no result to give: a copy that cannot
// have its memory stays empty (or keeps its text), as the header says, and
// the caller sees that in size().
String::String(const char* text) {
  if (text) std::ignore = Assign(text, strlen(text));
}

String::String(const char* bytes, size_t length) { std::ignore = Assign(bytes, length); }

String::String(const String& other) { std::ignore = Assign(other.c_str(), other.size_); }

String::String(String&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

String& String::operator=(const String& other) {
  if (this != &other) std::ignore = Assign(other.c_str(), other.size_);
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

String::~String() { free(data_); }

bool String::Reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  char* grown = static_cast<char*>(realloc(data_, capacity));
  if (!grown) return false;
  data_ = grown;
  capacity_ = capacity;
  return true;
}

bool String::Assign(const char* bytes, size_t length) {
  if (length == SIZE_MAX) return false;
  // The source may live inside our own buffer; move it, do not copy it over itself.
  if (!Reserve(length + 1)) return false;
  memmove(data_, bytes, length);
  data_[length] = '\0';
  size_ = length;
  return true;
}

bool String::Append(const char* bytes, size_t length) {
  if (length > SIZE_MAX - size_ - 1) return false;
  // Appending part of ourselves: growing may move the source, so keep its offset.
  const bool inside = data_ && bytes >= data_ && bytes < data_ + size_;
  const size_t offset = inside ? static_cast<size_t>(bytes - data_) : 0;
  size_t need = size_ + length + 1;
  if (need > capacity_) {
    size_t grow = capacity_ < SIZE_MAX / 2 ? capacity_ * 2 : need;
    if (grow < need) grow = need;
    if (!Reserve(grow)) return false;
  }
  memmove(data_ + size_, inside ? data_ + offset : bytes, length);
  size_ += length;
  data_[size_] = '\0';
  return true;
}

bool String::Append(const char* text) { return text ? Append(text, strlen(text)) : true; }

bool String::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool String::FormatV(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return false;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!text) return false;
  vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  free(data_);
  data_ = text;
  size_ = static_cast<size_t>(length);
  capacity_ = size_ + 1;
  return true;
}

void String::Clear() {
  size_ = 0;
  if (data_) data_[0] = '\0';
}

bool String::operator==(const String& other) const {
  return size_ == other.size_ && memcmp(c_str(), other.c_str(), size_) == 0;
}

}  // namespace base
