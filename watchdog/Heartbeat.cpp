#include "watchdog/Heartbeat.h"

#include <algorithm>
#include <tuple>

#include "watchdog/HeartbeatKey.h"
#include "watchdog/HeartbeatValues.h"
#include "watchdog/WatchedService.h"

namespace {

using heartbeat::SetDword;
using heartbeat::SetQword;
using heartbeat::UtcSecondsSince1970;

LONG SetSiblingDword(HKEY key, const char* sibling, const char* value, DWORD data) {
  char name[128];
  return heartbeat::SiblingValueName(sibling, value, name) ? SetDword(key, name, data) : ERROR_INVALID_PARAMETER;
}

LONG SetSiblingQword(HKEY key, const char* sibling, const char* value, ULONGLONG data) {
  char name[128];
  return heartbeat::SiblingValueName(sibling, value, name) ? SetQword(key, name, data) : ERROR_INVALID_PARAMETER;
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
  if (!Open()) return false;
  MarkEarlierBootRecords(Key.get());
  // An earlier process's count of probed ports is not this one's.
  RegDeleteValueA(Key.get(), heartbeat::kLastSweepPortsProbed);
  return true;
}

bool Heartbeat::OpenKey() { return Key || heartbeat::OpenKeyForWriting(ServiceName.c_str(), &Key); }

bool Heartbeat::Open() {
  if (Key) return true;
  if (!OpenKey()) return false;
  // Written whole on every opening, so that a key that was closed by a
  // failure and opened again never carries another process's id.
  const bool written = SetDword(Key.get(), heartbeat::kProcessId, GetCurrentProcessId()) == ERROR_SUCCESS &&
                       WriteTime() && SetDword(Key.get(), heartbeat::kSweepCount, Sweeps) == ERROR_SUCCESS;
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
      SetDword(Key.get(), heartbeat::kSweepCount, Sweeps) != ERROR_SUCCESS) {
    Key.reset();
  }
}

void Heartbeat::RestartEnded(const char* siblingName, const RestartRecord& record) {
  const base::Lock::Guard hold(Guard);
  // A key that a failed sweep closed is opened again here without the
  // sweep's values: the next sweep writes those.
  if (!Started || !OpenKey()) return;
  const ULONGLONG seconds = UtcSecondsSince1970();
  // Never the tick of the record before (a reader who read that one's tick
  // first must not take this one's for it), and never a tick ahead of the
  // clock (a reader takes a tick beyond its own for one of an earlier boot).
  // Two records within one tick of the clock (15.6 ms on Windows) are rare,
  // restarts take seconds: the second waits for the clock's next tick.
  ULONGLONG tick = GetTickCount64();
  while (tick <= LastRecordTick) {
    Sleep(1);
    tick = GetTickCount64();
  }
  LastRecordTick = tick;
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
  Key.reset();
}
