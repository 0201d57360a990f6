#include "log/LogWriter.h"

#include <process.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <tuple>
#include <utility>

#include "base/Check.h"
#include "log/LocalTimeCache.h"
#include "log/LogNames.h"

namespace {

// localtime of one second: the conversion behind every stamp and file name.
bool ConvertByRuntime(long long utcSeconds, LogTime* local) {
  const time_t seconds = static_cast<time_t>(utcSeconds);
  // The runtime keeps localtime's result per thread, so the threads that log
  // do not share it.
  const struct tm* converted = localtime(&seconds);
  if (!converted) return false;
  *local = LogTime{converted->tm_year + 1900, converted->tm_mon + 1, converted->tm_mday, converted->tm_hour,
                   converted->tm_min, converted->tm_sec, 0};
  return true;
}

// Constant-initialised, so that an entry logged by any static constructor
// already finds it.
LocalTimeCache RuntimeLocalTime(&ConvertByRuntime);

// The reading that _ftime gives (seconds since 1970 and the milliseconds of
// that second, both from one look at the system clock), turned into local
// time as localtime turns it. We read the clock itself rather than call
// _ftime: the runtime's _ftime looks up the time zone again on every call,
// which under Wine costs several microseconds, more than the entry's write.
// The conversion is remembered for the minute (LocalTimeCache), so that an
// entry costs one look at the clock and no conversion.
void ReadLocalTime(LogTime* now) {
  FILETIME system;
  GetSystemTimeAsFileTime(&system);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(system.dwHighDateTime) << 32) | system.dwLowDateTime;
  constexpr ULONGLONG kTicksPerSecond = 10000000;  // a FILETIME counts 100 ns
  constexpr ULONGLONG kTicksPerMs = 10000;
  constexpr ULONGLONG kSecondsFrom1601To1970 = 11644473600ULL;
  const long long seconds = static_cast<long long>(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
  const unsigned short milliseconds = static_cast<unsigned short>(ticks / kTicksPerMs % 1000);
  if (!RuntimeLocalTime.Local(seconds, now)) {
    // Only a clock beyond the runtime's range gets here; the stamp then reads
    // midnight rather than garbage.
    *now = LogTime{1970, 1, 1, 0, 0, 0, milliseconds};
    return;
  }
  now->Milliseconds = milliseconds;
}

DWORD ReadExecutablePath(char* path, DWORD size) {
  return GetModuleFileNameA(GetModuleHandleA(nullptr), path, size);
}

constexpr DWORD kOneHourMs = 3600000;

// "[%02d:%02d:%02d:%hu] " into out, which holds at least 64 bytes; returns
// the length. Written out by hand because it runs for every entry and the
// runtime's formatter costs more than all the rest of the stamp; fields
// outside two digits (no real clock gives them) go through the formatter.
size_t FormatStamp(const LogTime& time, char* out) {
  auto twoDigits = [](int value) { return value >= 0 && value <= 99; };
  if (!twoDigits(time.Hour) || !twoDigits(time.Minute) || !twoDigits(time.Second)) {
    const int length = snprintf(out, 64, "[%02d:%02d:%02d:%hu] ", time.Hour, time.Minute, time.Second,
                                time.Milliseconds);
    return length > 0 && length < 64 ? static_cast<size_t>(length) : 0;
  }
  size_t at = 0;
  out[at++] = '[';
  for (int field : {time.Hour, time.Minute, time.Second}) {
    out[at++] = static_cast<char>('0' + field / 10);
    out[at++] = static_cast<char>('0' + field % 10);
    out[at++] = ':';  // after the seconds, the colon before the milliseconds
  }
  char digits[8];
  size_t count = 0;
  unsigned value = time.Milliseconds;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out[at++] = digits[--count];
  out[at++] = ']';
  out[at++] = ' ';
  return at;
}

}  // namespace

LogWriter::Hooks LogWriter::RealHooks() { return Hooks{ReadLocalTime, ReadExecutablePath, kOneHourMs}; }

LogWriter::LogWriter() : LogWriter(RealHooks()) {}

LogWriter::LogWriter(const Hooks& hooks)
    : ExecutableDirectory{},
      Surroundings(hooks),
      RotationLost(nullptr),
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
  Surroundings = hooks;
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

bool LogWriter::Start(base::String name, void (*rotationLost)()) {
  if (Started || Stopped) {
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return false;
  }
  RotationLost = rotationLost;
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
  DWORD timeout = 0;
  DWORD failingSince = 0;
  bool failing = false;
  for (;;) {
    const DWORD woke = Surroundings.WaitForRotation(1, &stop, timeout);
    if (woke == WAIT_OBJECT_0) return;
    if (woke != WAIT_TIMEOUT) {
      // A failed wait would most likely fail again at once: the pause keeps
      // it to one a second, and the next wait is the full interval again.
      if (!failing) failingSince = GetTickCount();
      failing = true;
      if (GetTickCount() - failingSince >= Surroundings.GiveUpAfterMs) {
        // Without its wait the rotation cannot keep the hours: every later
        // entry would go into this hour's file. It ends and says so, and the
        // watchdog stops with an exit code that the Service Control Manager
        // acts on.
        if (RotationLost) RotationLost();
        return;
      }
      // The real wait on the stop event: a stop still ends the pause at
      // once. Should that wait fail too, a plain sleep keeps the pace.
      const DWORD paused = WaitForSingleObject(stop, kFailedWaitPauseMs);
      if (paused == WAIT_OBJECT_0) return;
      if (paused != WAIT_TIMEOUT) Sleep(kFailedWaitPauseMs);
      continue;
    }
    failing = false;
    OpenLogFile();
    // Once an hour after the first, and harmless: the event is never reset.
    std::ignore = SetEvent(FirstOpeningOver.get());
    timeout = Surroundings.RotationIntervalMs;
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
    }
  }
  ++Openings;
}

void LogWriter::WriteLine(base::String line) { WriteLine(line.c_str(), line.size()); }

void LogWriter::WriteLine(const char* line, size_t lineLength) {
  LogTime now;
  Surroundings.ReadTime(&now);

  // The entry is put together before the lock; the lock covers the write.
  // Every entry that WriteLog makes fits the buffer on the stack, so the
  // threads that log meet at no lock but ours (the heap has one too); only a
  // longer line, from a direct caller, takes memory from the heap.
  char stamped[1100];
  const size_t stamp = FormatStamp(now, stamped);
  if (stamp == 0) return;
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

  const base::Lock::Guard hold(Lock);
  if (CurrentFile) {
    // A failed write (full disk, volume gone) drops this entry only. The file
    // stays current, so the next entry tries again; nothing reads the log
    // back and nothing of the watchdog's work waits on it.
    CurrentFile->Append(entry, static_cast<DWORD>(length));
  }
}

bool LogWriter::HasCurrentFile() {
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
