#pragma once
// The hourly log files. The writer owns a log directory beside the executable
// ("Log_<service name>Server"), the one file in it that entries go to (or
// none), a bounded queue of entries, the writer's thread, which writes the
// queued entries, and the rotation thread, which opens a file at once and a
// new one every hour.
//
// A log call never touches the file system: it stamps its entry with the
// moment of the call, puts it on the queue under a short in-process lock that
// no file operation ever holds, and returns. Only the writer's two threads
// open, write and close files. The writer's thread alone writes, takes the
// cross-process append lock and owns the current file; the rotation thread
// opens each new hour's file, hands it over through a slot under the queue's
// lock, and closes the file that the writer hands back. No lock is held
// across any file operation, so a write, an opening or a close that hangs (a
// scanning antivirus filter, a failing disk, a share that does not answer)
// holds up the thread that makes it and nobody else. What cannot be written
// is counted (EntriesDropped) and shown by the heartbeat, never silent.
//
// There is one writer for the process, reached through TheLogWriter(). It is
// made during static initialisation (or by whichever static constructor logs
// first) and is never destroyed, so WriteLog may be called from any thread at
// any time: before Start and after Stop the entry is simply dropped.
//
// The watchdog starts it once with the service name and, at its orderly end
// and after its own threads have ended, stops it:
//     if (!TheLogWriter().Start(name, callbacks)) ...;
//     std::ignore = TheLogWriter().WaitForFirstOpening(bound);
//     ...
//     TheLogWriter().Stop();
// Start and Stop are the owner's calls, made on one thread, never one of the
// writer's own (Stop there would wait for its own end; checked, base/Check.h).
// WriteLine, ReadBacklog and WaitUntilWritten may run on any thread;
// OpenLogFile runs on the rotation thread (and on a test's, standing for it).
//
// Further writers can be constructed (the tests do, with their own clock and
// executable path); a writer that is destroyed is stopped first, waits for a
// thread that a stop left behind, and must no longer be used by any thread.

#include <windows.h>

#include <atomic>
#include <memory>

#include "base/File.h"
#include "base/Lock.h"
#include "base/String.h"
#include "base/UniqueHandle.h"
#include "log/AppendLock.h"
#include "log/LogTime.h"

class LogWriter {
 public:
  // Entries the queue holds. At the real load (a few entries a minute, a
  // dozen in the worst minute: four siblings down) that is more than twenty
  // minutes of a file system that does not answer before anything is dropped.
  static constexpr size_t kQueueEntries = 256;
  // Bytes of one queued entry: the stamp, the thread tag and WriteLog's 999
  // bytes of message fit with room to spare. A longer line of a direct
  // WriteLine caller takes its bytes from the heap instead.
  static constexpr size_t kEntryBytes = 1100;
  // A caller that finds the queue full waits for room while the writer keeps
  // making it (a burst larger than the queue). A writer inside one step (a
  // write, the wait for the append lock, the first opening) for this long is
  // stalled: the entry is then dropped at once, and counted, and so is every
  // entry that finds the queue full after it.
  static constexpr DWORD kRoomWaitMs = 1000;
  // How long a turn waits for the writer to take up the new file and give
  // back the old one, which the turn then closes. The writer takes it up
  // before its next entry, so this passes only while one write hangs; the
  // old file is then closed at the next turn or at the stop.
  static constexpr DWORD kHandOverWaitMs = 5000;
  // How long Stop waits for the queue to be written and the writer's threads
  // to end. Entries still queued after it are counted as lost; a thread still
  // inside a write or an opening is left to finish by itself.
  static constexpr DWORD kStopTimeoutMs = 5000;

  // WaitForMultipleObjects for any of the given events.
  static DWORD WaitForAny(void* context, DWORD count, const HANDLE* events, DWORD timeoutMs);
  // One WriteFile at the end of the file: true when all size bytes went in;
  // *written tells how many did (fewer on a full disk).
  static bool AppendToRealFile(void* context, base::File& file, const void* bytes, DWORD size, DWORD* written);
  // base::File::Close.
  static void CloseRealFile(void* context, base::File& file);

  // The calls the writer makes through InjectedCalls. The defaults are the
  // real clock, the real executable path, one hour, the debug output, the
  // real wait and the real write; tests put in their own to show hours,
  // dates and paths they cannot wait for or move to, waits that fail and
  // writes that hang. Each call gets Context, so that a test's state lives
  // in its fixture.
  struct Hooks {
    void (*ReadLocalTime)(void* context, LogTime* now);
    // Contract of GetModuleFileNameA: the length written, or size (with the
    // text cut) when the path does not fit, or 0 on failure.
    DWORD (*ReadModulePath)(void* context, char* path, DWORD size);
    DWORD RotationIntervalMs;
    // Where a trouble of the writer's own goes that no log text stands for
    // (one line of ASCII, ending in "\n"); the debug output in the product.
    void (*ReportTrouble)(void* context, const char* text);
    // Both threads wait here: the writer's for the stop event with the first
    // opening and then with its work event (2 events), the rotation for the
    // stop event alone (1).
    DWORD (*WaitForEvents)(void* context, DWORD count, const HANDLE* events, DWORD timeoutMs) = &WaitForAny;
    // One entry's write to the current file, under the append lock.
    bool (*AppendToFile)(void* context, base::File& file, const void* bytes, DWORD size,
                         DWORD* written) = &AppendToRealFile;
    // The close of an hour's file that the writer gave back (the rotation's,
    // or the stop's).
    void (*CloseFile)(void* context, base::File& file) = &CloseRealFile;
    // Given to every call above: a test's own state.
    void* Context = nullptr;
  };
  static Hooks RealHooks();

  // What the heartbeat shows of the log: entries not written since Start, and
  // the tick (GetTickCount64) since which the writer has owed the oldest
  // queued entry (0 when the queue is empty). That tick is the entry's
  // acceptance, or one past the tick at which the write before it returned,
  // whichever is later; the tick given to WroteEntries for a write is never
  // below the owed tick of the entry it wrote. So "nothing written since the
  // owed tick" (last write tick < owed tick) holds exactly while that entry
  // waits, even when two ticks of the coarse clock fall together.
  struct Backlog {
    DWORD EntriesDropped;
    ULONGLONG PendingSinceTick;
  };

  LogWriter();
  explicit LogWriter(const Hooks& hooks);
  virtual ~LogWriter();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // What the writer tells its owner, each call with Context; a call that is
  // null is not made, and Callbacks{} makes none. Context must stay valid
  // while a call can still come: until every thread of the writer has ended
  // (a thread that a Stop left behind included; a writer that is destroyed
  // waits for those) and no log call is under way. The process-wide writer
  // is never destroyed, so its Context must live as long as the process.
  struct Callbacks {
    // On a thread of the writer whose wait failed, once for each: that
    // thread ends (the writer's: no entry is written any more; the rotation:
    // no new file is opened).
    void (*GaveUp)(void* context);
    // On the writer's thread after writes, whenever the queue is empty again
    // (and at least once a second while it is not), with the tick of the
    // last write's return (see Backlog).
    void (*WroteEntries)(void* context, ULONGLONG lastWriteTick);
    // On the logging thread, after its entry is queued and outside every
    // lock of the writer, when that entry found the queue empty: from then
    // on the writer owes an entry (ReadBacklog tells since when), whatever
    // its thread is doing. It must not log.
    void (*EntryOwed)(void* context);
    // Given to every call above: the owner's own state.
    void* Context;
  };

  // Stores the name, finds the executable directory, creates the log
  // directory, makes the queue and starts the writer's two threads. True when
  // both were started; the first file is opened moments later, and entries
  // queued meanwhile wait for it.
  // A writer starts once: a second Start, or one after Stop, returns false
  // (ERROR_ALREADY_INITIALIZED) and changes nothing, its callbacks included.
  [[nodiscard]] bool Start(base::String name, const Callbacks& callbacks = Callbacks{});

  // Waits, at most timeoutMs, until the first opening is over, whether it
  // opened a file or not (or the thread has ended without one). True when it
  // is over. Entries logged before then are dropped, so whoever logs at once
  // after Start waits here first. The owner's call, as Start and Stop are;
  // false at once when the writer is not running.
  [[nodiscard]] bool WaitForFirstOpening(DWORD timeoutMs) const;

  // The orderly end: refuses new entries, lets the writer's thread write what
  // is queued and end, ends the rotation, and waits for both at most
  // kStopTimeoutMs; then closes the current file. Entries still queued then
  // are counted as lost, all but one inside a write, which goes in once the
  // write returns (and counts then if it fails). A thread still inside a
  // write or an opening is left behind: the file stays its own, and it closes
  // it and ends once the call returns (or ends with the process). The process-wide writer is never destroyed, so that thread
  // never meets a freed writer. Safe to call more than once and when Start
  // never ran. Never call it on a thread of the writer.
  void Stop();

  // Stamps the line with the local time and queues it, with "\r\n", to be
  // appended to the current file in one write; dropped when there is no
  // current file then. Never waits on the file system: at most on a writer
  // that is writing (see kRoomWaitMs).
  void WriteLine(base::String line);
  // The same for a run of bytes that the caller keeps; WriteLog's way in, so
  // that an entry of WriteLog's size needs no memory from the heap.
  void WriteLine(const char* line, size_t length);

  // Waits, at most timeoutMs, until every entry queued before the call has
  // been written (or dropped). False when the time ran out, or the writer's
  // thread is gone or stopped with entries left.
  [[nodiscard]] bool WaitUntilWritten(DWORD timeoutMs);

  // The log's health now, for the heartbeat. Takes the queue's lock only.
  [[nodiscard]] Backlog ReadBacklog();

  // The writer's thread's body: waits for the first opening, then writes the
  // queued entries, until Stop (and the queue is written).
  void WriterLoop();
  // The rotation thread's body: opens a file at once and then one each
  // interval, until Stop.
  void RotationLoop();

  // The turn: opens the file of the current local hour without any lock and
  // puts it (or none, when it cannot be opened) into the slot from which the
  // writer's thread takes it up before its next entry; an entry queued after
  // the call goes to that file. Then waits, at most kHandOverWaitMs, for the
  // writer to give back the old file, and closes what was given back, outside
  // every lock. The rotation thread's operation; tests call it to stand for
  // the next hourly turn.
  void OpenLogFile();

  // Step of Start: the executable's directory, ending in its last backslash,
  // into ExecutableDirectory (empty when the path cannot be had whole).
  void FillExecutableDirectory();
  // "<directory>Log_<name>Server" and the file of the hour of the given time
  // inside it; empty texts when memory cannot be had.
  base::String LogDirectoryPath() const;
  base::String LogFilePath(const LogTime& time) const;

  // Written only by Start, before the writer's thread exists; read-only
  // afterwards. Empty until Start.
  base::String ServiceName;
  char ExecutableDirectory[MAX_PATH];

  // For tests (and the benchmarks and helper programs of tests) only:
  // whether entries would go into a file now, how many openings have
  // finished, how many turns the writer's thread has taken up, and how long
  // the last one waited in the slot (microseconds).
  bool HasCurrentFileForTesting();
  LONG OpeningCountForTesting() const { return Openings.load(); }
  LONG TurnCountForTesting() const { return Turns.load(); }
  LONGLONG LastHandOverMicrosecondsForTesting() const { return LastHandOverMicroseconds.load(); }
  // Whether the last Stop left a thread of the writer behind.
  bool LeftThreadBehindForTesting() const {
    return LateThreads[kWriter].valid() || LateThreads[kRotation].valid() || LateThreads[kCloser].valid();
  }
  // Other injected calls before Start, for tests of the process-wide writer,
  // which is made with the real ones.
  void SetHooksForTesting(const Hooks& hooks);

 private:
  // One queued entry: the stamped bytes (in Bytes, or for a line too long for
  // them in the slot's LargeLines) and when it was accepted. Plain data, so
  // that the queue's pages are touched only as entries fill them.
  struct Entry {
    ULONGLONG AcceptedTick;
    size_t Length;
    char Bytes[kEntryBytes];
  };
  // The open hour file, the append lock that belongs to it, and its path for
  // the trouble reports.
  struct HourFile {
    base::File File;
    AppendLock Lock;
    base::String Path;
    // A short write left part of an entry at the end, and cutting it off
    // failed: the next write begins with a line break.
    bool FragmentOpen = false;
    // The files given back and not yet closed, one behind the other.
    std::unique_ptr<HourFile> NextRetired;
  };

  enum { kWriter, kRotation, kCloser };  // the threads, for the arrays below
  static unsigned __stdcall WriterThread(void* writer);
  static unsigned __stdcall RotationThread(void* writer);
  // The stop's closes: the files that Stop takes over, closed on a thread of
  // their own, so that a close that hangs never holds the stop past its bound.
  static unsigned __stdcall CloserThread(void* writer);
  // The stop's steps: ends the threads within the bound (one that does not
  // end is kept as late), takes over the files that nobody else will close
  // and counts what was never written, and closes those files on the closer
  // within what is left of the bound.
  void EndThreads();
  std::unique_ptr<HourFile> TakeFilesToClose();
  void CloseWithinBound(std::unique_ptr<HourFile> files, ULONGLONG stopBegan);
  void Submit(const char* bytes, size_t length, std::unique_ptr<char[]> large);
  // Writes the entries at the head of the queue, a run of them, taking each
  // off once its write has returned. A waiting turn is taken up first.
  void WriteQueued();
  // What a run of entries leaves to report once the writer is no longer busy.
  struct RunOutcome {
    bool Attempted = false;  // a write was tried: the owner hears of it
    DWORD Trouble = 0;       // of the file's append lock, with its path
    char Path[MAX_PATH + 1] = "";
  };
  // The run itself, under the append lock.
  void WriteRun(RunOutcome& run);
  // The head entry's write has returned: it leaves the queue (counted as
  // dropped if the write failed). False when a stop came meanwhile, which
  // ends the run.
  bool TakeOffHead(const Entry& entry, bool written);
  // Tells the owner when the last write returned (Callbacks::WroteEntries).
  void ReportWrites();
  // The writer's thread's side of the turn: the file in the slot becomes the
  // current one and the old one goes to Retired. False when none waits.
  bool TakeUpTurn();
  // The turn's steps, on the rotation thread: opens the hour's file (null
  // when it cannot be had), puts it into the slot for the writer's thread,
  // and waits, a bounded time, for the old one to come back.
  std::unique_ptr<HourFile> OpenHourFile(const LogTime& now) const;
  void HandOver(std::unique_ptr<HourFile> next);
  std::unique_ptr<HourFile> WaitForRetired();
  // One entry into the current file; mends what a short write left.
  bool AppendEntry(const char* bytes, DWORD size, bool appendLockHeld);
  // Closes a chain of files given back, on the calling thread, outside every
  // lock.
  void CloseFiles(std::unique_ptr<HourFile> files);
  // A thread's end: one that Stop gave up on closes the file, now its own.
  void EndThread(int which);
  // Once per file: its entries go in without the cross-process append lock.
  void ReportAppendLockTrouble(const char* path, DWORD error) const;

  // Set at construction (or, for tests, before Start); read-only afterwards.
  Hooks InjectedCalls;
  // Set by Start, before the threads that make the calls exist.
  Callbacks Notify;

  // Guarded by QueueLock, which no file operation ever holds.
  base::Lock QueueLock;
  std::unique_ptr<Entry[]> Queue;  // kQueueEntries, made by Start
  std::unique_ptr<char[]> LargeLines[kQueueEntries];
  size_t Head;
  size_t Count;
  ULONGLONG AcceptedTotal;  // entries ever queued
  ULONGLONG DoneTotal;      // entries ever taken off, written or not
  ULONGLONG LastWriteTick;  // see Backlog; 0 before the first write
  ULONGLONG BusySinceTick;  // when the thread's current step began (the first opening, a run's wait
                            // for the append lock, a write); 0 between runs
  ULONGLONG WakeWaitersAt;  // DoneTotal at which WaitUntilWritten's waiters are woken
  DWORD Dropped;
  bool Accepting;           // from Start until Stop
  bool Stopped;             // Stop is over: the thread writes nothing more
  bool WriterRunning;        // the writer's thread has not ended
  bool ThreadIdle;          // the thread waits, or is about to: a new entry wakes it
  ULONGLONG LastReportTick; // the last tick given to WroteEntries
  bool Writing;             // the head entry is inside its write
  // The turn's slot: TurnWaiting while NextFile (null: no file) waits for the
  // writer's thread to take it up; HasFile tells whether the current file is
  // one. Retired holds what the writer gave back, for the turn to close.
  bool TurnWaiting;
  std::unique_ptr<HourFile> NextFile;
  bool HasFile;
  std::unique_ptr<HourFile> Retired;
  LARGE_INTEGER TurnWaitingSince;
  CONDITION_VARIABLE RoomMade;  // an entry was taken off the queue
  CONDITION_VARIABLE Written;   // DoneTotal reached WakeWaitersAt
  CONDITION_VARIABLE HandedOver;  // the writer took up a turn

  // The writer's thread's alone while it runs; after its end, the stop's
  // (whichever of the two comes last to QueueLock closes it, see Stop).
  std::unique_ptr<HourFile> CurrentFile;

  base::KernelHandle StopEvent;
  base::KernelHandle WorkEvent;  // auto-reset; set when an entry finds the thread idle
  // Set by the rotation thread once its first opening is over; never reset.
  base::KernelHandle FirstOpeningOver;
  base::KernelHandle ThreadHandles[2];
  base::KernelHandle LateThreads[3];  // threads that Stop left behind
  std::unique_ptr<HourFile> Closing;  // Stop's, then the closer thread's
  bool Started;
  // Written by the threads, read by any: each thread's id while it runs (0
  // otherwise), which Stop's check compares with its own, and the openings
  // done.
  std::atomic<DWORD> ThreadIds[2];
  std::atomic<LONG> Openings;
  std::atomic<LONG> Turns;
  std::atomic<LONGLONG> LastHandOverMicroseconds;

  // Both are the 32-bit values they were, and need no lock on any platform
  // we build for.
  static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG), "a counter is a 32-bit value");
  static_assert(std::atomic<LONG>::is_always_lock_free, "a counter is read and written without a lock");
  static_assert(std::atomic<DWORD>::is_always_lock_free, "a thread id is read and written without a lock");
};

// The process-wide writer.
LogWriter& TheLogWriter();
