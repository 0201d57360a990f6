#pragma once
// The hourly log files. The writer owns a log directory beside the executable
// ("Log_<service name>Server"), the one file in it that entries go to (or
// none), a rotation thread that opens a file at once and a new one every hour,
// and the lock under which files are exchanged and entries are appended.
//
// There is one writer for the process, reached through TheLogWriter(). It is
// made during static initialisation (or by whichever static constructor logs
// first) and is never destroyed, so WriteLog may be called from any thread at
// any time: before Start and after Stop the entry is simply dropped.
//
// The watchdog starts it once with the service name and, at its orderly end
// and after its own threads have ended, stops it:
//     if (!TheLogWriter().Start(name)) ...;
//     std::ignore = TheLogWriter().WaitForFirstOpening(bound);
//     ...
//     TheLogWriter().Stop();
// Start and Stop are the owner's calls, made on one thread, never the rotation
// thread (Stop there would wait for its own end; checked, base/Check.h).
// WriteLine may run on any thread; OpenLogFile runs on the rotation thread.
//
// Further writers can be constructed (the tests do, with their own clock and
// executable path); a writer that is destroyed is stopped first and must no
// longer be used by any thread.

#include <windows.h>

#include <atomic>
#include <memory>

#include "base/File.h"
#include "base/Lock.h"
#include "base/String.h"
#include "base/UniqueHandle.h"

// One reading of the local clock, as the stamps and file names use it.
struct LogTime {
  int Year;          // four digits
  int Month;         // 1 to 12
  int Day;           // 1 to 31
  int Hour;          // 0 to 23
  int Minute;
  int Second;
  unsigned short Milliseconds;  // 0 to 999
};

class LogWriter {
 public:
  // The calls the writer makes through InjectedCalls. The defaults are the real
  // clock, the real executable path and one hour; tests put in their own to
  // show hours, dates and paths they cannot wait for or move to.
  // Waits that fail in a row for this long end the rotation, and the writer
  // reports itself lost.
  static constexpr DWORD kGiveUpAfterMs = 60000;
  // How long Stop waits for the rotation thread: an opening that has not
  // returned by then (a log folder on a file system that does not answer)
  // is left to finish by itself.
  static constexpr DWORD kStopTimeoutMs = 5000;

  // WaitForMultipleObjects for any of the given events.
  static DWORD WaitForAny(DWORD count, const HANDLE* events, DWORD timeoutMs);

  struct Hooks {
    void (*ReadTime)(LogTime* now);
    // Contract of GetModuleFileNameA: the length written, or size (with the
    // text cut) when the path does not fit, or 0 on failure.
    DWORD (*ReadModulePath)(char* path, DWORD size);
    DWORD RotationIntervalMs;
    // Where a trouble of the writer's own goes that no log text stands for
    // (one line of ASCII, ending in "\n"); the debug output in the product.
    void (*ReportTrouble)(const char* text);
    DWORD (*WaitForRotation)(DWORD count, const HANDLE* events, DWORD timeoutMs) = &WaitForAny;
    DWORD GiveUpAfterMs = kGiveUpAfterMs;
  };
  static Hooks RealHooks();

  LogWriter();
  explicit LogWriter(const Hooks& hooks);
  virtual ~LogWriter();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Stores the name, finds the executable directory, creates the log
  // directory and starts the rotation thread. True when the rotation thread
  // was started; the first file is opened by that thread moments later.
  // A writer starts once: a second Start, or one after Stop, returns false
  // (ERROR_ALREADY_INITIALIZED) and changes nothing. gaveUp, when
  // given, is called once, on the rotation thread, when the rotation gives up
  // (kGiveUpAfterMs of failed waits): from then on no new file is opened.
  [[nodiscard]] bool Start(base::String name, void (*gaveUp)() = nullptr);

  // Waits, at most timeoutMs, until the rotation thread's first opening is
  // over, whether it opened a file or not (or the thread has ended without
  // one). True when it is over. Entries logged before then are dropped, so
  // whoever logs at once after Start waits here first. The owner's call, as
  // Start and Stop are; false at once when the writer is not running.
  [[nodiscard]] bool WaitForFirstOpening(DWORD timeoutMs) const;

  // The orderly end: wakes the rotation thread and waits for it, at most
  // kStopTimeoutMs, then closes the current file. Every entry written before
  // is in the file whole; entries logged afterwards are dropped. A rotation
  // thread still inside an opening is left behind: it finds the writer
  // stopped, closes the file it opened and ends, or ends with the process.
  // The process-wide writer is never destroyed, so that thread never meets a
  // freed writer; a writer that is destroyed waits for it first. Safe to
  // call more than once and when Start never ran. Never call it on the
  // rotation thread.
  void Stop();

  // Stamps the line with the local time and appends it, with "\r\n", to the
  // current file in one write; dropped when there is no current file.
  void WriteLine(base::String line);
  // The same for a run of bytes that the caller keeps; WriteLog's way in, so
  // that an entry needs no memory from the heap.
  void WriteLine(const char* line, size_t length);

  // The rotation thread's body: opens a file at once and then one each
  // interval, until Stop.
  void RotationLoop();

  // Opens the file of the current local hour and makes it the current file
  // (or none, when it cannot be opened). The rotation thread's operation;
  // tests call it to stand for the next hourly turn.
  void OpenLogFile();

  // Step of Start: the executable's directory, ending in its last backslash,
  // into ExecutableDirectory (empty when the path cannot be had whole).
  void FillExecutableDirectory();
  // "<directory>Log_<name>Server" and the file of the hour of the given time
  // inside it; empty texts when memory cannot be had.
  base::String LogDirectoryPath() const;
  base::String LogFilePath(const LogTime& time) const;

  // Written only by Start, before the rotation thread exists; read-only
  // afterwards. Empty until Start.
  base::String ServiceName;
  char ExecutableDirectory[MAX_PATH];

  // For tests (and the benchmarks and helper programs of tests) only:
  // whether entries would go into a file now, and how many openings have
  // finished, successful or not.
  bool HasCurrentFileForTesting();
  LONG OpeningCountForTesting() const { return Openings.load(); }
  // Whether the last Stop left the rotation thread behind.
  bool LeftThreadBehindForTesting() const { return LateThread.valid(); }
  // Other injected calls before Start, for tests of the process-wide writer,
  // which is made with the real ones.
  void SetHooksForTesting(const Hooks& hooks);

 private:
  static unsigned __stdcall RotationThread(void* writer);
  // Once per file: its entries go in without the cross-process append lock.
  void ReportAppendLockTrouble(const char* path, DWORD error) const;

  // Set at construction (or, for tests, before Start); read-only afterwards.
  Hooks InjectedCalls;
  void (*GaveUp)();
  // Guarded by Lock: the file entries go to, its path, and whether Stop has
  // run.
  std::unique_ptr<base::File> CurrentFile;
  base::String CurrentPath;
  bool Stopped;
  base::Lock Lock;

  base::KernelHandle StopEvent;
  // Set by the rotation thread once its first opening is over; never reset.
  base::KernelHandle FirstOpeningOver;
  base::KernelHandle ThreadHandle;
  base::KernelHandle LateThread;  // a rotation thread that Stop left behind
  bool Started;
  // Written by the rotation thread, read by any: the thread's id while it
  // runs (0 otherwise), which Stop's check compares with its own, and the
  // openings done.
  std::atomic<DWORD> RotationThreadId;
  std::atomic<LONG> Openings;

  // Both are the 32-bit values they were, and need no lock on any platform
  // we build for.
  static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG), "a counter is a 32-bit value");
  static_assert(std::atomic<LONG>::is_always_lock_free, "a counter is read and written without a lock");
  static_assert(std::atomic<DWORD>::is_always_lock_free, "a thread id is read and written without a lock");
};

// The process-wide writer.
LogWriter& TheLogWriter();
