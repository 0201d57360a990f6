#include "watchdog/LogHealth.h"

#include "log/LogWriter.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/HeartbeatValues.h"

using heartbeat::SetDword;
using heartbeat::SetQword;

void LogHealth::Start(const char* serviceName) {
  const base::Lock::Guard hold(Guard);
  ServiceName = serviceName;
  WriteReported = false;
  On = true;
  if (!OpenKey() || !WriteBacklog() || !WriteNoWriteYet()) Key.reset();
}

void LogHealth::Publish() {
  if (!On) return;
  const base::Lock::Guard hold(Guard);
  if (!OpenKey() || !WriteBacklog() || (!WriteReported && !WriteNoWriteYet())) Key.reset();
}

void LogHealth::WritesFinished(ULONGLONG lastWriteTick) {
  if (!On) return;
  // The UTC time is read now, a moment after the write returned: seconds
  // are all a reader takes from it, and the tick is the writer's own.
  const ULONGLONG seconds = heartbeat::UtcSecondsSince1970();
  const base::Lock::Guard hold(Guard);
  if (!OpenKey()) return;
  WriteReported = true;
  if (SetQword(Key.get(), heartbeat::kLogLastWriteTime, seconds) != ERROR_SUCCESS ||
      SetQword(Key.get(), heartbeat::kLogLastWriteTick, lastWriteTick) != ERROR_SUCCESS || !WriteBacklog()) {
    Key.reset();  // opened again at the next report
  }
}

void LogHealth::EntryOwed() {
  if (!On) return;
  const base::Lock::Guard hold(Guard);
  if (!OpenKey() || !WriteBacklog()) Key.reset();
}

void LogHealth::Ended() { EntryOwed(); }

void LogHealth::Stop() { On = false; }

bool LogHealth::OpenKey() { return Key || heartbeat::OpenKeyForWriting(ServiceName.c_str(), &Key); }

bool LogHealth::WriteBacklog() {
  const LogWriter::Backlog backlog = Writer.ReadBacklog();
  return SetDword(Key.get(), heartbeat::kLogEntriesDropped, backlog.EntriesDropped) == ERROR_SUCCESS &&
         SetQword(Key.get(), heartbeat::kLogPendingSinceTick, backlog.PendingSinceTick) == ERROR_SUCCESS;
}

bool LogHealth::WriteNoWriteYet() {
  return SetQword(Key.get(), heartbeat::kLogLastWriteTime, 0) == ERROR_SUCCESS &&
         SetQword(Key.get(), heartbeat::kLogLastWriteTick, 0) == ERROR_SUCCESS;
}
