/*
 * Reads the values a watchdog service publishes under its registry key and judges whether they are
 * whole and fresh. HeartbeatReader::Read collects the values first, takes ReaderTick after them,
 * and only then marks old restart records, discards implausible log values and calls Judge, since
 * these steps compare ticks with ReaderTick. A sweep value that is absent or malformed just leaves
 * its Has flag false, while a malformed log value is also listed by name. A key that cannot be
 * opened still yields facts, with KeyError set and a state.
 */
#include "status/HeartbeatReader.h"

#include <string>

#include "base/String.h"
#include "base/UniqueHandle.h"
#include "status/TimeText.h"
#include "watchdog/HeartbeatKey.h"

namespace {

// Absent also covers a query that failed for another reason, such as refused access; Malformed
// means that a value is there.
enum class ValueRead { Absent, Read, Malformed };

// The value names are ASCII (watchdog/HeartbeatKey.h), so the narrow call
// reads them as they are written. A value of another type or size, or one
// too large to read, is there but malformed.
ValueRead ReadValueAs(HKEY key, const char* name, DWORD wantedType, void* data, DWORD size) {
  DWORD type = 0, got = size;
  const LONG result = RegQueryValueExA(key, name, nullptr, &type, static_cast<BYTE*>(data), &got);
  if (result == ERROR_FILE_NOT_FOUND) return ValueRead::Absent;
  // got went in as the buffer's size and comes back as the value's. A REG_DWORD where a REG_QWORD
  // is wanted succeeds with got at 4 instead of 8 and is Malformed. The buffer may have been
  // written by then, so callers must go by the result, not by the data.
  if (result == ERROR_SUCCESS && type == wantedType && got == size) return ValueRead::Read;
  return result == ERROR_SUCCESS || result == ERROR_MORE_DATA ? ValueRead::Malformed : ValueRead::Absent;
}

bool ReadValue(HKEY key, const char* name, DWORD wantedType, void* data, DWORD size) {
  return ReadValueAs(key, name, wantedType, data, size) == ValueRead::Read;
}

bool ReadSiblingValue(HKEY key, const char* sibling, const char* value, DWORD wantedType, void* data, DWORD size) {
  char name[128];
  return heartbeat::SiblingValueName(sibling, value, name) && ReadValue(key, name, wantedType, data, size);
}

// The tick, the other four, the tick again: the same tick twice, and no
// marker, is one whole record (the writer marks the tick first and writes it
// last). Read again while it changes, a bounded number of times.
RestartRecordFacts ReadRecord(HKEY key, const char* sibling) {
  for (int attempt = 0; attempt < HeartbeatReader::kRecordReadAttempts; ++attempt) {
    RestartRecordFacts record;
    ULONGLONG tickAfter = 0;
    // Without a readable tick there is no record to wait for, so this returns at once; only a
    // record caught in the middle of a change gets another attempt.
    if (!ReadSiblingValue(key, sibling, heartbeat::kLastRestartTick, REG_QWORD, &record.Tick, sizeof record.Tick)) {
      return RestartRecordFacts();
    }
    // The && chain fixes the order of the reads: the second tick must come after the four values
    // it vouches for, or a write between them would go unnoticed.
    record.Present =
        ReadSiblingValue(key, sibling, heartbeat::kLastRestartOutcome, REG_DWORD, &record.Outcome,
                         sizeof record.Outcome) &&
        ReadSiblingValue(key, sibling, heartbeat::kLastStopError, REG_DWORD, &record.StopError,
                         sizeof record.StopError) &&
        ReadSiblingValue(key, sibling, heartbeat::kLastStartError, REG_DWORD, &record.StartError,
                         sizeof record.StartError) &&
        ReadSiblingValue(key, sibling, heartbeat::kLastRestartTime, REG_QWORD, &record.Time, sizeof record.Time) &&
        ReadSiblingValue(key, sibling, heartbeat::kLastRestartTick, REG_QWORD, &tickAfter, sizeof tickAfter);
    if (!record.Present) return RestartRecordFacts();
    // If the first read gives 5000 and the second the marker, the ticks differ; if both give the
    // marker, they agree but the second test fails. Either way the values may be mixed and are
    // read again.
    if (record.Tick == tickAfter && record.Tick != heartbeat::kTickBeingWritten) return record;
    Sleep(1);
  }
  // Still changing after the last attempt: reported as no record rather than as a mixed one.
  return RestartRecordFacts();
}

// A log value: read when it is there as written; named in *malformed when it
// is there but not as the watchdog writes it.
template <typename T>
bool ReadLogValue(HKEY key, const char* name, DWORD type, T* value, std::wstring* malformed) {
  const ValueRead read = ReadValueAs(key, name, type, value, sizeof *value);
  if (read == ValueRead::Malformed) *malformed += (malformed->empty() ? L"" : L", ") + base::WidenAscii(name);
  return read == ValueRead::Read;
}

// Values that read but cannot be of this boot's running watchdog: a tick
// above the reader's, a time past the year 9999.
void JudgeLogValues(HeartbeatFacts* facts) {
  std::wstring shown;
  // Clearing the flag makes LogPendingSeconds treat the value as not there. A last-write tick that
  // is too high would otherwise look like a write after the pending entry and hide it.
  auto malformed = [&](bool* has, const char* name) {
    *has = false;
    facts->MalformedLogValues += (facts->MalformedLogValues.empty() ? L"" : L", ") + base::WidenAscii(name);
  };
  if (facts->HasLogPendingSinceTick && !TickFromThisBoot(facts->LogPendingSinceTick, facts->ReaderTick)) {
    malformed(&facts->HasLogPendingSinceTick, heartbeat::kLogPendingSinceTick);
  }
  if (facts->HasLogLastWriteTick && !TickFromThisBoot(facts->LogLastWriteTick, facts->ReaderTick)) {
    malformed(&facts->HasLogLastWriteTick, heartbeat::kLogLastWriteTick);
  }
  if (facts->HasLogLastWriteTime && facts->LogLastWriteTime != 0 && !IsoFromUnixSeconds(facts->LogLastWriteTime, &shown)) {
    malformed(&facts->HasLogLastWriteTime, heartbeat::kLogLastWriteTime);
  }
}

}  // namespace

// Gives -1 when no entry is known to be waiting. With a pending tick of 10000, a last write at
// 8000 and a reader tick of 73500, the result is 63500 / 1000 = 63; a last write at 10000 or later
// gives -1.
long long HeartbeatFacts::LogPendingSeconds() const {
  if (!HasLogPendingSinceTick || LogPendingSinceTick == 0) return -1;
  // A write finished after the entry was accepted: the writer moves.
  if (HasLogLastWriteTick && LogLastWriteTick >= LogPendingSinceTick) return -1;
  // Keeps the unsigned subtraction below from wrapping to a huge age when the tick is above the
  // reader's.
  if (!TickFromThisBoot(LogPendingSinceTick, ReaderTick)) return -1;
  return static_cast<long long>((ReaderTick - LogPendingSinceTick) / 1000);
}

HeartbeatFacts HeartbeatReader::Read(const wchar_t* serviceName, bool serviceRunning, DWORD serviceProcessId,
                                     ULONGLONG staleAfterSeconds) {
  HeartbeatFacts facts;
  facts.StaleAfterSeconds = staleAfterSeconds;
  const std::wstring path = base::WidenAscii(heartbeat::kServicesKey) + L"\\" + serviceName + L"\\" +
                            base::WidenAscii(heartbeat::kSubkey);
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
    std::wstring& malformed = facts.MalformedLogValues;
    facts.HasLogEntriesDropped = ReadLogValue(key.get(), heartbeat::kLogEntriesDropped, REG_DWORD,
                                              &facts.LogEntriesDropped, &malformed);
    facts.HasLogLastWriteTime =
        ReadLogValue(key.get(), heartbeat::kLogLastWriteTime, REG_QWORD, &facts.LogLastWriteTime, &malformed);
    facts.HasLogLastWriteTick =
        ReadLogValue(key.get(), heartbeat::kLogLastWriteTick, REG_QWORD, &facts.LogLastWriteTick, &malformed);
    facts.HasLogPendingSinceTick =
        ReadLogValue(key.get(), heartbeat::kLogPendingSinceTick, REG_QWORD, &facts.LogPendingSinceTick, &malformed);
    facts.HasPortsProbed = ReadValue(key.get(), heartbeat::kLastSweepPortsProbed, REG_DWORD, &facts.PortsProbed,
                                     sizeof facts.PortsProbed);
    // Only the subkey's existence counts, so it is closed at once. Without it, every record that
    // is present is marked as from an earlier boot, whatever its tick.
    HKEY thisBoot = nullptr;
    if (RegOpenKeyExA(key.get(), heartbeat::kThisBootSubkey, 0, KEY_QUERY_VALUE, &thisBoot) == ERROR_SUCCESS) {
      facts.ThisBootMarked = true;
      RegCloseKey(thisBoot);
    }
    for (int i = 0; i < WatchedServiceCount; ++i) {
      facts.Restarts[i] = ReadRecord(key.get(), WatchedServices[i].ServiceName);
    }
  }
  // Taken after the values, so that a tick written between the two readings
  // is not mistaken for one of an earlier boot.
  facts.ReaderTick = GetTickCount64();
  // A tick of 900000 against a ReaderTick of 120000 must be from an earlier boot. A lower tick
  // proves nothing by itself, hence the tests of the subkey and the special tick.
  for (RestartRecordFacts& record : facts.Restarts) {
    record.EarlierBoot = record.Present && (!facts.ThisBootMarked || record.Tick == heartbeat::kTickOfEarlierBoot ||
                                            !TickFromThisBoot(record.Tick, facts.ReaderTick));
  }
  JudgeLogValues(&facts);
  facts.State = Judge(facts, serviceRunning, serviceProcessId);
  return facts;
}

// The first reason that applies wins, so the order matters: values must be there before they are
// compared, and the age is looked at only for a tick of this boot from the expected process.
HeartbeatState HeartbeatReader::Judge(const HeartbeatFacts& facts, bool serviceRunning, DWORD serviceProcessId) {
  if (!serviceRunning) return HeartbeatState::NotChecked;
  if (!facts.KeyFound || !facts.Complete()) return HeartbeatState::Missing;
  std::wstring shown;
  if (!IsoFromUnixSeconds(facts.LastSweepTime, &shown)) return HeartbeatState::Malformed;
  if (facts.ProcessId != serviceProcessId) return HeartbeatState::OtherProcess;
  if (!TickFromThisBoot(facts.LastSweepTick, facts.ReaderTick)) return HeartbeatState::EarlierBoot;
  // The limit itself is still in time: with StaleAfterSeconds at 90, an age of 90 is Current and
  // 91 is Stale.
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
  // Reached only by a value outside the cases above; with no default label, compilers can warn
  // when a new state lacks its name.
  return L"missing";
}
