#include "tests/log/LogTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/UniqueHandle.h"
#include "log/WriteLog.h"
#include "tests/support/LogTail.h"
#include "tests/support/TestSupport.h"

namespace logtest {

LogTime At(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  return LogTime{year, month, day, hour, minute, second, static_cast<unsigned short>(milliseconds)};
}

// A reader still held at the gate must not outlive the fake.
FakeLog::~FakeLog() { OpenClockGate(); }

void FakeLog::RecordTrouble(void* context, const char* text) {
  auto& fake = *static_cast<FakeLog*>(context);
  std::lock_guard<std::mutex> hold(fake.reportMutex_);
  fake.reports_.push_back(text);
}

void FakeLog::ReadTime(void* context, LogTime* now) {
  auto& fake = *static_cast<FakeLog*>(context);
  if (GetCurrentThreadId() != fake.clockOwner_) {
    InterlockedIncrement(&fake.foreignReadings_);
    WaitForSingleObject(fake.clockGate_.get(), INFINITE);
  }
  std::lock_guard<std::mutex> hold(fake.clockMutex_);
  *now = fake.clockNow_;
}

DWORD FakeLog::ReadModulePath(void* context, char* path, DWORD size) {
  const std::string& modulePath = static_cast<FakeLog*>(context)->modulePath_;
  if (modulePath.empty() || size == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const size_t length = modulePath.size();
  if (length >= size) {
    // As GetModuleFileNameA does from Vista on: cut, terminated, size returned.
    memcpy(path, modulePath.data(), size - 1);
    path[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(path, modulePath.c_str(), length + 1);
  return static_cast<DWORD>(length);
}

void FakeLog::SetClock(const LogTime& time) {
  std::lock_guard<std::mutex> hold(clockMutex_);
  clockNow_ = time;
  if (clockOwner_ == 0) clockOwner_ = GetCurrentThreadId();
}

void FakeLog::ShutClockGate() {
  clockOwner_ = GetCurrentThreadId();
  ResetEvent(clockGate_.get());
}

void FakeLog::OpenClockGate() { SetEvent(clockGate_.get()); }

std::vector<std::string> FakeLog::TakeTroubleReports() {
  std::lock_guard<std::mutex> hold(reportMutex_);
  std::vector<std::string> taken;
  taken.swap(reports_);
  return taken;
}

LogWriter::Hooks FakeLog::Hooks(DWORD rotationIntervalMs) {
  clockOwner_ = GetCurrentThreadId();
  LogWriter::Hooks hooks{ReadTime, ReadModulePath, rotationIntervalMs, RecordTrouble};
  hooks.Context = this;
  return hooks;
}

void FakeLog::Log(LogWriter& writer, unsigned long threadId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogTo(writer, threadId, format, args);
  va_end(args);
  if (GetCurrentThreadId() == clockOwner_) std::ignore = writer.WaitUntilWritten(30000);
}

std::string FromHex(const char* hex) {
  std::string out;
  // The pair is tested left to right, so the terminator is never passed; an odd last digit is
  // ignored, and "bca" gives only 0xBC.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
  }
  return out;
}

std::string Stamp(const LogTime& time) {
  char text[64];
  // Milliseconds are not padded: 5 ms ends the stamp in ":5] ", not ":005] ".
  snprintf(text, sizeof text, "[%02d:%02d:%02d:%u] ", time.Hour, time.Minute, time.Second,
           static_cast<unsigned>(time.Milliseconds));
  return text;
}

bool ParseEntries(const std::string& bytes, std::vector<Entry>* entries, std::string* error) {
  entries->clear();
  size_t at = 0;
  auto fail = [&](const char* what) {
    *error = std::string(what) + " at offset " + std::to_string(at);
    return false;
  };
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos) return fail("unterminated entry");
    const std::string text = bytes.substr(at, end - at);
    if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos)
      return fail("line break inside an entry");
    testsupport::EntryHead head;
    if (!testsupport::ReadEntryHead(text, 0, &head)) return fail("no stamp and tag in the writer's form");
    entries->push_back(Entry{head.Stamp + " ", head.ThreadId, text.substr(head.Length) + "\r\n"});
    at = end + 4;
  }
  return true;
}

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  const base::FindHandle find(FindFirstFileA((directory + "*").c_str(), &data));
  // A directory that is missing gives an empty list, the same as one without files.
  if (!find) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (FindNextFileA(find.get(), &data));
  // The order of a find depends on the file system; sorting lets tests compare whole lists and
  // take hour files in time order.
  std::sort(names.begin(), names.end());
  return names;
}

bool StartAndWaitForFirstOpening(LogWriter& writer, const char* name) {
  // Read before Start, because the new thread may finish its opening before Start returns. An
  // opening that got no file counts as well, so true does not promise a current file.
  const LONG before = writer.OpeningCountForTesting();
  if (!writer.Start(name)) return false;
  return testsupport::WaitFor([&] { return writer.OpeningCountForTesting() > before; }, 10000);
}

}  // namespace logtest

namespace logtest {
void RemoveLogDirectory(const std::string& directory) {
  for (const std::string& name : FilesIn(directory)) DeleteFileA((directory + name).c_str());
  // Removes only an empty directory, so one with a subdirectory stays.
  RemoveDirectoryA(directory.c_str());
}
}  // namespace logtest

namespace logtest {
void PutFile(const std::string& path, const std::string& bytes) {
  base::FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  // A failed ASSERT leaves only this function; the calling test goes on with the failure recorded.
  ASSERT_TRUE(file.valid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

base::FileHandle OpenOther(const std::string& path) {
  // Sharing for writing is needed on both sides: without it this open fails while the writer has
  // the file, or the writer's next opening fails.
  return base::FileHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
}

bool WriteAt(HANDLE file, LONGLONG offset, const std::string& bytes) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  DWORD written = 0;
  // The offset counts from the start of the file, and the handle's position is left after the
  // bytes written.
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
         WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}
}  // namespace logtest
