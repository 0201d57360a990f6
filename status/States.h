#pragma once
// The states the status command judges, and their names: one table for each
// kind, read by both renderers (the text's words and the JSON's fixed
// camelCase enumerations).

enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

enum class WatchdogState { Sweeping, NotSweeping, NotRunning, NotRegistered, NotInstalled, Unknown };

enum class SiblingState {
  Up,                  // accepting; no restart in the window, or one that found it already starting
  Recovered,           // accepting, restarted within the window
  RestartFailedUpNow,  // accepting, but the last restart in the window failed
  RestartFailed,       // not accepting, and the last restart in the window failed
  Flapping,            // restarted the flapping count of times or more within the window, and not yet quiet
  Flapped,             // as Flapping, but up and not restarted for the quiet time since
  NotInstalled,        // not accepting, and no service of its name
  Down,                // not accepting
  PortHeldByOther,     // accepting, but its service is not running (or not installed)
  Unknown,             // the port could not be checked
};

struct StateName {
  const wchar_t* Text;  // "restart failed, up now"
  const wchar_t* Json;  // "restartFailedUpNow"
};

// "OK" / "ok", "WARNING" / "warning", ...
StateName NameOf(CheckState state);
StateName NameOf(WatchdogState state);
StateName NameOf(SiblingState state);

// The order the exit codes take them in: CRITICAL (3), then UNKNOWN, then
// WARNING, then OK (0); and the worse of two by it.
int Severity(CheckState state);
CheckState Worse(CheckState a, CheckState b);
