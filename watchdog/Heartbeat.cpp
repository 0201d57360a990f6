#include "watchdog/Heartbeat.h"

#include <algorithm>
#include <tuple>

#include "log/LogWriter.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/WatchedService.h"

namespace {

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG SetQword(HKEY key, const char* name, ULONGLONG value) {
  return RegSetValueExA(key, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

ULONGLONG UtcSecondsSince1970() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / heartbeat::kFileTimeTicksPerSecond - heartbeat::kSecondsFrom1601To1970;
}

LONG SetSiblingDword(HKEY key, const char* sibling, const char* value, DWORD data) {
  char name[128];
  return heartbeat::SiblingValueName(sibling, value, name) ? SetDword(key, name, data) : ERROR_INVALID_PARAMETER;
}

LONG SetSiblingQword(HKEY key, const char* sibling, const char* value, ULONGLONG data) {
  char name[128];
  return heartbeat::SiblingValueName(sibling, value, name) ? SetQword(key, name, data) : ERROR_INVALID_PARAMETER;
}

// The service's heartbeat key, opened for setting values (the service key
// itself is never created).
bool OpenHeartbeatKey(const char* serviceName, base::KeyHandle* key) {
  base::String path;
  if (!path.Append(heartbeat::kServicesKey) || !path.Append("\\") || !path.Append(serviceName)) return false;
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_CREATE_SUB_KEY, &opened) != ERROR_SUCCESS) return false;
  const base::KeyHandle service(opened);
  HKEY heartbeat = nullptr;
  if (RegCreateKeyExA(service.get(), heartbeat::kSubkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY, nullptr, &heartbeat, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  key->reset(heartbeat);
  return true;
}

// The first start after a boot finds no volatile ThisBoot key: it makes one
// and marks the records that the key holds as of an earlier boot, whose
// ticks mean nothing now. Later starts in the same boot keep them as they
// are.
void MarkEarlierBootRecords(HKEY key) {
  HKEY thisBoot = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExA(key, heartbeat::kThisBootSubkey, 0, nullptr, REG_OPTION_VOLATILE, KEY_QUERY_VALUE, nullptr,
                      &thisBoot, &disposition) != ERROR_SUCCESS) {
    return;
  }
  const base::KeyHandle made(thisBoot);
  if (disposition != REG_CREATED_NEW_KEY) return;
  for (const WatchedService& sibling : WatchedServices) {
    char name[128];
    ULONGLONG tick = 0;
    DWORD size = sizeof tick;
    if (heartbeat::SiblingValueName(sibling.ServiceName, heartbeat::kLastRestartTick, name) &&
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&tick), &size) == ERROR_SUCCESS) {
      std::ignore = SetQword(key, name, heartbeat::kTickOfEarlierBoot);
    }
  }
}

}  // namespace

Heartbeat::~Heartbeat() { Stop(); }

bool Heartbeat::RunsAsTheService(const char* serviceName) {
  const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  const base::ServiceHandle service(OpenServiceA(manager.get(), serviceName, SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  return QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) &&
         status.dwProcessId == GetCurrentProcessId();
}


bool Heartbeat::Start(const char* serviceName) {
  Stop();
  const base::Lock::Guard hold(Guard);
  ServiceName = serviceName;
  Sweeps = 0;
  Started = true;
  {
    const base::Lock::Guard log(LogGuard);
    LogWriteReported = false;
  }
  LogWritesOn = true;
  if (!Open()) return false;
  MarkEarlierBootRecords(Key.get());
  // An earlier process's count of probed ports is not this one's.
  RegDeleteValueA(Key.get(), heartbeat::kLastSweepPortsProbed);
  return true;
}

bool Heartbeat::OpenKey() { return Key || OpenHeartbeatKey(ServiceName.c_str(), &Key); }

bool Heartbeat::Open() {
  if (Key) return true;
  if (!OpenKey()) return false;
  // Written whole on every opening, so that a key that was closed by a
  // failure and opened again never carries another process's id.
  const bool written = SetDword(Key.get(), heartbeat::kProcessId, GetCurrentProcessId()) == ERROR_SUCCESS &&
                       WriteTime() && WriteLogBacklog() &&
                       SetDword(Key.get(), heartbeat::kSweepCount, Sweeps) == ERROR_SUCCESS;
  if (!written) Key.reset();
  return written;
}

bool Heartbeat::WriteTime() {
  // The same moment in both values, the tick read last: the age a reader
  // computes from it is never too young.
  const ULONGLONG seconds = UtcSecondsSince1970();
  const ULONGLONG tick = GetTickCount64();
  return SetQword(Key.get(), heartbeat::kLastSweepTime, seconds) == ERROR_SUCCESS &&
         SetQword(Key.get(), heartbeat::kLastSweepTick, tick) == ERROR_SUCCESS;
}

void Heartbeat::SweepBegins() {
  const base::Lock::Guard hold(Guard);
  if (!Started) return;
  ++Sweeps;
  // A key that could not be opened (or whose write failed) is tried again
  // at every sweep; Open writes the whole heartbeat, this sweep's included.
  if (!Key) {
    std::ignore = Open();
    return;
  }
  // The process id again at every sweep: a value that someone changed or
  // deleted would otherwise read as another process's heartbeat until the
  // service restarts.
  if (SetDword(Key.get(), heartbeat::kProcessId, GetCurrentProcessId()) != ERROR_SUCCESS || !WriteTime() ||
      !WriteLogBacklog() || SetDword(Key.get(), heartbeat::kSweepCount, Sweeps) != ERROR_SUCCESS) {
    Key.reset();
  }
}

void Heartbeat::RestartEnded(const char* siblingName, const RestartRecord& record) {
  const base::Lock::Guard hold(Guard);
  // A key that a failed sweep closed is opened again here without the
  // sweep's values: the next sweep writes those.
  if (!Started || !OpenKey()) return;
  const ULONGLONG seconds = UtcSecondsSince1970();
  // Never the tick of the record before: a reader who read that one's tick
  // first must not take this one's for it.
  const ULONGLONG tick = LastRecordTick = std::max(GetTickCount64(), LastRecordTick + 1);
  // The tick's marker first and the tick last: a reader who finds the same
  // tick before and after the other four has read one whole record.
  const bool written =
      SetSiblingQword(Key.get(), siblingName, heartbeat::kLastRestartTick, heartbeat::kTickBeingWritten) ==
          ERROR_SUCCESS &&
      SetSiblingDword(Key.get(), siblingName, heartbeat::kLastRestartOutcome, record.Outcome) == ERROR_SUCCESS &&
      SetSiblingDword(Key.get(), siblingName, heartbeat::kLastStopError, record.StopError) == ERROR_SUCCESS &&
      SetSiblingDword(Key.get(), siblingName, heartbeat::kLastStartError, record.StartError) == ERROR_SUCCESS &&
      SetSiblingQword(Key.get(), siblingName, heartbeat::kLastRestartTime, seconds) == ERROR_SUCCESS &&
      SetSiblingQword(Key.get(), siblingName, heartbeat::kLastRestartTick, tick) == ERROR_SUCCESS;
  if (!written) Key.reset();
}

void Heartbeat::SweepProbed(DWORD ports) {
  const base::Lock::Guard hold(Guard);
  if (!Started || !Key) return;
  if (SetDword(Key.get(), heartbeat::kLastSweepPortsProbed, ports) != ERROR_SUCCESS) Key.reset();
}

void Heartbeat::Stop() {
  const base::Lock::Guard hold(Guard);
  Started = false;
  LogWritesOn = false;
  Key.reset();
}

// The log's part: values of their own, so that the sweep's stay as they are.

bool Heartbeat::WriteBacklogTo(HKEY key) {
  const LogWriter::Backlog backlog = TheLogWriter().ReadBacklog();
  return SetDword(key, heartbeat::kLogEntriesDropped, backlog.EntriesDropped) == ERROR_SUCCESS &&
         SetQword(key, heartbeat::kLogPendingSinceTick, backlog.PendingSinceTick) == ERROR_SUCCESS;
}

bool Heartbeat::OpenLogKey() { return LogKey || OpenHeartbeatKey(ServiceName.c_str(), &LogKey); }

bool Heartbeat::WriteLogBacklog() {
  const base::Lock::Guard log(LogGuard);
  if (!WriteBacklogTo(Key.get())) return false;
  // Until the writer has reported a write, "none yet": a value that an
  // earlier process left must not stand for this one's. Under LogGuard, so
  // the writer's first report cannot land between the check and the write.
  if (LogWriteReported) return true;
  return SetQword(Key.get(), heartbeat::kLogLastWriteTime, 0) == ERROR_SUCCESS &&
         SetQword(Key.get(), heartbeat::kLogLastWriteTick, 0) == ERROR_SUCCESS;
}

void Heartbeat::LogWritesFinished(ULONGLONG lastWriteTick) {
  if (!LogWritesOn) return;
  // The UTC time is read now, a moment after the write returned: seconds
  // are all a reader takes from it, and the tick is the writer's own.
  const ULONGLONG seconds = UtcSecondsSince1970();
  const base::Lock::Guard log(LogGuard);
  if (!OpenLogKey()) return;
  LogWriteReported = true;
  // The backlog after the write's report: while entries keep waiting behind
  // writes that return, the entry owed is never older than the last report,
  // and once the writer stops returning it ages from there.
  if (SetQword(LogKey.get(), heartbeat::kLogLastWriteTime, seconds) != ERROR_SUCCESS ||
      SetQword(LogKey.get(), heartbeat::kLogLastWriteTick, lastWriteTick) != ERROR_SUCCESS ||
      !WriteBacklogTo(LogKey.get())) {
    LogKey.reset();  // opened again at the next report
  }
}

void Heartbeat::LogEntryOwed() {
  if (!LogWritesOn) return;
  const base::Lock::Guard log(LogGuard);
  if (!OpenLogKey() || !WriteBacklogTo(LogKey.get())) LogKey.reset();
}

void Heartbeat::LogEnded() {
  if (!LogWritesOn) return;
  const base::Lock::Guard log(LogGuard);
  if (!OpenLogKey() || !WriteBacklogTo(LogKey.get())) LogKey.reset();
}
