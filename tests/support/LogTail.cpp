#include "tests/support/LogTail.h"

#include <windows.h>

#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

std::map<std::string, std::string> ReadLogFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((dir + "*.txt").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    files[data.cFileName] = ReadFileBytes(dir + data.cFileName);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return files;
}

}  // namespace

LogTail::LogTail(std::string directory) : directory_(std::move(directory)) {
  if (directory_.empty()) directory_ = ProgramDirectory() + "Log_Vesk_NurvoDServer\\";
  for (const auto& [name, bytes] : ReadLogFiles(directory_)) startSizes_[name] = bytes.size();
}

std::string LogTail::NewBytes() const {
  std::string out;
  // File names carry the date and hour, so name order is time order.
  for (const auto& [name, bytes] : ReadLogFiles(directory_)) {
    auto start = startSizes_.find(name);
    size_t from = start == startSizes_.end() ? 0 : start->second;
    if (from < bytes.size()) out += bytes.substr(from);
  }
  return out;
}

std::vector<LogEntry> LogTail::Entries() const {
  std::vector<LogEntry> entries;
  const std::string text = NewBytes();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t next = end + 2;
    if (!line.empty()) {
      LogEntry entry;
      size_t close = line.find("] (");
      size_t tagEnd = close == std::string::npos ? std::string::npos : line.find(") ", close + 3);
      if (close != std::string::npos && tagEnd != std::string::npos) {
        entry.Stamp = line.substr(0, close + 1);
        entry.ThreadId = strtoul(line.c_str() + close + 3, nullptr, 10);
        entry.Message = FromCp949(line.substr(tagEnd + 2));
      } else {
        entry.ThreadId = 0;
        entry.Message = L"<malformed entry> " + FromCp949(line);
      }
      // An entry is its line plus the empty line its own CR LF leaves.
      size_t rawEnd = text.compare(next, 2, "\r\n") == 0 ? next + 2 : next;
      entry.Raw = text.substr(pos, (rawEnd > text.size() ? text.size() : rawEnd) - pos);
      entries.push_back(entry);
      next = rawEnd;
    }
    pos = next;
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
