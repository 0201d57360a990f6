/*
 * Turns the bytes appended to the log files since construction into parsed entries. The
 * constructor records each file's size, NewBytes cuts off that much from a fresh read of the
 * folder, and Entries splits the rest at its stamps. Messages and WaitForEntries build on Entries,
 * so each call reads and parses the folder again and no position advances between calls.
 */
#include "tests/support/LogTail.h"

#include <windows.h>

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

namespace {

// Length of "[hh:mm:ss:ms] (tid) " at pos, or 0 when no stamp starts there.
size_t StampAndTagLength(const std::string& text, size_t pos) {
  auto digits = [&](size_t& i, size_t min, size_t max) {
    size_t n = 0;
    while (i < text.size() && n < max && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n >= min;
  };
  auto literal = [&](size_t& i, const char* s) {
    for (; *s; ++s, ++i)
      if (i >= text.size() || text[i] != *s) return false;
    return true;
  };
  size_t i = pos;
  if (!literal(i, "[") || !digits(i, 2, 2) || !literal(i, ":") || !digits(i, 2, 2) || !literal(i, ":") ||
      !digits(i, 2, 2) || !literal(i, ":") || !digits(i, 1, 3) || !literal(i, "] (") || !digits(i, 1, 10) ||
      !literal(i, ") "))
    return 0;
  return i - pos;
}

}  // namespace

std::vector<LogEntry> LogTail::Entries() const {
  std::vector<LogEntry> entries;
  const std::string text = NewBytes();
  // An entry runs from its stamp to the next stamp that follows a line end.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < text.size();) {
    // The first test keeps pos - 2 from wrapping below zero; later positions are at least 2, as
    // each follows a CR LF. A line without a stamp starts nothing and stays part of the entry
    // before it.
    if ((pos == 0 || text.compare(pos - 2, 2, "\r\n") == 0) && StampAndTagLength(text, pos) > 0) starts.push_back(pos);
    size_t next = text.find("\r\n", pos);
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  // Text ahead of the first stamp is kept as a marked entry, so a test comparing messages sees it
  // instead of losing it.
  if (starts.empty() || starts[0] != 0) {
    LogEntry junk{"", 0, L"<malformed entry> " + FromCp949(text.substr(0, starts.empty() ? text.size() : starts[0])), ""};
    if (!text.empty()) entries.push_back(junk);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    LogEntry entry;
    entry.Raw = text.substr(begin, end - begin);
    size_t head = StampAndTagLength(text, begin);
    entry.Stamp = entry.Raw.substr(0, entry.Raw.find(' '));
    entry.ThreadId = strtoul(entry.Raw.c_str() + entry.Raw.find("] (") + 3, nullptr, 10);
    std::string message = entry.Raw.substr(head);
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
