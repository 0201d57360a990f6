#include "tests/support/LogTail.h"

#include <windows.h>

#include <cstdio>
#include <tuple>

#include "base/UniqueHandle.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

std::map<std::string, std::string> ReadLogFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  WIN32_FIND_DATAA data;
  const base::FindHandle find(FindFirstFileA((dir + "*.txt").c_str(), &data));
  if (!find) return files;
  do {
    files[data.cFileName] = ReadFileBytes(dir + data.cFileName);
  } while (FindNextFileA(find.get(), &data));
  return files;
}

}  // namespace

LogTail::LogTail(std::string directory) : directory_(std::move(directory)) {
  if (directory_.empty()) directory_ = ProgramLogFolder();
  // These sizes are the baseline: bytes already in a file now are left out of every later result.
  for (const auto& [name, bytes] : ReadLogFiles(directory_)) startSizes_[name] = bytes.size();
}

std::string LogTail::NewBytes() const {
  std::string out;
  // File names carry the date and hour, so name order is time order.
  for (const auto& [name, bytes] : ReadLogFiles(directory_)) {
    auto start = startSizes_.find(name);
    // A file that appeared after construction has no recorded size and counts from its first byte.
    // One recorded at 500 bytes and now 620 long gives its last 120.
    size_t from = start == startSizes_.end() ? 0 : start->second;
    if (from < bytes.size()) out += bytes.substr(from);
  }
  return out;
}

bool ReadEntryHead(const std::string& text, size_t pos, EntryHead* head) {
  int hour, minute, second;
  unsigned milliseconds;
  unsigned long thread;
  if (sscanf(text.c_str() + pos, "[%2d:%2d:%2d:%3u] (%lu) ", &hour, &minute, &second, &milliseconds, &thread) != 5)
    return false;
  // Exactly the writer's form, not just close to it: sscanf also takes
  // blanks, signs and leading zeros.
  char stamp[32];
  char tag[24];
  snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d:%u]", hour, minute, second, milliseconds);
  snprintf(tag, sizeof tag, " (%lu) ", thread);
  const std::string written = std::string(stamp) + tag;
  if (text.compare(pos, written.size(), written) != 0) return false;
  *head = EntryHead{stamp, thread, written.size()};
  return true;
}

std::vector<LogEntry> LogTail::Entries() const {
  std::vector<LogEntry> entries;
  const std::string text = NewBytes();
  // An entry runs from its stamp to the next stamp that follows a line end.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < text.size();) {
    EntryHead head;
    if ((pos == 0 || text.compare(pos - 2, 2, "\r\n") == 0) && ReadEntryHead(text, pos, &head)) starts.push_back(pos);
    size_t next = text.find("\r\n", pos);
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  if (starts.empty() || starts[0] != 0) {
    LogEntry junk{"", 0, L"<malformed entry> " + FromCp949(text.substr(0, starts.empty() ? text.size() : starts[0])), ""};
    if (!text.empty()) entries.push_back(junk);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    LogEntry entry;
    entry.Raw = text.substr(begin, end - begin);
    EntryHead head;
    std::ignore = ReadEntryHead(text, begin, &head);  // it was read when the start was found
    entry.Stamp = head.Stamp;
    entry.ThreadId = head.ThreadId;
    std::string message = entry.Raw.substr(head.Length);
    // The writer ends every entry with CR LF after the message.
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) {
      message.resize(message.size() - 2);
      entry.Message = FromCp949(message);
    } else {
      entry.Message = L"<entry without its line end> " + FromCp949(message);
    }
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::wstring> LogTail::Messages() const {
  std::vector<std::wstring> out;
  for (const LogEntry& e : Entries()) out.push_back(e.Message);
  return out;
}

bool LogTail::WaitForEntries(size_t count, unsigned long timeoutMs) const {
  return WaitFor([&] { return Entries().size() >= count; }, timeoutMs, 20);
}

}  // namespace testsupport
