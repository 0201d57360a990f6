#include "status/HeartbeatReader.h"

#include <string>

#include "base/UniqueHandle.h"
#include "watchdog/HeartbeatKey.h"

namespace {

// The value names are ASCII (watchdog/HeartbeatKey.h), so the narrow call
// reads them as they are written.
bool ReadValue(HKEY key, const char* name, DWORD wantedType, void* data, DWORD size) {
  DWORD type = 0, got = size;
  return RegQueryValueExA(key, name, nullptr, &type, static_cast<BYTE*>(data), &got) == ERROR_SUCCESS &&
         type == wantedType && got == size;
}

}  // namespace

ULONGLONG HeartbeatReader::StaleAfterSeconds(bool* fromEnvironment) {
  *fromEnvironment = false;
  wchar_t text[32];
  const DWORD length = GetEnvironmentVariableW(kStaleSecondsVariable, text, 32);
  if (length == 0 || length >= 10) return kStaleAfterSeconds;
  ULONGLONG value = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return kStaleAfterSeconds;
    value = value * 10 + static_cast<ULONGLONG>(text[i] - L'0');
  }
  if (value == 0) return kStaleAfterSeconds;
  *fromEnvironment = true;
  return value;
}

HeartbeatFacts HeartbeatReader::Read(const wchar_t* serviceName, bool serviceRunning, DWORD serviceProcessId) {
  HeartbeatFacts facts;
  facts.StaleAfterSeconds = StaleAfterSeconds(&facts.StaleFromEnvironment);
  const std::wstring path = heartbeat::Wide(heartbeat::kServicesKey) + L"\\" + serviceName + L"\\" +
                            heartbeat::Wide(heartbeat::kSubkey);
  HKEY opened = nullptr;
  facts.KeyError = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &opened);
  const base::KeyHandle key(facts.KeyError == ERROR_SUCCESS ? opened : nullptr);
  if (key) {
    facts.KeyFound = true;
    facts.HasProcessId = ReadValue(key.get(), heartbeat::kProcessId, REG_DWORD, &facts.ProcessId, sizeof facts.ProcessId);
    facts.HasSweepCount = ReadValue(key.get(), heartbeat::kSweepCount, REG_DWORD, &facts.SweepCount, sizeof facts.SweepCount);
    facts.HasSweepTime =
        ReadValue(key.get(), heartbeat::kLastSweepTime, REG_QWORD, &facts.LastSweepTime, sizeof facts.LastSweepTime);
    facts.HasSweepTick =
        ReadValue(key.get(), heartbeat::kLastSweepTick, REG_QWORD, &facts.LastSweepTick, sizeof facts.LastSweepTick);
  }
  // Taken after the values, so that a tick written between the two readings
  // is not mistaken for one of an earlier boot.
  facts.ReaderTick = GetTickCount64();
  facts.State = Judge(facts, serviceRunning, serviceProcessId);
  return facts;
}

HeartbeatState HeartbeatReader::Judge(const HeartbeatFacts& facts, bool serviceRunning, DWORD serviceProcessId) {
  if (!serviceRunning) return HeartbeatState::NotChecked;
  if (!facts.KeyFound || !facts.Complete()) return HeartbeatState::Missing;
  if (facts.ProcessId != serviceProcessId) return HeartbeatState::OtherProcess;
  if (facts.LastSweepTick > facts.ReaderTick) return HeartbeatState::EarlierBoot;
  return facts.AgeSeconds() > facts.StaleAfterSeconds ? HeartbeatState::Stale : HeartbeatState::Current;
}

const wchar_t* HeartbeatStateName(HeartbeatState state) {
  switch (state) {
    case HeartbeatState::NotChecked: return L"notChecked";
    case HeartbeatState::Current: return L"current";
    case HeartbeatState::Stale: return L"stale";
    case HeartbeatState::Missing: return L"missing";
    case HeartbeatState::OtherProcess: return L"otherProcess";
    case HeartbeatState::EarlierBoot: return L"earlierBoot";
  }
  return L"missing";
}
