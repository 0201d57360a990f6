#pragma once
// The watchdog's proof that it still sweeps, for whoever watches the watchdog
// (Halmo_Status.exe, or any monitoring agent with reg query): the subkey
// "Heartbeat" of the installed service's own key, with the process that
// writes it, the sweeps it has begun, when the last one began, and each
// sibling's last restart with its errors (watchdog/HeartbeatKey.h names the
// key and its values). Written only when the process runs as the installed
// service: a copy run from a console must not pass for the service.
//
// The service key is opened, never created: a key made under Services would
// look to the Service Control Manager like a broken service. A heartbeat that
// cannot be written is not fatal and writes nothing of its own: the status
// command reports a missing or stale heartbeat of the running service as "not
// sweeping", its worst state, and that is where an operator looks.
//
// Threads: Start and Stop on the owner's thread, SweepBegins on the schedule
// thread, RestartEnded on the probes' event threads, at the same time as a
// sweep and as each other. One lock guards the key and the fields; under it
// only registry calls run, never a file system's, and no other lock is
// taken. The log's values in the same key are the log's own record
// (watchdog/LogHealth.h).

#include <windows.h>


#include "base/Lock.h"
#include "base/String.h"
#include "base/UniqueHandle.h"

// What one restart did, as the restart records it (HeartbeatKey.h gives
// the meanings).
struct RestartRecord {
  DWORD Outcome = 0;     // a heartbeat::RestartOutcome
  DWORD StopError = 0;   // 0: the stop request was accepted
  DWORD StartError = 0;  // 0: the start request was accepted
};

class Heartbeat {
 public:
  Heartbeat() = default;
  ~Heartbeat();

  // Whether the Service Control Manager names this process as the
  // service's: only that process starts the heartbeat, so that a copy run
  // from a console that the manager's hand-shake let in as the service never
  // writes the service's identity, sweeps or records. Asked once, at the
  // service's start, on the owner's thread.
  static bool RunsAsTheService(const char* serviceName);

  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Opens the service's key and its heartbeat and writes ProcessId,
  // SweepCount 0 and the time of now; at the first start after a boot,
  // marks the records of the earlier boot. False when the key could not be
  // opened or a value not written; SweepBegins tries again.
  bool Start(const char* serviceName);
  // At the beginning of a sweep: ProcessId, LastSweepTime, LastSweepTick,
  // then SweepCount, so that a reader who sees the new count sees the new
  // time. Nothing before Start.
  void SweepBegins();
  // At the end of a sweep's probing: how many ports it probed (kept as
  // LastSweepPortsProbed). Nothing before Start.
  void SweepProbed(DWORD ports);
  // When a restart of the sibling of that Windows service name ends: its
  // outcome, errors, time and tick. Nothing before Start or after Stop; a
  // record that cannot be written is lost (the log still has the restart).
  void RestartEnded(const char* siblingName, const RestartRecord& record);
  // Closes the key; the values stay, and the status command tells them from
  // a running watchdog's by the process id.
  void Stop();

 private:
  bool OpenKey();
  bool Open();
  bool WriteTime();

  base::Lock Guard;
  base::String ServiceName;
  base::KeyHandle Key;
  bool Started = false;
  DWORD Sweeps = 0;
  ULONGLONG LastRecordTick = 0;  // the tick of the last record written
};
