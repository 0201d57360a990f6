#pragma once
// Halmo_Status.exe's command line: [--json] [--entries N] [--log-dir PATH],
// each at most once, and --help alone.

#include <string>
#include <vector>

struct StatusOptions {
  bool Json = false;
  bool Help = false;
  size_t Entries = 10;
  std::wstring LogDirectory;  // empty: found from the service's executable
};

constexpr size_t kMaxEntries = 1000;

extern const wchar_t kStatusUsage[];

// The arguments after the program's name. False with *error set for an
// unknown option, a missing or bad value, or an option given twice.
bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error);
