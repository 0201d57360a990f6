/*
 * Turns the registry values below a service's key into one HeartbeatFacts and sorts that into a
 * state. Read fills the fields, each with a flag for whether its value was usable, adds its own
 * tick count and passes the result to Judge, which works from its arguments alone. The log values
 * and restart records are gathered on the way but have no part in the state.
 */
#include "status/HeartbeatReader.h"

#include <string>

#include "base/UniqueHandle.h"
#include "status/TimeText.h"
#include "watchdog/HeartbeatKey.h"

namespace {

// The value names are ASCII (watchdog/HeartbeatKey.h), so the narrow call
// reads them as they are written.
bool ReadValue(HKEY key, const char* name, DWORD wantedType, void* data, DWORD size) {
  // On return, got holds the size of the stored value, so a REG_QWORD of only 4 bytes is refused
  // although the call succeeds. The target may have been written even when the result is false:
  // callers must go by the flag, not the field.
  DWORD type = 0, got = size;
  return RegQueryValueExA(key, name, nullptr, &type, static_cast<BYTE*>(data), &got) == ERROR_SUCCESS &&
         type == wantedType && got == size;
}

// A name that SiblingValueName cannot build counts as a value that is not there.
bool ReadSiblingValue(HKEY key, const char* sibling, const char* value, DWORD wantedType, void* data, DWORD size) {
  char name[128];
  return heartbeat::SiblingValueName(sibling, value, name) && ReadValue(key, name, wantedType, data, size);
}

// The chain stops at the first value that fails, so a record that is not Present may be half
// filled: without the start error, Outcome and StopError are set while Time and Tick stay 0. Use
// the fields only when Present is true.
RestartRecordFacts ReadRecord(HKEY key, const char* sibling) {
  RestartRecordFacts record;
  record.Present =
      ReadSiblingValue(key, sibling, heartbeat::kLastRestartOutcome, REG_DWORD, &record.Outcome, sizeof record.Outcome) &&
      ReadSiblingValue(key, sibling, heartbeat::kLastStopError, REG_DWORD, &record.StopError, sizeof record.StopError) &&
      ReadSiblingValue(key, sibling, heartbeat::kLastStartError, REG_DWORD, &record.StartError,
                       sizeof record.StartError) &&
      ReadSiblingValue(key, sibling, heartbeat::kLastRestartTime, REG_QWORD, &record.Time, sizeof record.Time) &&
      ReadSiblingValue(key, sibling, heartbeat::kLastRestartTick, REG_QWORD, &record.Tick, sizeof record.Tick);
  return record;
}

}  // namespace

long long HeartbeatFacts::LogPendingSeconds() const {
  if (!HasLogPendingSinceTick || LogPendingSinceTick == 0) return -1;
  // A write finished after the entry was accepted: the writer moves.
  if (HasLogLastWriteTick && LogLastWriteTick >= LogPendingSinceTick) return -1;
  // Must come before the subtraction, which is unsigned and would wrap to a huge wait for a tick
  // above the reader's.
  if (!TickFromThisBoot(LogPendingSinceTick, ReaderTick)) return -1;
  // Whole seconds, rounded down: pending since 50,000 and read at 81,500 gives 31.
  return static_cast<long long>((ReaderTick - LogPendingSinceTick) / 1000);
}

// A key that cannot be opened is no separate failure for the caller: KeyError keeps the reason,
// every Has flag stays false, and the facts are still judged.
HeartbeatFacts HeartbeatReader::Read(const wchar_t* serviceName, bool serviceRunning, DWORD serviceProcessId,
                                     ULONGLONG staleAfterSeconds) {
  HeartbeatFacts facts;
  facts.StaleAfterSeconds = staleAfterSeconds;
  const std::wstring path = heartbeat::Wide(heartbeat::kServicesKey) + L"\\" + serviceName + L"\\" +
                            heartbeat::Wide(heartbeat::kSubkey);
  HKEY opened = nullptr;
  facts.KeyError = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &opened);
  const base::KeyHandle key(facts.KeyError == ERROR_SUCCESS ? opened : nullptr);
  if (key) {
    facts.KeyFound = true;
    // The values are read one by one, not as a snapshot, so a writer at work meanwhile can leave
    // old and new ones side by side.
    facts.HasProcessId = ReadValue(key.get(), heartbeat::kProcessId, REG_DWORD, &facts.ProcessId, sizeof facts.ProcessId);
    facts.HasSweepCount = ReadValue(key.get(), heartbeat::kSweepCount, REG_DWORD, &facts.SweepCount, sizeof facts.SweepCount);
    facts.HasSweepTime =
        ReadValue(key.get(), heartbeat::kLastSweepTime, REG_QWORD, &facts.LastSweepTime, sizeof facts.LastSweepTime);
    facts.HasSweepTick =
        ReadValue(key.get(), heartbeat::kLastSweepTick, REG_QWORD, &facts.LastSweepTick, sizeof facts.LastSweepTick);
    facts.HasLogEntriesDropped = ReadValue(key.get(), heartbeat::kLogEntriesDropped, REG_DWORD,
                                           &facts.LogEntriesDropped, sizeof facts.LogEntriesDropped);
    facts.HasLogLastWriteTime = ReadValue(key.get(), heartbeat::kLogLastWriteTime, REG_QWORD, &facts.LogLastWriteTime,
                                          sizeof facts.LogLastWriteTime);
    facts.HasLogLastWriteTick = ReadValue(key.get(), heartbeat::kLogLastWriteTick, REG_QWORD, &facts.LogLastWriteTick,
                                          sizeof facts.LogLastWriteTick);
    facts.HasLogPendingSinceTick = ReadValue(key.get(), heartbeat::kLogPendingSinceTick, REG_QWORD,
                                             &facts.LogPendingSinceTick, sizeof facts.LogPendingSinceTick);
    for (int i = 0; i < WatchedServiceCount; ++i) {
      // Restarts[i] belongs to WatchedServices[i]; the record itself carries no name, so the index
      // is the only link.
      facts.Restarts[i] = ReadRecord(key.get(), WatchedServices[i].ServiceName);
    }
  }
  // Taken after the values, so that a tick written between the two readings
  // is not mistaken for one of an earlier boot.
  facts.ReaderTick = GetTickCount64();
  facts.State = Judge(facts, serviceRunning, serviceProcessId);
  return facts;
}

// The first test that matches decides, so the order matters: completeness comes before any value
// is used, since an absent one would be judged as 0, and the boot test comes before the age, whose
// unsigned subtraction needs a tick no higher than the reader's.
HeartbeatState HeartbeatReader::Judge(const HeartbeatFacts& facts, bool serviceRunning, DWORD serviceProcessId) {
  if (!serviceRunning) return HeartbeatState::NotChecked;
  if (!facts.KeyFound || !facts.Complete()) return HeartbeatState::Missing;
  std::wstring shown;
  // Only the success of the conversion counts here; the text is dropped.
  if (!IsoFromUnixSeconds(facts.LastSweepTime, &shown)) return HeartbeatState::Malformed;
  if (facts.ProcessId != serviceProcessId) return HeartbeatState::OtherProcess;
  if (!TickFromThisBoot(facts.LastSweepTick, facts.ReaderTick)) return HeartbeatState::EarlierBoot;
  // The age is in whole seconds and must exceed the limit: with 120, an age of 120,999 ms is still
  // Current and 121,000 ms is Stale.
  return facts.AgeSeconds() > facts.StaleAfterSeconds ? HeartbeatState::Stale : HeartbeatState::Current;
}

const wchar_t* HeartbeatStateName(HeartbeatState state) {
  switch (state) {
    case HeartbeatState::NotChecked: return L"notChecked";
    case HeartbeatState::Current: return L"current";
    case HeartbeatState::Stale: return L"stale";
    case HeartbeatState::Missing: return L"missing";
    case HeartbeatState::Malformed: return L"malformed";
    case HeartbeatState::OtherProcess: return L"otherProcess";
    case HeartbeatState::EarlierBoot: return L"earlierBoot";
  }
  // Reached only by a value outside the enumeration.
  return L"missing";
}
