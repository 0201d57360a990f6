#pragma once
// The heartbeat's place and values: one home for the watchdog, which writes
// them (watchdog/Heartbeat.cpp), the host, which removes the key with the
// service (host/HostRegistration.cpp), and the status command, which reads
// them (status/HeartbeatReader.cpp). Only constants and two name builders:
// nothing here knows the watchdog's classes.
//
// The key is a subkey of the installed service's own key under
// HKEY_LOCAL_MACHINE. Every name is ASCII, so a wide reader widens it
// character by character (base::WidenAscii).

#include <windows.h>

#include <cstdio>

namespace heartbeat {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kSubkey[] = "Heartbeat";

// REG_DWORD: the process that writes the heartbeat, written at every
// opening of the key and at every sweep, so that a value someone changed or
// deleted is right again a minute later.
constexpr char kProcessId[] = "ProcessId";
// REG_DWORD: the sweeps begun since the watchdog started.
constexpr char kSweepCount[] = "SweepCount";
// REG_QWORD: UTC seconds since 1970-01-01 when the last sweep began.
constexpr char kLastSweepTime[] = "LastSweepTime";
// REG_QWORD: GetTickCount64 when the last sweep began; a reader's age comes
// from the tick, so a clock set back or forth does not change it.
constexpr char kLastSweepTick[] = "LastSweepTick";

// REG_DWORD: the ports that the last finished sweep probed (a probe made
// and its connection begun), of the watched-service table's four; absent
// until the first sweep of this process has finished. A sweep that has no
// socket or no thread for a probe probes fewer, or none.
constexpr char kLastSweepPortsProbed[] = "LastSweepPortsProbed";

// A volatile subkey of the heartbeat, made by the watchdog's first start
// after the machine started: it vanishes with the boot, so a reader that
// does not find it knows every record in the key is of an earlier boot, and
// the first start after a boot knows it has records of an earlier boot to
// mark (their ticks set to kTickOfEarlierBoot).
constexpr char kThisBootSubkey[] = "ThisBoot";

// The log's health, for "the record is incomplete" findings. The schedule
// thread writes LogEntriesDropped and LogPendingSinceTick with each sweep's
// values; the log writer's own thread writes LogLastWriteTime and
// LogLastWriteTick after it finished writes, and the backlog behind them; a
// logging thread whose entry finds the log's queue empty writes the backlog
// at once (so a write that hangs shows from its first entry, not from the
// next sweep); and the orderly end writes it a last time once the log writer
// has stopped, with the entries that the stop lost.
// REG_DWORD: entries the log writer has not written since the watchdog
// started: dropped at a full queue behind a write that does not return, lost
// at a stop, refused by a failed write, or finding no file to go to.
constexpr char kLogEntriesDropped[] = "LogEntriesDropped";
// REG_QWORD: UTC seconds since 1970-01-01 when a write of the log writer to a
// log file last returned (whether it succeeded or not); 0 when none has yet.
constexpr char kLogLastWriteTime[] = "LogLastWriteTime";
// REG_QWORD: GetTickCount64 of the same moment; 0 when none yet. Never below
// the LogPendingSinceTick that the entry of that write had.
constexpr char kLogLastWriteTick[] = "LogLastWriteTick";
// REG_QWORD: GetTickCount64 since which the oldest entry that the log writer
// accepted and has not yet written has waited: its acceptance, or one past
// the tick of the write before it, whichever is later; 0 when none waits. A
// reader sees a stall when this is set, LogLastWriteTick is below it (no
// write returned after it), and it is older than the reader's threshold.
constexpr char kLogPendingSinceTick[] = "LogPendingSinceTick";

// Each watched sibling's last restart, written by the restart as it ends
// (only by the installed service), so that a reader learns why a restart
// failed: the log's texts carry no error number. Each value's name is the
// sibling's Windows service name, a dot and one of these names
// ("VeskD.LastRestartOutcome"); SiblingValueName builds it.
// REG_DWORD: a RestartOutcome below.
constexpr char kLastRestartOutcome[] = "LastRestartOutcome";
// REG_DWORD: the Win32 error of the stop step, OpenService's (for the stop)
// or ControlService's; 0 when the stop request was accepted.
constexpr char kLastStopError[] = "LastStopError";
// REG_DWORD: the Win32 error of the start step: OpenSCManager's (outcome
// ManagerUnavailable), OpenService's (OpenFailed) or StartService's
// (StartFailed); 0 when the start request was accepted.
constexpr char kLastStartError[] = "LastStartError";
// REG_QWORD: UTC seconds since 1970-01-01 when the restart ended.
constexpr char kLastRestartTime[] = "LastRestartTime";
// REG_QWORD: GetTickCount64 of the same moment. Written first as
// kTickBeingWritten and last as the tick, so that a reader who reads it
// before and after the other four, and finds the same tick both times and
// neither marker, has read one whole record. kTickOfEarlierBoot: the record
// is of an earlier boot (the watchdog's first start after a boot marks it
// so), to be aged by its time.
constexpr char kLastRestartTick[] = "LastRestartTick";
constexpr ULONGLONG kTickBeingWritten = ~0ULL;
constexpr ULONGLONG kTickOfEarlierBoot = 0;

// How a restart ended, as kLastRestartOutcome holds it. The first three are
// the start step's three log entries.
enum class RestartOutcome : DWORD {
  Restarted = 1,           // the start request was accepted
  StartFailed = 2,         // the start request was refused (kLastStartError says why)
  OpenFailed = 3,          // the service could not be opened for the start
  ManagerUnavailable = 4,  // the Service Control Manager could not be opened: nothing was done
};

// "<service>.<value>"; false when it does not fit (never for the table's
// names).
inline bool SiblingValueName(const char* serviceName, const char* value, char (&name)[128]) {
  const int length = snprintf(name, sizeof name, "%s.%s", serviceName, value);
  return length > 0 && static_cast<size_t>(length) < sizeof name;
}

// Seconds between 1601-01-01 (FILETIME's origin) and 1970-01-01.
constexpr ULONGLONG kSecondsFrom1601To1970 = 11644473600ULL;
// A FILETIME counts 100 ns.
constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000ULL;

// "SYSTEM\CurrentControlSet\Services\<service>\Heartbeat". False when it
// does not fit (a service name is at most 256 characters, so it always
// does for a real one).
inline bool KeyPath(const char* serviceName, char (&path)[320]) {
  const int length = snprintf(path, sizeof path, "%s\\%s\\%s", kServicesKey, serviceName, kSubkey);
  return length > 0 && static_cast<size_t>(length) < sizeof path;
}

}  // namespace heartbeat
