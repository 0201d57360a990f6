#pragma once
// A narrow byte string in the active ANSI code page, with printf-style
// formatting: our stand-in for the kit's string class. Bytes are kept as they
// are; no code-page conversion happens here.
//
// Nothing throws. When memory cannot be had, the operation returns false and
// the string keeps its previous text (a copy that fails stays empty).
// Not thread-safe: one owner at a time, as with any value type.

#include <cstdarg>
#include <cstddef>
#include <string>

namespace base {

class String {
 public:
  String() = default;
  String(const char* text);  // NOLINT: implicit, like the kit's class
  String(const char* bytes, size_t length);
  String(const String& other);
  String(String&& other) noexcept;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String();

  const char* c_str() const { return data_ ? data_ : ""; }
  operator const char*() const { return c_str(); }  // NOLINT
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  [[nodiscard]] bool Assign(const char* bytes, size_t length);
  [[nodiscard]] bool Append(const char* bytes, size_t length);
  [[nodiscard]] bool Append(const char* text);
  [[nodiscard]] bool Append(const String& other) { return Append(other.data_ ? other.data_ : "", other.size_); }

  // Replaces the text with the formatted result; false (text unchanged) when
  // formatting fails or memory cannot be had. Arguments are formatted once:
  // a percent sign in an argument is never read as a conversion.
  [[nodiscard]] bool Format(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  [[nodiscard]] bool FormatV(const char* format, va_list args);

  void Clear();

  bool operator==(const String& other) const;
  bool operator!=(const String& other) const { return !(*this == other); }

 private:
  bool Reserve(size_t capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// An ASCII text as a wide string, character by character: the product's own
// names (services, keys, versions) are ASCII, and a wide reader of them needs
// no code page.
std::wstring WidenAscii(const char* ascii);

}  // namespace base
