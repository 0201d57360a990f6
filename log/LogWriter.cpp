#include "log/LogWriter.h"

#include <process.h>
#include <sys/timeb.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <tuple>
#include <utility>

#include "base/Check.h"
#include "base/FailedWaits.h"
#include "log/LogNames.h"

namespace {

// The clock read once (_ftime64: the seconds and their milliseconds from one
// look) and turned into local time by the runtime.
void ReadLocalTime(LogTime* now) {
  __timeb64 reading;
  _ftime64(&reading);
  struct tm local;
  if (_localtime64_s(&local, &reading.time) != 0) {
    // Only a clock beyond the runtime's range gets here; the stamp then reads
    // midnight rather than garbage.
    *now = LogTime{1970, 1, 1, 0, 0, 0, reading.millitm};
    return;
  }
  *now = LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min,         local.tm_sec,      reading.millitm};
}

DWORD ReadExecutablePath(char* path, DWORD size) {
  return GetModuleFileNameA(GetModuleHandleA(nullptr), path, size);
}

void ReportToDebugOutput(const char* text) { OutputDebugStringA(text); }

constexpr DWORD kOneHourMs = 3600000;

}  // namespace

LogWriter::Hooks LogWriter::RealHooks() {
  return Hooks{ReadLocalTime, ReadExecutablePath, kOneHourMs, ReportToDebugOutput};
}

LogWriter::LogWriter() : LogWriter(RealHooks()) {}

LogWriter::LogWriter(const Hooks& hooks)
    : ExecutableDirectory{},
      InjectedCalls(hooks),
      GaveUp(nullptr),
      Stopped(false),
      Started(false),
      RotationThreadId(0),
      Openings(0) {}

LogWriter::~LogWriter() {
  Stop();
  // A writer that is destroyed must be over for every thread.
  if (LateThread) WaitForSingleObject(LateThread.get(), INFINITE);
}

DWORD LogWriter::WaitForAny(DWORD count, const HANDLE* events, DWORD timeoutMs) {
  return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
}

void LogWriter::SetHooksForTesting(const Hooks& hooks) {
  HALMO_CHECK(!Started && !Stopped, "SetHooksForTesting on a writer that has started");
  InjectedCalls = hooks;
}

void LogWriter::FillExecutableDirectory() {
  ExecutableDirectory[0] = '\0';
  char path[MAX_PATH];
  const DWORD length = InjectedCalls.ReadModulePath(path, MAX_PATH);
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
  if (!path.Append(ExecutableDirectory) || !AppendLogDirectoryName(path, ServiceName)) path.Clear();
  return path;
}

base::String LogWriter::LogFilePath(const LogTime& time) const {
  base::String path = LogDirectoryPath();
  if (path.empty() || !path.Append("\\") ||
      !AppendLogFileName(path, ServiceName, time.Year, time.Month, time.Day, time.Hour)) {
    path.Clear();
  }
  return path;
}

bool LogWriter::Start(base::String name, void (*gaveUp)()) {
  if (Started || Stopped) {
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return false;
  }
  GaveUp = gaveUp;
  CurrentFile.reset();
  ServiceName = std::move(name);
  FillExecutableDirectory();
  if (ExecutableDirectory[0] != '\0') {
    // An existing directory is simply used; a failure shows later as no file.
    std::ignore = CreateDirectoryA(LogDirectoryPath().c_str(), nullptr);
  }

  // Our own wake-up for Stop. The hourly event stays the loop's alone.
  StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!StopEvent) return false;
  FirstOpeningOver.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!FirstOpeningOver) return false;
  const uintptr_t thread = _beginthreadex(nullptr, 0, RotationThread, this, 0, nullptr);
  if (thread == 0) return false;
  ThreadHandle.reset(reinterpret_cast<HANDLE>(thread));
  Started = true;
  return true;
}

unsigned __stdcall LogWriter::RotationThread(void* writer) {
  auto* self = static_cast<LogWriter*>(writer);
  // Stored by the thread itself before it does anything else, so that a Stop
  // on this thread is caught however early it comes.
  self->RotationThreadId = GetCurrentThreadId();
  self->RotationLoop();
  // Cleared as the thread ends, so that a thread given the same id later is
  // never taken for this one.
  self->RotationThreadId = 0;
  return 0;
}

void LogWriter::RotationLoop() {
  // The first wait is none at all, so the first file is opened at once;
  // every later wait lasts the full interval. Only Stop ends the loop, or
  // waits that have failed in a row for kGiveUpAfterMs.
  const HANDLE stop = StopEvent.get();
  base::FailedWaits failures(stop, InjectedCalls.GiveUpAfterMs);
  DWORD timeout = 0;
  for (;;) {
    const DWORD woke = InjectedCalls.WaitForRotation(1, &stop, timeout);
    if (woke == WAIT_OBJECT_0) return;
    if (woke != WAIT_TIMEOUT) {
      // After the pause the next wait is the full interval again.
      const base::FailedWaits::Next next = failures.AfterFailure();
      if (next == base::FailedWaits::Next::GiveUp) {
        // Without its wait the rotation cannot keep the hours: every later
        // entry would go into this hour's file. It ends and says so, and the
        // watchdog stops with an exit code that the Service Control Manager
        // acts on.
        if (GaveUp) GaveUp();
        return;
      }
      if (next == base::FailedWaits::Next::Stop) return;
      continue;
    }
    failures.Succeeded();
    OpenLogFile();
    // Once an hour after the first, and harmless: the event is never reset.
    std::ignore = SetEvent(FirstOpeningOver.get());
    timeout = InjectedCalls.RotationIntervalMs;
  }
}

void LogWriter::OpenLogFile() {
  LogTime now;
  InjectedCalls.ReadTime(&now);

  // The new file is opened without the lock, so entries keep going to the
  // old one meanwhile.
  std::unique_ptr<base::File> next;
  base::String nextPath;
  if (ExecutableDirectory[0] != '\0') {
    const base::String path = LogFilePath(now);
    next.reset(new (std::nothrow) base::File);
    if (next && !path.empty()) {
      // Opened for appending only: each entry goes to the file's end as it is
      // when the entry is written, not to a position of our own. Another copy
      // of the watchdog (run from a console while the service runs) or a
      // tool that cuts the file can change that end at any time; a position
      // found once would overwrite their entries or leave a gap of zeros.
      constexpr unsigned access = base::File::modeWrite | base::File::modeAppend | base::File::shareDenyNone;
      bool opened = next->Open(path, access);
      // Created only when the first open failed. modeNoTruncate: should the
      // file have come into being (or become free) between the two opens,
      // its entries are appended to, not emptied away.
      if (!opened) opened = next->Open(path, base::File::modeCreate | base::File::modeNoTruncate | access);
      if (!opened) next.reset();
      const DWORD trouble = next ? next->TakeAppendLockTrouble() : 0;
      if (trouble != 0) ReportAppendLockTrouble(path.c_str(), trouble);
      if (next && !nextPath.Assign(path.c_str(), path.size())) nextPath.Clear();
    } else {
      next.reset();
    }
  }

  {
    const base::Lock::Guard hold(Lock);
    if (Stopped) {
      // Stop has closed the writer for good; a late opening keeps nothing.
      next.reset();
    } else {
      // The old file is closed here, under the lock: after the exchange no
      // thread can still be writing to it.
      CurrentFile.reset();
      // The old file may have been this very file (an opening within the
      // same hour: the clock set back, a turn of daylight-saving time); what
      // it took meanwhile stays, because the new handle, too, writes at the
      // end only.
      CurrentFile = std::move(next);
      CurrentPath = std::move(nextPath);
    }
  }
  ++Openings;
}

void LogWriter::WriteLine(base::String line) { WriteLine(line.c_str(), line.size()); }

void LogWriter::WriteLine(const char* line, size_t lineLength) {
  LogTime now;
  InjectedCalls.ReadTime(&now);

  // Put together before the lock; the lock covers the write. Every entry
  // that WriteLog makes fits the buffer on the stack, so an entry needs no
  // memory that could be missing; only a longer line, from a direct caller,
  // takes it from the heap.
  char stamped[1100];
  const int stamp = snprintf(stamped, sizeof stamped, "[%02d:%02d:%02d:%hu] ", now.Hour, now.Minute, now.Second,
                             now.Milliseconds);
  if (stamp <= 0 || static_cast<size_t>(stamp) >= sizeof stamped) return;
  base::String large;
  const char* entry = stamped;
  size_t length = stamp + lineLength + 2;
  if (lineLength <= sizeof stamped - stamp - 2) {
    memcpy(stamped + stamp, line, lineLength);
    memcpy(stamped + stamp + lineLength, "\r\n", 2);
  } else {
    if (!large.Assign(stamped, stamp) || !large.Append(line, lineLength) || !large.Append("\r\n", 2)) {
      return;  // no memory: the entry is dropped, like any entry that finds no file
    }
    entry = large.c_str();
    length = large.size();
  }
  if (length > MAXDWORD) return;

  DWORD trouble = 0;
  char path[MAX_PATH + 1] = "";
  {
    const base::Lock::Guard hold(Lock);
    if (!CurrentFile) return;
    // A failed write (full disk, volume gone) drops this entry only. The file
    // stays current, so the next entry tries again; nothing reads the log
    // back and nothing of the watchdog's work waits on it.
    CurrentFile->Append(entry, static_cast<DWORD>(length));
    trouble = CurrentFile->TakeAppendLockTrouble();
    if (trouble != 0) snprintf(path, sizeof path, "%s", CurrentPath.c_str());
  }
  if (trouble != 0) ReportAppendLockTrouble(path, trouble);
}

void LogWriter::ReportAppendLockTrouble(const char* path, DWORD error) const {
  // Not a log entry: the log's texts are the watchdog's own, and this one
  // would land in the very file whose appenders it is about.
  char text[MAX_PATH + 160];
  if (error == WAIT_TIMEOUT) {
    snprintf(text, sizeof text,
             "Halmo_01: entries to %s go in without the cross-process append lock (held by another past %lu ms)\n",
             path, base::File::AppendLockWaitMs);
  } else {
    snprintf(text, sizeof text,
             "Halmo_01: entries to %s go in without the cross-process append lock (it cannot be had: error %lu)\n",
             path, error);
  }
  if (InjectedCalls.ReportTrouble) InjectedCalls.ReportTrouble(text);
}

bool LogWriter::HasCurrentFileForTesting() {
  const base::Lock::Guard hold(Lock);
  return CurrentFile != nullptr;
}

bool LogWriter::WaitForFirstOpening(DWORD timeoutMs) const {
  if (!ThreadHandle || !FirstOpeningOver) return false;
  // The thread's end ends the wait too: a loop that could not make its event
  // never opens anything, and nothing is gained by waiting out the bound.
  const HANDLE waits[2] = {FirstOpeningOver.get(), ThreadHandle.get()};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  return woke == WAIT_OBJECT_0 || woke == WAIT_OBJECT_0 + 1;
}

void LogWriter::Stop() {
  HALMO_CHECK(GetCurrentThreadId() != RotationThreadId.load(), "Stop on the rotation thread");
  if (ThreadHandle) {
    SetEvent(StopEvent.get());
    // An opening that does not return (the file system behind the log folder
    // does not answer) must not hold the service in STOP_PENDING. The thread
    // left behind touches only this writer, which outlives it: it finds
    // Stopped, drops the file it opened and ends.
    if (WaitForSingleObject(ThreadHandle.get(), kStopTimeoutMs) != WAIT_OBJECT_0) {
      LateThread = std::move(ThreadHandle);
    }
    ThreadHandle.reset();
  }
  const base::Lock::Guard hold(Lock);
  Stopped = true;
  CurrentFile.reset();
  CurrentPath.Clear();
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
