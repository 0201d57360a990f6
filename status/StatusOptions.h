#pragma once
// Halmo_Status.exe's command line: [--json] [--entries N] [--window MINUTES]
// [--log-dir PATH] [--check watchdog|NAME] [--flap-count K]
// [--recovered-for MINUTES] [--timeout SECONDS], each at most once; --version alone or with --json
// (and --timeout); --help alone.

#include <string>
#include <vector>

// What one run judges: everything (the summary), the watchdog alone, or one
// sibling alone.
enum class CheckScope { All, Watchdog, Sibling };

struct StatusOptions {
  bool Json = false;
  bool Help = false;
  bool Version = false;
  size_t Entries = 10;
  unsigned WindowMinutes = 60;  // a restart this recent makes a WARNING
  std::wstring LogDirectory;    // empty: found from the service's executable
  CheckScope Check = CheckScope::All;
  int CheckRow = -1;            // the sibling's row in the watched-service table
  unsigned FlapCount = 3;       // restarts within the window that make a sibling flapping
  // A restart that worked (the sibling up since) is a WARNING for this long,
  // then OK with the restart in the counts; 0: never a WARNING.
  unsigned RecoveredMinutes = 10;
  unsigned TimeoutSeconds = 10; // the whole run's limit
};

constexpr size_t kMaxEntries = 1000;
// The window cannot be longer than the day of log that is read for counts.
constexpr unsigned kMaxWindowMinutes = 1440;
constexpr unsigned kMaxFlapCount = 1000;
constexpr unsigned kMaxTimeoutSeconds = 3600;

extern const wchar_t kStatusUsage[];

// The arguments after the program's name. False with *error set for an
// unknown option, a missing or bad value, or an option given twice.
bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error);
