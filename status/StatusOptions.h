#pragma once
// Halmo_Status.exe's command line: [--json] [--entries N] [--window MINUTES]
// [--log-dir PATH], each at most once; --version alone or with --json;
// --help alone.

#include <string>
#include <vector>

struct StatusOptions {
  bool Json = false;
  bool Help = false;
  bool Version = false;
  size_t Entries = 10;
  unsigned WindowMinutes = 60;  // a restart this recent makes a WARNING
  std::wstring LogDirectory;    // empty: found from the service's executable
};

constexpr size_t kMaxEntries = 1000;
// The window cannot be longer than the day of log that is read for counts.
constexpr unsigned kMaxWindowMinutes = 1440;

extern const wchar_t kStatusUsage[];

// The arguments after the program's name. False with *error set for an
// unknown option, a missing or bad value, or an option given twice.
bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error);
