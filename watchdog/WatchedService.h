#pragma once
// The four watched sibling services, in fixed order: the one place where
// their ports, Windows service names, message labels and the watchdog's log
// messages live. The order is the order of the probe slots and of every step
// of a sweep.

struct WatchedService {
  int Port;
  const char* ServiceName;  // the Windows service name, used by the restart
  const char* Label;        // the name the sweep's messages use
  // The sweep's fixed messages for this row (code page 949, ending in CR LF),
  // passed as they are as the format of WriteLog.
  const char* AllocationFailedMessage;
  const char* CreateFailedMessage;
  const char* ConnectMessage;
};

constexpr int WatchedServiceCount = 4;
extern const WatchedService WatchedServices[WatchedServiceCount];

// The row for a port, or null when the port is not watched.
[[nodiscard]] const WatchedService* FindWatchedService(int port);

// The restart's messages (code page 949, ending in CR LF), each passed as the
// format of WriteLog with the Windows service name as its one argument. A
// restart writes at most one stop message and always one of the three start
// messages. Halmo_Status.exe reads them back from the log.
struct RestartMessageTexts {
  const char* StopSucceeded;
  const char* StopFailed;
  const char* OpenFailed;  // the service could not be opened for the start
  const char* StartSucceeded;
  const char* StartFailed;
};
extern const RestartMessageTexts RestartMessages;
