#pragma once
// The log writer's record of its own health, beside the heartbeat's values
// in the heartbeat's key (watchdog/HeartbeatKey.h): the writer's backlog
// (LogEntriesDropped, LogPendingSinceTick) and its last write that returned
// (LogLastWriteTime, LogLastWriteTick). The application object owns it and
// gives it the writer it speaks of; it is written only as the installed
// service, as the heartbeat is.
//
// Threads: Start, Ended and Stop on the owner's thread. WritesFinished on
// the writer's thread after it finished writes (LogWriter::Callbacks'
// WroteEntries). EntryOwed on a logging thread whose entry found the queue
// empty (EntryOwed): a writer's thread stuck in a write shows to the status
// command from that moment, not from the next sweep. Publish on the schedule
// thread at each sweep, for the entries dropped, which no call tells.
//
// One lock covers every write of these values, so that a reading of the
// backlog is never overwritten by an older one and the first write report is
// never covered by "none yet"; under it only registry calls run and the
// writer's queue lock is taken (ReadBacklog). The key handle is this
// record's own, and Stop never closes it: a writer's thread that a stop left
// behind finds it still open, and writes nothing once Stop has run.

#include <windows.h>

#include <atomic>

#include "base/Lock.h"
#include "base/String.h"
#include "base/UniqueHandle.h"

class LogWriter;

class LogHealth {
 public:
  explicit LogHealth(LogWriter& writer) : Writer(writer) {}

  LogHealth(const LogHealth&) = delete;
  LogHealth& operator=(const LogHealth&) = delete;

  // Writes the backlog and "no write yet" (0 for the last write's time and
  // tick: a value that an earlier process left must not stand for this
  // one's). One that cannot be written is tried again by the next call.
  void Start(const char* serviceName);
  // The backlog as it stands, and "no write yet" until the writer's first
  // report.
  void Publish();
  // The last write's time and tick, then the backlog after it: while entries
  // keep waiting behind writes that return, the entry owed is never older
  // than the last report, and once the writer stops returning it ages from
  // there.
  void WritesFinished(ULONGLONG lastWriteTick);
  // The backlog, now that an entry is owed.
  void EntryOwed();
  // After the writer's stop: the backlog a last time, with what the stop
  // lost, before the process ends.
  void Ended();
  // Nothing is written any more.
  void Stop();

 private:
  bool OpenKey();          // Guard held
  bool WriteBacklog();     // Guard held
  bool WriteNoWriteYet();  // Guard held

  LogWriter& Writer;
  std::atomic<bool> On{false};
  base::Lock Guard;
  base::String ServiceName;    // Guard
  bool WriteReported = false;  // Guard
  base::KeyHandle Key;         // Guard
};
