#pragma once
// The hooks the log tests give a writer of their own: a clock they set (and
// can hold shut for the rotation thread), an executable path they choose, and
// a reader for what lands in the files.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "log/LogWriter.h"

namespace logtest {

LogTime At(int year, int month, int day, int hour, int minute, int second, int milliseconds);

// The fake clock, the fake executable path and the troubles reported, for
// one test: the hooks it makes reach it through their context, so a fixture
// owns its state. A test that puts a seam of its own into the hooks keeps the
// context on the fake and hangs its seam on Seam (SeamOf reads it back).
class FakeLog {
 public:
  FakeLog() = default;
  FakeLog(const FakeLog&) = delete;
  FakeLog& operator=(const FakeLog&) = delete;
  ~FakeLog();

  // Every reading returns the time last set.
  void SetClock(const LogTime& time);
  // While the gate is shut, readings from threads other than the one that
  // shut it wait until it opens. That holds the rotation thread inside an
  // opening.
  void ShutClockGate();
  void OpenClockGate();
  // Readings made by threads other than the one that last shut the gate or
  // set the clock first (that is, the rotation thread's openings and other
  // threads' entries).
  LONG ForeignClockReadings() const { return foreignReadings_; }

  // The executable path, answered in the manner of GetModuleFileNameA.
  void SetModulePath(const std::string& path) { modulePath_ = path; }

  // The troubles that writers with these hooks reported since the last call.
  std::vector<std::string> TakeTroubleReports();

  // The clock and path, with the given rotation interval; troubles are
  // recorded. The hooks' context is this fake.
  LogWriter::Hooks Hooks(DWORD rotationIntervalMs = 3600000);

  // Passes the arguments to WriteLogTo as a va_list. On the test's own thread
  // (the one that made the hooks or set the clock) it then waits, at most
  // 30 s, until the writer has written what was queued, so that the test
  // reads the file as the entry left it; other threads log as the product's
  // do, without waiting.
  void Log(LogWriter& writer, unsigned long threadId, const char* format, ...)
      __attribute__((format(gnu_printf, 4, 5)));

  // A test's own seam in hooks whose context is a fake.
  void* Seam = nullptr;
  template <typename T>
  static T& SeamOf(void* context) {
    return *static_cast<T*>(static_cast<FakeLog*>(context)->Seam);
  }

 private:
  static void ReadTime(void* context, LogTime* now);
  static DWORD ReadModulePath(void* context, char* path, DWORD size);
  static void RecordTrouble(void* context, const char* text);

  std::mutex clockMutex_;
  LogTime clockNow_ = {2024, 3, 15, 10, 59, 30, 0};
  std::atomic<DWORD> clockOwner_{0};
  base::KernelHandle clockGate_{CreateEventA(nullptr, TRUE, TRUE, nullptr)};
  volatile LONG foreignReadings_ = 0;
  std::string modulePath_;
  std::mutex reportMutex_;
  std::vector<std::string> reports_;
};

// "bcad" -> the bytes 0xBC 0xAD.
std::string FromHex(const char* hex);

// The stamp "[14:07:00:45] " for a time.
std::string Stamp(const LogTime& time);

// One entry as the writer puts it down: stamp, "(thread) ", message, "\r\n".
struct Entry {
  std::string Stamp;
  unsigned long Thread;
  std::string Message;  // without the writer's closing "\r\n"
};

// Splits a file's bytes into entries whose messages end in "\r\n" of their
// own (so each entry ends in "\r\n\r\n") and hold no other line break. False,
// with the offending offset in *error, when any byte does not belong to such
// an entry: a torn or interleaved entry fails the parse.
bool ParseEntries(const std::string& bytes, std::vector<Entry>* entries, std::string* error);

// Names of the plain files in a directory (ending in a backslash), sorted.
std::vector<std::string> FilesIn(const std::string& directory);

// Starts the writer and waits until its rotation thread has made the first
// opening; false when either fails.
bool StartAndWaitForFirstOpening(LogWriter& writer, const char* name = "Vesk_NurvoD");

}  // namespace logtest

namespace logtest {
// Makes (or empties) a file holding bytes; a failure fails the test.
void PutFile(const std::string& path, const std::string& bytes);
// Another holder of a file, as a second copy of the watchdog or a tool that
// cuts the log would be: open for reading and writing, sharing both.
base::FileHandle OpenOther(const std::string& path);
// Writes bytes at an offset of a file held so; true when all went in.
bool WriteAt(HANDLE file, LONGLONG offset, const std::string& bytes);

// Deletes the plain files of a directory (ending in a backslash) and the
// directory itself; nothing happens when it is not there.
void RemoveLogDirectory(const std::string& directory);
}  // namespace logtest
