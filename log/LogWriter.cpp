#include "log/LogWriter.h"

#include <process.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "base/Check.h"
#include "base/NoDestructor.h"
#include "log/LogEntry.h"
#include "log/LogNames.h"

namespace {

void ReadRealLocalTime(void*, LogTime* now) { ReadLocalTime(now); }

DWORD ReadExecutablePath(void*, char* path, DWORD size) {
  return GetModuleFileNameA(GetModuleHandleA(nullptr), path, size);
}

void ReportToDebugOutput(void*, const char* text) { OutputDebugStringA(text); }

constexpr DWORD kOneHourMs = 3600000;
// While the queue does not empty, the heartbeat still learns of the writes
// this often.
constexpr ULONGLONG kWroteEntriesEveryMs = 1000;
// Entries written under one hold of the cross-process append lock.
constexpr size_t kRunEntries = 64;

}  // namespace

LogWriter::Hooks LogWriter::RealHooks() {
  return Hooks{ReadRealLocalTime, ReadExecutablePath, kOneHourMs, ReportToDebugOutput};
}

LogWriter::LogWriter() : LogWriter(RealHooks()) {}

LogWriter::LogWriter(const Hooks& hooks)
    : ExecutableDirectory{},
      InjectedCalls(hooks),
      Notify{},
      Head(0),
      Count(0),
      AcceptedTotal(0),
      DoneTotal(0),
      LastWriteTick(0),
      BusySinceTick(0),
      WakeWaitersAt(~0ULL),
      Dropped(0),
      Accepting(false),
      Stopped(false),
      WriterRunning(false),
      ThreadIdle(false),
      LastReportTick(0),
      Writing(false),
      TurnWaiting(false),
      HasFile(false),
      TurnWaitingSince{},
      RoomMade(CONDITION_VARIABLE_INIT),
      Written(CONDITION_VARIABLE_INIT),
      HandedOver(CONDITION_VARIABLE_INIT),
      Started(false),
      ThreadIds{},
      Openings(0),
      Turns(0),
      LastHandOverMicroseconds(0) {}

LogWriter::~LogWriter() {
  Stop();
  // A writer that is destroyed must be over for every thread.
  for (const base::KernelHandle& thread : LateThreads) {
    if (thread) WaitForSingleObject(thread.get(), INFINITE);
  }
}

DWORD LogWriter::WaitForAny(void*, DWORD count, const HANDLE* events, DWORD timeoutMs) {
  return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
}

bool LogWriter::AppendToRealFile(void*, base::File& file, const void* bytes, DWORD size, DWORD* written) {
  *written = 0;
  if (!file.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The handle has FILE_APPEND_DATA alone: the plain write is the append.
  const BOOL ok = WriteFile(file.Handle.get(), bytes, size, written, nullptr);
  return ok && *written == size;
}

void LogWriter::CloseRealFile(void*, base::File& file) { file.Close(); }

void LogWriter::SetHooksForTesting(const Hooks& hooks) {
  HALMO_CHECK(!Started && !Stopped, "SetHooksForTesting on a writer that has started");
  InjectedCalls = hooks;
}

void LogWriter::FillExecutableDirectory() {
  ExecutableDirectory[0] = '\0';
  char path[MAX_PATH];
  const DWORD length = InjectedCalls.ReadModulePath(InjectedCalls.Context, path, MAX_PATH);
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

bool LogWriter::Start(base::String name, const Callbacks& callbacks) {
  if (Started || Stopped) {
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return false;
  }
  Notify = callbacks;
  CurrentFile.reset();
  ServiceName = std::move(name);
  FillExecutableDirectory();
  if (ExecutableDirectory[0] != '\0') {
    // An existing directory is simply used; a failure shows later as no file.
    std::ignore = CreateDirectoryA(LogDirectoryPath().c_str(), nullptr);
  }

  // Made once, before any entry: a log call then never needs memory.
  if (!Queue) Queue.reset(new (std::nothrow) Entry[kQueueEntries]);
  if (!Queue) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!StopEvent) return false;
  WorkEvent.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  if (!WorkEvent) return false;
  FirstOpeningOver.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!FirstOpeningOver) return false;
  {
    const base::Lock::Guard hold(QueueLock);
    Accepting = true;
    WriterRunning = true;
  }
  for (int which : {kWriter, kRotation}) {
    auto body = which == kWriter ? &LogWriter::WriterThread : &LogWriter::RotationThread;
    const uintptr_t thread = _beginthreadex(nullptr, 0, body, this, 0, nullptr);
    if (thread == 0) {
      // A writer's thread without its rotation (or none at all) is no writer:
      // the one that started is stopped again.
      const DWORD error = GetLastError();
      Started = true;
      Stop();
      SetLastError(error);
      return false;
    }
    ThreadHandles[which].reset(reinterpret_cast<HANDLE>(thread));
  }
  Started = true;
  return true;
}

unsigned __stdcall LogWriter::WriterThread(void* writer) {
  auto* self = static_cast<LogWriter*>(writer);
  // Stored by the thread itself before it does anything else, so that a Stop
  // on this thread is caught however early it comes.
  self->ThreadIds[kWriter] = GetCurrentThreadId();
  self->WriterLoop();
  bool closesFile = false;
  {
    const base::Lock::Guard hold(self->QueueLock);
    self->WriterRunning = false;
    self->BusySinceTick = 0;
    // A stop that came first left the file to this thread; otherwise the
    // stop closes it, once it finds the thread gone.
    closesFile = self->Stopped;
    // Whoever waits for the queue learns that nothing will take it off now.
    WakeAllConditionVariable(&self->RoomMade);
    WakeAllConditionVariable(&self->Written);
    WakeAllConditionVariable(&self->HandedOver);
  }
  if (closesFile) self->CloseFiles(std::move(self->CurrentFile));
  self->EndThread(kWriter);
  return 0;
}

unsigned __stdcall LogWriter::RotationThread(void* writer) {
  auto* self = static_cast<LogWriter*>(writer);
  self->ThreadIds[kRotation] = GetCurrentThreadId();
  self->RotationLoop();
  self->EndThread(kRotation);
  return 0;
}

void LogWriter::EndThread(int which) {
  // Cleared as the thread ends, so that a thread given the same id later is
  // never taken for this one.
  ThreadIds[which] = 0;
}

void LogWriter::RotationLoop() {
  // The first wait is none at all, so the first file is opened at once;
  // every later wait lasts the full interval. Only Stop ends the loop, or a
  // wait that fails.
  const HANDLE stop = StopEvent.get();
  DWORD timeout = 0;
  for (;;) {
    const DWORD woke = InjectedCalls.WaitForEvents(InjectedCalls.Context, 1, &stop, timeout);
    if (woke == WAIT_OBJECT_0) return;
    if (woke != WAIT_TIMEOUT) {
      // A wait on our own event fails only when the event is broken, and a
      // broken handle does not mend: waiting a while and trying again would
      // only put off the end. Without its wait the rotation cannot keep the
      // hours (every later entry would go into this hour's file), so it ends
      // at once and says so; the watchdog then stops with a code of its own,
      // on which the Service Control Manager's recovery acts.
      if (Notify.GaveUp) Notify.GaveUp(Notify.Context);
      return;
    }
    OpenLogFile();
    timeout = InjectedCalls.RotationIntervalMs;
  }
}

void LogWriter::WriterLoop() {
  // Entries wait for the first opening, however long it takes: the writer
  // counts as busy meanwhile, so callers of a full queue do not wait with it.
  {
    const base::Lock::Guard hold(QueueLock);
    BusySinceTick = GetTickCount64();
  }
  const HANDLE first[2] = {StopEvent.get(), FirstOpeningOver.get()};
  bool stopping = false;
  const DWORD opened = InjectedCalls.WaitForEvents(InjectedCalls.Context, 2, first, INFINITE);
  {
    const base::Lock::Guard hold(QueueLock);
    BusySinceTick = 0;
  }
  if (opened == WAIT_OBJECT_0) {
    stopping = true;
  } else if (opened != WAIT_OBJECT_0 + 1) {
    if (Notify.GaveUp) Notify.GaveUp(Notify.Context);  // as in the loop below
    return;
  }
  const HANDLE events[2] = {StopEvent.get(), WorkEvent.get()};
  for (;;) {
    bool work = false;
    {
      const base::Lock::Guard hold(QueueLock);
      if (Stopped) return;
      // A turn waiting is work too: the rotation waits for the old file.
      work = Count > 0 || TurnWaiting;
      // A stop ends the loop once what was queued before it is written.
      if (Count == 0 && stopping) return;
      ThreadIdle = !work;
    }
    if (work) {
      WriteQueued();
      continue;
    }
    const DWORD woke = InjectedCalls.WaitForEvents(InjectedCalls.Context, 2, events, INFINITE);
    if (woke == WAIT_OBJECT_0) {
      stopping = true;
    } else if (woke != WAIT_OBJECT_0 + 1) {
      // As the rotation's: a broken event does not mend. Without its wait
      // the thread cannot learn of entries, so it ends at once and says so.
      if (Notify.GaveUp) Notify.GaveUp(Notify.Context);
      return;
    }
  }
}

bool LogWriter::TakeUpTurn() {
  // Only pointers change hands under the queue's lock; the old file is
  // closed by the turn, on its own thread, so a close that hangs holds
  // neither this thread nor a caller.
  const base::Lock::Guard hold(QueueLock);
  if (!TurnWaiting || Stopped) return false;
  std::unique_ptr<HourFile> old = std::move(CurrentFile);
  CurrentFile = std::move(NextFile);
  TurnWaiting = false;
  HasFile = CurrentFile != nullptr;
  if (old) {
    old->NextRetired = std::move(Retired);
    Retired = std::move(old);
  }
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  LastHandOverMicroseconds = (now.QuadPart - TurnWaitingSince.QuadPart) * 1000000 / frequency.QuadPart;
  ++Turns;
  WakeAllConditionVariable(&HandedOver);
  return true;
}

void LogWriter::WriteQueued() {
  // Between two entries, and before the append lock is taken: a turn waits
  // for one write at most, whatever the callers do.
  std::ignore = TakeUpTurn();
  {
    const base::Lock::Guard hold(QueueLock);
    if (Stopped || Count == 0) return;
    // Busy from here on, the wait for the append lock included, so that
    // callers of a full queue see a writer held there as stalled too.
    BusySinceTick = GetTickCount64();
  }
  RunOutcome run;
  WriteRun(run);
  {
    const base::Lock::Guard hold(QueueLock);
    BusySinceTick = 0;
  }
  if (run.Trouble != 0) ReportAppendLockTrouble(run.Path, run.Trouble);
  if (run.Attempted) ReportWrites();
}

void LogWriter::WriteRun(RunOutcome& run) {
  // One hold of the cross-process lock for a run of entries: each still goes
  // in whole with a write of its own, and another copy of the writer waits
  // at most one run. Under Wine each taking and giving back is a round trip
  // to the server, which a backlog would otherwise pay twice an entry.
  std::optional<AppendLock::Guard> append;
  if (CurrentFile) append.emplace(CurrentFile->Lock);
  const bool appendLockHeld = append && append->Held();
  for (size_t n = 0; n < kRunEntries; ++n) {
    const Entry* entry = nullptr;
    const char* bytes = nullptr;
    {
      const base::Lock::Guard hold(QueueLock);
      // A turn that came meanwhile ends the run: it is taken up next.
      if (Stopped || Count == 0 || TurnWaiting) break;
      entry = &Queue[Head];
      bytes = LargeLines[Head] ? LargeLines[Head].get() : entry->Bytes;
      BusySinceTick = GetTickCount64();
      Writing = true;
    }
    // The entry stays at the head, and so counts as owed, until its write has
    // returned; callers only ever fill slots behind it. A failed write (full
    // disk, volume gone) drops this entry only: the file stays current, so
    // the next entry tries again.
    bool written = false;
    if (CurrentFile) {
      run.Attempted = true;
      written = AppendEntry(bytes, static_cast<DWORD>(entry->Length), appendLockHeld);
    }
    if (!TakeOffHead(*entry, written)) break;
  }
  append.reset();
  if (CurrentFile) {
    run.Trouble = CurrentFile->Lock.TakeTrouble();
    if (run.Trouble != 0) snprintf(run.Path, sizeof run.Path, "%s", CurrentFile->Path.c_str());
  }
}

bool LogWriter::TakeOffHead(const Entry& entry, bool written) {
  const base::Lock::Guard hold(QueueLock);
  BusySinceTick = GetTickCount64();
  Writing = false;
  if (!written) ++Dropped;
  // Stop counted the rest as lost, not this one, and stopped waiting.
  if (Stopped) return false;
  if (CurrentFile) {
    const ULONGLONG owed = std::max(entry.AcceptedTick, LastWriteTick + 1);
    LastWriteTick = std::max(GetTickCount64(), owed);
  }
  LargeLines[Head].reset();
  Head = (Head + 1) % kQueueEntries;
  --Count;
  ++DoneTotal;
  // An empty queue starts again at its first slot, so the pages it touches
  // are those of the longest backlog, not all of them in turn.
  if (Count == 0) Head = 0;
  WakeConditionVariable(&RoomMade);
  if (DoneTotal >= WakeWaitersAt) {
    WakeWaitersAt = ~0ULL;
    WakeAllConditionVariable(&Written);
  }
  return true;
}

void LogWriter::ReportWrites() {
  if (!Notify.WroteEntries) return;
  ULONGLONG reportTick = 0;
  {
    const base::Lock::Guard hold(QueueLock);
    if (Stopped || (Count != 0 && LastWriteTick - LastReportTick < kWroteEntriesEveryMs)) return;
    reportTick = LastWriteTick;
    LastReportTick = LastWriteTick;
  }
  Notify.WroteEntries(Notify.Context, reportTick);
}

namespace {
// Cuts the last `written` bytes off the file at path: the part of an entry
// that a short write left. Only under the append lock, so that no other
// appender's bytes can lie behind them. A handle of its own, because the
// writer's has no right to change the file's size.
bool CutFragment(const base::String& path, DWORD written) {
  if (path.empty()) return false;
  const base::FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < static_cast<LONGLONG>(written)) return false;
  LARGE_INTEGER end;
  end.QuadPart = size.QuadPart - written;
  return SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}
}  // namespace

bool LogWriter::AppendEntry(const char* bytes, DWORD size, bool appendLockHeld) {
  HourFile& file = *CurrentFile;
  DWORD written = 0;
  // A fragment that could not be cut off is ended first, so that this entry
  // begins on a line of its own; until that succeeds no entry goes in.
  if (file.FragmentOpen) {
    if (!InjectedCalls.AppendToFile(InjectedCalls.Context, file.File, "\r\n", 2, &written)) return false;
    file.FragmentOpen = false;
  }
  if (InjectedCalls.AppendToFile(InjectedCalls.Context, file.File, bytes, size, &written)) return true;
  // Part of the entry is in the file (a disk that filled in its middle): it
  // is cut off again, or failing that ended before the next entry, so every
  // later entry reads whole. The entry counts as dropped either way.
  if (written > 0 && !(appendLockHeld && CutFragment(file.Path, written))) file.FragmentOpen = true;
  return false;
}

void LogWriter::CloseFiles(std::unique_ptr<HourFile> files) {
  while (files) {
    std::unique_ptr<HourFile> next = std::move(files->NextRetired);
    InjectedCalls.CloseFile(InjectedCalls.Context, files->File);
    files.reset();
    files = std::move(next);
  }
}

std::unique_ptr<LogWriter::HourFile> LogWriter::OpenHourFile(const LogTime& now) const {
  if (ExecutableDirectory[0] == '\0') return nullptr;
  const base::String path = LogFilePath(now);
  std::unique_ptr<HourFile> next(new (std::nothrow) HourFile);
  if (!next || path.empty()) return nullptr;
  // Opened for appending only: each entry goes to the file's end as it is
  // when the entry is written, not to a position of our own. Another copy of
  // the watchdog (run from a console while the service runs) or a tool that
  // cuts the file can change that end at any time; a position found once
  // would overwrite their entries or leave a gap of zeros.
  constexpr unsigned access = base::File::modeWrite | base::File::modeAppend | base::File::shareDenyNone;
  bool opened = next->File.Open(path, access);
  // Created only when the first open failed. modeNoTruncate: should the file
  // have come into being (or become free) between the two opens, its entries
  // are appended to, not emptied away.
  if (!opened) opened = next->File.Open(path, base::File::modeCreate | base::File::modeNoTruncate | access);
  if (!opened) return nullptr;
  next->Lock.Open(next->File.Handle.get());
  const DWORD trouble = next->Lock.TakeTrouble();
  if (trouble != 0) ReportAppendLockTrouble(path.c_str(), trouble);
  if (!next->Path.Assign(path.c_str(), path.size())) next->Path.Clear();
  return next;
}

void LogWriter::OpenLogFile() {
  LogTime now;
  InjectedCalls.ReadLocalTime(InjectedCalls.Context, &now);
  // The new file is opened without any lock, so entries keep going to the
  // old one meanwhile.
  HandOver(OpenHourFile(now));
  CloseFiles(WaitForRetired());
}

void LogWriter::HandOver(std::unique_ptr<HourFile> next) {
  // The hand-over: the slot is filled under the queue's lock, which every
  // holder keeps for a few copies only, so the turn gets in at once however
  // many threads log. The writer's thread takes the file up before its next
  // entry (it never waits for the turn, nor the turn for a lock it holds
  // across a write). It may be the very file that is current (an opening
  // within the same hour: the clock set back, a turn of daylight-saving
  // time); what the old handle took meanwhile stays, because the new one,
  // too, writes at the end only.
  std::unique_ptr<HourFile> unused;
  bool wake = false;
  {
    const base::Lock::Guard hold(QueueLock);
    if (Stopped) {
      unused = std::move(next);  // Stop has closed the writer for good
    } else {
      unused = std::move(NextFile);  // a turn the writer has not taken up yet
      NextFile = std::move(next);
      TurnWaiting = true;
      QueryPerformanceCounter(&TurnWaitingSince);
      wake = ThreadIdle;
      ThreadIdle = false;
    }
  }
  ++Openings;
  // Once an hour after the first, and harmless: the event is never reset.
  std::ignore = SetEvent(FirstOpeningOver.get());
  if (wake) std::ignore = SetEvent(WorkEvent.get());
  CloseFiles(std::move(unused));
}

std::unique_ptr<LogWriter::HourFile> LogWriter::WaitForRetired() {
  // The old file comes back once the writer has taken up the new one; the
  // caller closes it on its own thread and outside every lock, so a close
  // that hangs (a scan on close, a share that stopped answering) holds up
  // the next turn at most, never an entry. A writer held in one write longer
  // than the wait leaves its old file to the next turn, or to the stop.
  base::Lock::Guard hold(QueueLock);
  const ULONGLONG since = GetTickCount64();
  while (TurnWaiting && WriterRunning && !Stopped) {
    const ULONGLONG waited = GetTickCount64() - since;
    if (waited >= kHandOverWaitMs) break;
    std::ignore = hold.Wait(HandedOver, static_cast<DWORD>(kHandOverWaitMs - waited));
  }
  return std::move(Retired);
}

void LogWriter::WriteLine(base::String line) { WriteLine(line.c_str(), line.size()); }

void LogWriter::WriteLine(const char* line, size_t lineLength) {
  LogTime now;
  InjectedCalls.ReadLocalTime(InjectedCalls.Context, &now);

  // Put together before the queue's lock; the lock covers only the copy into
  // the queue. Every entry that WriteLog makes fits the buffer on the stack.
  char stamped[kEntryBytes];
  const size_t stamp = FormatEntryStamp(stamped, sizeof stamped, now);
  if (stamp == 0) return;
  const size_t length = stamp + lineLength + 2;
  if (length > MAXDWORD) return;
  if (length <= sizeof stamped) {
    memcpy(stamped + stamp, line, lineLength);
    memcpy(stamped + stamp + lineLength, "\r\n", 2);
    Submit(stamped, length, nullptr);
    return;
  }
  // A longer line of a direct caller goes whole, in memory of its own.
  std::unique_ptr<char[]> large(new (std::nothrow) char[length]);
  if (!large) {
    const base::Lock::Guard hold(QueueLock);
    if (Accepting) ++Dropped;
    return;
  }
  memcpy(large.get(), stamped, stamp);
  memcpy(large.get() + stamp, line, lineLength);
  memcpy(large.get() + stamp + lineLength, "\r\n", 2);
  Submit(nullptr, length, std::move(large));
}

void LogWriter::Submit(const char* bytes, size_t length, std::unique_ptr<char[]> large) {
  const ULONGLONG accepted = GetTickCount64();
  bool wake = false;
  bool owed = false;
  {
    base::Lock::Guard hold(QueueLock);
    if (!Accepting) return;  // before Start and after Stop: dropped, as ever
    // A full queue behind a writer that keeps writing is a burst (a test, a
    // flood of entries): the caller waits for room, as long as the writer
    // keeps making it. Behind a writer inside one write or opening for
    // kRoomWaitMs, or one that has ended, waiting would only make the caller
    // share the stall: the entry is dropped at once.
    // Each wait lasts until the writer's current step would count as a
    // stall, not a full kRoomWaitMs more: a wait that ends a tick early (the
    // timer and the tick are coarse) would otherwise cost a second period.
    while (Count == kQueueEntries && Accepting && WriterRunning) {
      DWORD waitMs = kRoomWaitMs;
      if (BusySinceTick != 0) {
        const ULONGLONG busy = GetTickCount64() - BusySinceTick;
        if (busy >= kRoomWaitMs) break;
        waitMs = static_cast<DWORD>(kRoomWaitMs - busy);
      }
      std::ignore = hold.Wait(RoomMade, waitMs);
    }
    if (!Accepting) return;
    if (Count == kQueueEntries) {
      ++Dropped;  // the oldest are kept: they are the ones closest to the fault
      return;
    }
    const size_t slot = (Head + Count) % kQueueEntries;
    Entry& entry = Queue[slot];
    entry.AcceptedTick = accepted;
    entry.Length = length;
    LargeLines[slot] = std::move(large);
    if (bytes) memcpy(entry.Bytes, bytes, length);
    owed = Count == 0;
    ++Count;
    ++AcceptedTotal;
    wake = ThreadIdle;
    ThreadIdle = false;
  }
  // Outside the lock: the thread that wakes takes it at once.
  if (wake) std::ignore = SetEvent(WorkEvent.get());
  // The caller tells whoever watches the log that an entry is owed now: the
  // writer's thread may be the one that is stuck.
  if (owed && Notify.EntryOwed) Notify.EntryOwed(Notify.Context);
}

bool LogWriter::WaitUntilWritten(DWORD timeoutMs) {
  base::Lock::Guard hold(QueueLock);
  const ULONGLONG target = AcceptedTotal;
  const ULONGLONG since = GetTickCount64();
  while (DoneTotal < target) {
    if (!WriterRunning || Stopped) return false;
    const ULONGLONG waited = GetTickCount64() - since;
    if (waited >= timeoutMs) return false;
    WakeWaitersAt = std::min(WakeWaitersAt, target);
    std::ignore = hold.Wait(Written, static_cast<DWORD>(timeoutMs - waited));
  }
  return true;
}

LogWriter::Backlog LogWriter::ReadBacklog() {
  const base::Lock::Guard hold(QueueLock);
  Backlog backlog{Dropped, 0};
  if (Count > 0) backlog.PendingSinceTick = std::max(Queue[Head].AcceptedTick, LastWriteTick + 1);
  return backlog;
}

void LogWriter::ReportAppendLockTrouble(const char* path, DWORD error) const {
  // Not a log entry: the log's texts are the watchdog's own, and this one
  // would land in the very file whose appenders it is about.
  char text[MAX_PATH + 160];
  if (error == WAIT_TIMEOUT) {
    snprintf(text, sizeof text,
             "Halmo_01: a run of entries to %s went in without the cross-process append lock (held by another past "
             "%lu ms); every later run waits for it again\n",
             path, AppendLock::kWaitMs);
  } else {
    snprintf(text, sizeof text,
             "Halmo_01: entries to %s go in without the cross-process append lock (it cannot be had: error %lu)\n",
             path, error);
  }
  if (InjectedCalls.ReportTrouble) InjectedCalls.ReportTrouble(InjectedCalls.Context, text);
}

bool LogWriter::HasCurrentFileForTesting() {
  const base::Lock::Guard hold(QueueLock);
  return TurnWaiting ? NextFile != nullptr : HasFile;
}

bool LogWriter::WaitForFirstOpening(DWORD timeoutMs) const {
  if (!ThreadHandles[kRotation] || !FirstOpeningOver) return false;
  // The rotation's end ends the wait too: a rotation whose wait failed at
  // once never opens anything, and nothing is gained by waiting out the bound.
  const HANDLE waits[2] = {FirstOpeningOver.get(), ThreadHandles[kRotation].get()};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  return woke == WAIT_OBJECT_0 || woke == WAIT_OBJECT_0 + 1;
}

void LogWriter::Stop() {
  HALMO_CHECK(GetCurrentThreadId() != ThreadIds[kWriter].load() && GetCurrentThreadId() != ThreadIds[kRotation].load(),
              "Stop on a thread of the writer");
  {
    const base::Lock::Guard hold(QueueLock);
    // Entries from now on are dropped without a count: the watchdog whose
    // record they would be has ended.
    Accepting = false;
    WakeAllConditionVariable(&RoomMade);
  }
  const ULONGLONG stopBegan = GetTickCount64();
  EndThreads();
  std::unique_ptr<HourFile> files = TakeFilesToClose();
  if (files) CloseWithinBound(std::move(files), stopBegan);
}

void LogWriter::EndThreads() {
  if (!ThreadHandles[kWriter] && !ThreadHandles[kRotation]) return;
  // The writer's thread writes what is queued, then ends; the rotation ends
  // at once, or when its opening returns.
  SetEvent(StopEvent.get());
  HANDLE running[2];
  DWORD count = 0;
  for (const base::KernelHandle& thread : ThreadHandles) {
    if (thread) running[count++] = thread.get();
  }
  // A write or an opening that does not return (the file system behind the
  // log folder does not answer) must not hold the service in STOP_PENDING.
  // A thread left behind touches only this writer, which outlives it, and
  // the file, which is then its own: it finds Stopped, closes the file and
  // ends.
  std::ignore = WaitForMultipleObjects(count, running, TRUE, kStopTimeoutMs);
  for (base::KernelHandle& thread : ThreadHandles) {
    if (thread && WaitForSingleObject(thread.get(), 0) != WAIT_OBJECT_0) {
      LateThreads[&thread - ThreadHandles] = std::move(thread);
    }
    thread.reset();
  }
}

std::unique_ptr<LogWriter::HourFile> LogWriter::TakeFilesToClose() {
  std::unique_ptr<HourFile> files;
  bool closesCurrent = false;
  {
    const base::Lock::Guard hold(QueueLock);
    // Accepted and never written: lost. Left on the queue by a writer's thread
    // still inside a write (the entry in that write is not lost: it goes in
    // once the write returns, and counts then if it fails), or by one that
    // gave up before the stop.
    if (!Stopped) Dropped += static_cast<DWORD>(Count - (Writing ? 1 : 0));
    Stopped = true;
    // The writer's thread, once gone, leaves the current file to the stop;
    // one that is still running closes it itself when it ends (WriterThread).
    closesCurrent = !WriterRunning;
    files = std::move(Retired);
    if (NextFile) {
      NextFile->NextRetired = std::move(files);
      files = std::move(NextFile);
    }
    TurnWaiting = false;
    HasFile = false;
    WakeAllConditionVariable(&Written);
    WakeAllConditionVariable(&HandedOver);
  }
  if (closesCurrent && CurrentFile) {
    CurrentFile->NextRetired = std::move(files);
    files = std::move(CurrentFile);
  }
  return files;
}

void LogWriter::CloseWithinBound(std::unique_ptr<HourFile> files, ULONGLONG stopBegan) {
  // A close can hang as a write can (a scan on close, a share that stopped
  // answering), so the files go to a thread of their own, waited for only
  // within what is left of the stop's bound. One left behind is waited for
  // by the destructor, as the other late threads are.
  if (LateThreads[kCloser] && WaitForSingleObject(LateThreads[kCloser].get(), 0) != WAIT_OBJECT_0) {
    // The closer of an earlier stop still hangs: these wait for the process's
    // end, when the system closes them, rather than behind it.
    std::ignore = files.release();
    return;
  }
  LateThreads[kCloser].reset();
  Closing = std::move(files);
  const uintptr_t closer = _beginthreadex(nullptr, 0, &LogWriter::CloserThread, this, 0, nullptr);
  if (closer == 0) {
    CloseFiles(std::move(Closing));  // no thread to be had: closed here, as the last resort
    return;
  }
  base::KernelHandle thread(reinterpret_cast<HANDLE>(closer));
  const ULONGLONG spent = GetTickCount64() - stopBegan;
  const DWORD left = spent >= kStopTimeoutMs ? 0 : static_cast<DWORD>(kStopTimeoutMs - spent);
  if (WaitForSingleObject(thread.get(), left) != WAIT_OBJECT_0) LateThreads[kCloser] = std::move(thread);
}

unsigned __stdcall LogWriter::CloserThread(void* writer) {
  auto* self = static_cast<LogWriter*>(writer);
  self->CloseFiles(std::move(self->Closing));
  return 0;
}

LogWriter& TheLogWriter() {
  // Made on first use, so that a static constructor of another translation
  // unit may log before this one's statics exist, and never destroyed: a
  // thread that logs during or after static destruction still finds the
  // queue and its lock. The operating system closes the file at process end.
  static base::NoDestructor<LogWriter> writer;
  return *writer;
}

namespace {
// Made during static initialisation, as the other process-wide objects are,
// rather than by the first thread that logs.
[[maybe_unused]] LogWriter& ConstructedAtStart = TheLogWriter();

// A process that ends without stopping the writer (returning from main, a
// helper program) still gets what it logged into the file: static destruction
// waits, within the stop's bound, for the entries queued until then. Other
// threads still run at that moment; the writer's among them.
struct WrittenAtExit {
  ~WrittenAtExit() { std::ignore = TheLogWriter().WaitUntilWritten(LogWriter::kStopTimeoutMs); }
} writtenAtExit;
}  // namespace
