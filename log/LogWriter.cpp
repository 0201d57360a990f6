#include "log/LogWriter.h"

#include <process.h>
#include <sys/timeb.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace {

void ReadLocalTime(LogTime* now) {
  struct _timeb reading;
  _ftime(&reading);
  const time_t seconds = reading.time;
  // The runtime keeps localtime's result per thread, so the threads that log
  // do not share it.
  const struct tm* local = localtime(&seconds);
  if (!local) {
    // Only a clock beyond the runtime's range gets here; the stamp then reads
    // midnight rather than garbage.
    *now = LogTime{1970, 1, 1, 0, 0, 0, reading.millitm};
    return;
  }
  *now = LogTime{local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour,
                 local->tm_min, local->tm_sec, reading.millitm};
}

DWORD ReadExecutablePath(char* path, DWORD size) {
  return GetModuleFileNameA(GetModuleHandleA(nullptr), path, size);
}

constexpr DWORD OneHourMs = 3600000;

}  // namespace

LogWriter::Hooks LogWriter::RealHooks() { return Hooks{ReadLocalTime, ReadExecutablePath, OneHourMs}; }

LogWriter::LogWriter() : LogWriter(RealHooks()) {}

LogWriter::LogWriter(const Hooks& hooks)
    : ExecutableDirectory{}, Surroundings(hooks), Stopped(false), Started(false), Openings(0) {
  InitializeCriticalSection(&Lock);
}

LogWriter::~LogWriter() {
  Stop();
  DeleteCriticalSection(&Lock);
}

void LogWriter::FillExecutableDirectory() {
  ExecutableDirectory[0] = '\0';
  char path[MAX_PATH];
  const DWORD length = Surroundings.ReadModulePath(path, MAX_PATH);
  // A path that does not fit comes back cut (and, on older systems, without
  // its terminator). A cut path names some other directory, so we keep none:
  // no log directory is made and every entry is dropped. The rest of the
  // system runs on, as with any log directory that cannot be made.
  if (length == 0 || length >= MAX_PATH) return;
  path[length] = '\0';
  // Code page 949 never uses 0x5C as the second byte of a character, so the
  // last 0x5C byte is the last backslash even in a Korean path.
  char* lastBackslash = strrchr(path, '\\');
  if (lastBackslash) lastBackslash[1] = '\0';
  memcpy(ExecutableDirectory, path, strlen(path) + 1);
}

base::String LogWriter::LogDirectoryPath() const {
  base::String path;
  path.Format("%sLog_%sServer", ExecutableDirectory, ServiceName.c_str());
  return path;
}

base::String LogWriter::LogFilePath(const LogTime& time) const {
  base::String path;
  path.Format("%sLog_%sServer\\%s_Log_%04d%02d%02d%02d.txt", ExecutableDirectory, ServiceName.c_str(),
              ServiceName.c_str(), time.Year, time.Month, time.Day, time.Hour);
  return path;
}

bool LogWriter::Start(base::String name) {
  if (Started || Stopped) {
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return false;
  }
  CurrentFile.reset();
  ServiceName = std::move(name);
  FillExecutableDirectory();
  if (ExecutableDirectory[0] != '\0') {
    // An existing directory is simply used; a failure shows later as no file.
    CreateDirectoryA(LogDirectoryPath().c_str(), nullptr);
  }

  // Our own wake-up for Stop. The hourly event stays the loop's alone.
  StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!StopEvent) return false;
  const uintptr_t thread = _beginthreadex(nullptr, 0, RotationThread, this, 0, nullptr);
  if (thread == 0) return false;
  ThreadHandle.reset(reinterpret_cast<HANDLE>(thread));
  Started = true;
  return true;
}

unsigned __stdcall LogWriter::RotationThread(void* writer) {
  static_cast<LogWriter*>(writer)->RotationLoop();
  return 0;
}

void LogWriter::RotationLoop() {
  // Signalled at first, so the first file is opened at once; reset after
  // each turn, so every later wait lasts the full interval. Nothing else
  // knows this event.
  base::KernelHandle rotation(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  if (!rotation) return;
  // Stop comes first: when both are signalled, the stop wins.
  const HANDLE waits[2] = {StopEvent.get(), rotation.get()};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, Surroundings.RotationIntervalMs);
    if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) {
      // Stop, or a failed wait. A wait on our own two events fails only if
      // they are broken, and would fail again at once: going round again
      // would spin on a processor for the rest of the process, so the thread
      // ends and the current file stays until Stop.
      return;
    }
    OpenLogFile();
    ResetEvent(rotation.get());
  }
}

void LogWriter::OpenLogFile() {
  LogTime now;
  Surroundings.ReadTime(&now);

  // The new file is opened without the lock, so entries keep going to the
  // old one meanwhile.
  std::unique_ptr<base::File> next;
  if (ExecutableDirectory[0] != '\0') {
    const base::String path = LogFilePath(now);
    next.reset(new (std::nothrow) base::File);
    if (next && !path.empty()) {
      bool opened = next->Open(path, base::File::modeReadWrite | base::File::shareDenyNone) &&
                    next->Seek(0, base::File::end);
      // Created only when the first open failed. modeNoTruncate: should the
      // file have come into being (or become free) between the two opens,
      // its entries are appended to, not emptied away. An opened file that
      // cannot be moved to its end is not used: writing from its start would
      // overwrite the entries there.
      if (!opened) {
        opened = next->Open(path, base::File::modeCreate | base::File::modeNoTruncate |
                                      base::File::modeReadWrite | base::File::shareDenyNone) &&
                 next->Seek(0, base::File::end);
      }
      if (!opened) next.reset();
    } else {
      next.reset();
    }
  }

  EnterCriticalSection(&Lock);
  if (Stopped) {
    // Stop has closed the writer for good; a late opening keeps nothing.
    next.reset();
  } else {
    // The old file is closed here, under the lock: after the exchange no
    // thread can still be writing to it.
    CurrentFile.reset();
    CurrentFile = std::move(next);
  }
  LeaveCriticalSection(&Lock);
  InterlockedIncrement(&Openings);
}

void LogWriter::WriteLine(base::String line) {
  LogTime now;
  Surroundings.ReadTime(&now);
  char stamp[64];
  const int stampLength = snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d:%hu] ", now.Hour, now.Minute,
                                   now.Second, now.Milliseconds);
  if (stampLength <= 0 || static_cast<size_t>(stampLength) >= sizeof stamp) return;

  // The entry is put together before the lock; the lock covers the write.
  base::String entry(stamp, static_cast<size_t>(stampLength));
  if (entry.size() != static_cast<size_t>(stampLength) || !entry.Append(line) || !entry.Append("\r\n", 2)) {
    return;  // no memory: the entry is dropped, like any entry that finds no file
  }

  EnterCriticalSection(&Lock);
  if (CurrentFile) {
    // A failed write (full disk, volume gone) drops this entry only. The file
    // stays current, so the next entry tries again; nothing reads the log
    // back and nothing of the watchdog's work waits on it.
    CurrentFile->Write(entry.c_str(), static_cast<DWORD>(entry.size()));
  }
  LeaveCriticalSection(&Lock);
}

bool LogWriter::HasCurrentFile() {
  EnterCriticalSection(&Lock);
  const bool has = CurrentFile != nullptr;
  LeaveCriticalSection(&Lock);
  return has;
}

void LogWriter::Stop() {
  if (ThreadHandle) {
    SetEvent(StopEvent.get());
    WaitForSingleObject(ThreadHandle.get(), INFINITE);
    ThreadHandle.reset();
  }
  EnterCriticalSection(&Lock);
  Stopped = true;
  CurrentFile.reset();
  LeaveCriticalSection(&Lock);
}

LogWriter& TheLogWriter() {
  // Made on first use, so that a static constructor of another translation
  // unit may log before this one's statics exist, and never destroyed: a
  // thread that logs during or after static destruction still finds the
  // lock. The operating system closes the file at process end; each entry is
  // already in it once written.
  alignas(LogWriter) static unsigned char storage[sizeof(LogWriter)];
  static LogWriter* const writer = new (storage) LogWriter();
  return *writer;
}

namespace {
// Made during static initialisation, as the other process-wide objects are,
// rather than by the first thread that logs.
[[maybe_unused]] LogWriter& ConstructedAtStart = TheLogWriter();
}  // namespace
