#pragma once
// Reads the heartbeat that the running watchdog keeps in the registry, below
// its own service key (watchdog/HeartbeatKey.h names the key and every
// value): the process that writes it, its sweeps, the log's health and each
// sibling's last restart. Any user may read the key; only SYSTEM and
// administrators may write it. Read-only.
//
// The heartbeat is judged only for a RUNNING service: it is the running
// watchdog's when its ProcessId is the service's process; it is current when
// its tick is no more than StaleAfterSeconds old. A tick above this
// process's own tick count was taken before the machine last started. The
// log's values and the restart records are each optional: an older watchdog
// writes none, and what is absent is "not reported", never a finding.

#include <windows.h>

#include <string>

#include "watchdog/WatchedService.h"

enum class HeartbeatState {
  NotChecked,    // the service is not running: nothing is expected
  Current,
  Stale,         // older than StaleAfterSeconds
  Missing,       // no key, or a value missing or of another type
  Malformed,     // a value that cannot be what the watchdog writes (a time past the year 9999)
  OtherProcess,  // written by a process that is not the running service's
  EarlierBoot,   // its tick is from before the machine last started
};

// A tick of GetTickCount64 read back on this machine is from this boot when
// it is not above the reader's own: the one test for it.
inline bool TickFromThisBoot(ULONGLONG tick, ULONGLONG readerTick) { return tick <= readerTick; }

// One sibling's last restart as the watchdog recorded it.
struct RestartRecordFacts {
  bool Present = false;  // all five values there, each of its type, read whole
  // Of an earlier boot: marked so by the watchdog's first start after the
  // boot, its tick above the reader's, or no watchdog has started since the
  // machine did. Its age comes from its time.
  bool EarlierBoot = false;
  DWORD Outcome = 0;     // heartbeat::RestartOutcome
  DWORD StopError = 0;
  DWORD StartError = 0;
  ULONGLONG Time = 0;    // UTC seconds since 1970 when it ended
  ULONGLONG Tick = 0;
};

struct HeartbeatFacts {
  bool KeyFound = false;
  LONG KeyError = ERROR_SUCCESS;  // why the key could not be opened
  bool HasProcessId = false, HasSweepCount = false, HasSweepTime = false, HasSweepTick = false;
  DWORD ProcessId = 0;
  DWORD SweepCount = 0;
  ULONGLONG LastSweepTime = 0;  // UTC seconds since 1970-01-01
  ULONGLONG LastSweepTick = 0;  // milliseconds, GetTickCount64
  // The log writer's health; each Has* false when not reported.
  bool HasLogEntriesDropped = false;
  DWORD LogEntriesDropped = 0;
  bool HasLogLastWriteTime = false;
  ULONGLONG LogLastWriteTime = 0;  // UTC seconds since 1970; 0: no write finished yet
  bool HasLogLastWriteTick = false;
  ULONGLONG LogLastWriteTick = 0;  // 0: no write finished yet
  bool HasLogPendingSinceTick = false;
  ULONGLONG LogPendingSinceTick = 0;  // 0: nothing waits
  // Values there but not as the watchdog writes them (of another type or
  // size, or a tick above the reader's own, or a time past the year 9999):
  // their names, ", "-separated. Each is then taken as not reported.
  std::wstring MalformedLogValues;
  bool HasPortsProbed = false;
  DWORD PortsProbed = 0;          // by the last finished sweep
  bool ThisBootMarked = false;    // the watchdog has started since the machine did
  RestartRecordFacts Restarts[WatchedServiceCount];
  ULONGLONG ReaderTick = 0;     // this process's GetTickCount64 when read
  ULONGLONG StaleAfterSeconds = 120;
  bool StaleFromTestBuild = false;  // a test build's shorter threshold is in force
  HeartbeatState State = HeartbeatState::NotChecked;

  bool Complete() const { return HasProcessId && HasSweepCount && HasSweepTime && HasSweepTick; }
  // Seconds since the last sweep began; meaningful when the tick is from
  // this boot.
  ULONGLONG AgeSeconds() const { return (ReaderTick - LastSweepTick) / 1000; }
  // Seconds that the oldest accepted entry has waited with no write finished
  // since; -1 when nothing waits (or it is not reported).
  long long LogPendingSeconds() const;
};

class HeartbeatReader {
 public:
  // A record that changes while it is read is read again, this many times
  // in all; one still changing is left out (the log still has the restart).
  static constexpr int kRecordReadAttempts = 5;
  static constexpr ULONGLONG kStaleAfterSeconds = 120;
  // A log entry that has waited longer than this for its write is a stall:
  // a write takes milliseconds, and a log folder whose file system stops
  // answering holds it for ever.
  static constexpr long long kLogStallAfterSeconds = 30;

  // Reads the values of the service's heartbeat and judges them against
  // the service as the Service Control Manager reports it.
  static HeartbeatFacts Read(const wchar_t* serviceName, bool serviceRunning, DWORD serviceProcessId,
                             ULONGLONG staleAfterSeconds);
  static HeartbeatState Judge(const HeartbeatFacts& facts, bool serviceRunning, DWORD serviceProcessId);
};

// "current", "stale", ... for the JSON output.
const wchar_t* HeartbeatStateName(HeartbeatState state);
