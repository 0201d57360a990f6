#pragma once
// Reads the heartbeat that the running watchdog keeps in the registry, below
// its own service key, HKLM\SYSTEM\CurrentControlSet\Services\<service>
// subkey "Heartbeat", with the values "ProcessId" (REG_DWORD), "SweepCount" (REG_DWORD),
// "LastSweepTime" (REG_QWORD, UTC seconds since 1970) and "LastSweepTick"
// (REG_QWORD, GetTickCount64 of that moment). Any user may read the key;
// only SYSTEM and administrators may write it. Read-only.
//
// The heartbeat is judged only for a RUNNING service: it is the running
// watchdog's when its ProcessId is the service's process; it is current when
// its tick is no more than StaleAfterSeconds old. A tick above this
// process's own tick count was taken before the machine last started.

#include <windows.h>

enum class HeartbeatState {
  NotChecked,    // the service is not running: nothing is expected
  Current,
  Stale,         // older than StaleAfterSeconds
  Missing,       // no key, or a value missing or of another type
  OtherProcess,  // written by a process that is not the running service's
  EarlierBoot,   // its tick is from before the machine last started
};

struct HeartbeatFacts {
  bool KeyFound = false;
  LONG KeyError = ERROR_SUCCESS;  // why the key could not be opened
  bool HasProcessId = false, HasSweepCount = false, HasSweepTime = false, HasSweepTick = false;
  DWORD ProcessId = 0;
  DWORD SweepCount = 0;
  ULONGLONG LastSweepTime = 0;  // UTC seconds since 1970-01-01
  ULONGLONG LastSweepTick = 0;  // milliseconds, GetTickCount64
  ULONGLONG ReaderTick = 0;     // this process's GetTickCount64 when read
  ULONGLONG StaleAfterSeconds = 120;
  bool StaleFromEnvironment = false;  // the tests' shorter threshold is in force
  HeartbeatState State = HeartbeatState::NotChecked;

  bool Complete() const { return HasProcessId && HasSweepCount && HasSweepTime && HasSweepTick; }
  // Seconds since the last sweep began; meaningful when the tick is from
  // this boot (not above ReaderTick).
  ULONGLONG AgeSeconds() const { return (ReaderTick - LastSweepTick) / 1000; }
};

class HeartbeatReader {
 public:
  static constexpr ULONGLONG kStaleAfterSeconds = 120;
  // For tests only: a positive decimal integer here replaces the two
  // minutes; anything else is ignored.
  static constexpr wchar_t kStaleSecondsVariable[] = L"HALMO_STATUS_SWEEP_STALE_SECONDS";

  // Reads the values and judges them against the service as the Service
  // Control Manager reports it.
  static HeartbeatFacts Read(const wchar_t* serviceName, bool serviceRunning, DWORD serviceProcessId);
  static HeartbeatState Judge(const HeartbeatFacts& facts, bool serviceRunning, DWORD serviceProcessId);
  // The threshold in force: the variable's when valid, otherwise two minutes.
  static ULONGLONG StaleAfterSeconds(bool* fromEnvironment);
};

// "current", "stale", ... for the JSON output.
const wchar_t* HeartbeatStateName(HeartbeatState state);
