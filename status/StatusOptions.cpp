#include "status/StatusOptions.h"

#include <windows.h>

#include <iterator>

#include "base/String.h"
#include "watchdog/WatchedService.h"

const wchar_t kStatusUsage[] =
    L"usage: Halmo_Status.exe [--json] [--entries N] [--window MINUTES] [--log-dir PATH] [--check watchdog|NAME]"
    L" [--flap-count K] [--recovered-for MINUTES] [--timeout SECONDS] | --version [--json] [--timeout SECONDS] | --help"
    L"  (N from 0 to 1000, default 10; MINUTES from 1 to 1440, default 60 for --window, from 0 to 1440, default 10"
    L" for --recovered-for; NAME a sibling's Windows service name, label or port; K from 1 to 1000, default 3;"
    L" SECONDS from 1 to 3600, default 10)";

namespace {

// Decimal digits only: no sign, no blanks, at most maxDigits of them.
bool DecimalNumber(const std::wstring& text, size_t maxDigits, size_t* number) {
  *number = 0;
  // The length limit also rules out overflow: with 4 digits the result is at most 9999. Leading
  // zeros count as digits, so "0010" gives 10 and "00010" is refused.
  if (text.empty() || text.size() > maxDigits) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    *number = *number * 10 + static_cast<size_t>(c - L'0');
  }
  return true;
}

// A sibling by its Windows service name, its label or its port, in any case.
int SiblingRow(const std::wstring& name) {
  for (int row = 0; row < WatchedServiceCount; ++row) {
    const WatchedService& service = WatchedServices[row];
    for (const char* known : {service.ServiceName, service.Label}) {
      if (lstrcmpiW(base::WidenAscii(known).c_str(), name.c_str()) == 0) return row;
    }
    if (name == std::to_wstring(service.Port)) return row;
  }
  return -1;
}

// The options that take a decimal number: the range it must lie in, what
// the message calls it, and where it goes.
struct NumberOption {
  const wchar_t* Name;
  size_t Low;
  size_t High;
  const wchar_t* Unit;
  void (*Set)(StatusOptions* options, size_t value);
};

const NumberOption kNumberOptions[] = {
    {L"--entries", 0, kMaxEntries, L"a number", [](StatusOptions* o, size_t v) { o->Entries = v; }},
    {L"--window", 1, kMaxWindowMinutes, L"minutes",
     [](StatusOptions* o, size_t v) { o->WindowMinutes = static_cast<unsigned>(v); }},
    {L"--flap-count", 1, kMaxFlapCount, L"restarts",
     [](StatusOptions* o, size_t v) { o->FlapCount = static_cast<unsigned>(v); }},
    {L"--recovered-for", 0, kMaxWindowMinutes, L"minutes",
     [](StatusOptions* o, size_t v) { o->RecoveredMinutes = static_cast<unsigned>(v); }},
    {L"--timeout", 1, kMaxTimeoutSeconds, L"seconds",
     [](StatusOptions* o, size_t v) { o->TimeoutSeconds = static_cast<unsigned>(v); }},
};

// The options given so far: each may be given once.
struct GivenOptions {
  bool Json = false;
  bool LogDirectory = false;
  bool Version = false;
  bool Check = false;
  bool Numbers[std::size(kNumberOptions)] = {};

  // Whether the number option of that name was given.
  bool Number(const wchar_t* name) const {
    for (size_t i = 0; i < std::size(kNumberOptions); ++i) {
      if (lstrcmpW(kNumberOptions[i].Name, name) == 0) return Numbers[i];
    }
    return false;
  }
};

// Marks the option given; false (with *error) when it was already.
bool Once(const std::wstring& argument, bool* given, std::wstring* error) {
  if (*given) *error = argument + L" is given twice";
  *given = true;
  return error->empty();
}

// An option that takes a value: given once, with the next argument as its
// value (*i moves on to it).
bool TakeValue(const std::vector<std::wstring>& arguments, size_t* i, bool* given, std::wstring* value,
               std::wstring* error) {
  if (!Once(arguments[*i], given, error)) return false;
  if (*i + 1 >= arguments.size()) {
    *error = arguments[*i] + L" needs a value";
    return false;
  }
  *value = arguments[++*i];
  return true;
}

const NumberOption* FindNumberOption(const std::wstring& argument) {
  for (const NumberOption& option : kNumberOptions) {
    if (argument == option.Name) return &option;
  }
  return nullptr;
}

// A number option's value: decimal, from the option's low to its high; the
// message names the unit.
bool SetNumber(const NumberOption& option, const std::wstring& text, StatusOptions* options, std::wstring* error) {
  size_t number = 0;
  if (!DecimalNumber(text, 4, &number) || number < option.Low || number > option.High) {
    *error = std::wstring(option.Name) + L" takes " + option.Unit + L" from " + std::to_wstring(option.Low) + L" to " +
             std::to_wstring(option.High) + L", not \"" + text + L"\"";
    return false;
  }
  option.Set(options, number);
  return true;
}

bool SetLogDirectory(const std::wstring& text, StatusOptions* options, std::wstring* error) {
  options->LogDirectory = text;
  // "C:\Logs\" typed at a prompt arrives as C:\Logs" (a backslash before
  // a quote escapes it). No Windows path holds a quote: it is dropped.
  if (!options->LogDirectory.empty() && options->LogDirectory.back() == L'"') options->LogDirectory.pop_back();
  if (options->LogDirectory.empty()) {
    *error = L"--log-dir needs a folder";
    return false;
  }
  return true;
}

bool SetCheck(const std::wstring& text, StatusOptions* options, std::wstring* error) {
  if (lstrcmpiW(text.c_str(), L"watchdog") == 0) {
    options->Check = CheckScope::Watchdog;
  } else if ((options->CheckRow = SiblingRow(text)) >= 0) {
    options->Check = CheckScope::Sibling;
  } else {
    *error = L"--check takes watchdog or a sibling (VeskD, MarnD, VozurirErodevIzudeva40, Vesk_VididE, "
             L"its label or its port), not \"" + text + L"\"";
    return false;
  }
  return true;
}

// The option at arguments[*i], with its value when it takes one.
bool ParseOption(const std::vector<std::wstring>& arguments, size_t* i, GivenOptions* given, StatusOptions* options,
                 std::wstring* error) {
  const std::wstring& argument = arguments[*i];
  std::wstring value;
  if (const NumberOption* numbered = FindNumberOption(argument)) {
    return TakeValue(arguments, i, &given->Numbers[numbered - kNumberOptions], &value, error) &&
           SetNumber(*numbered, value, options, error);
  }
  if (argument == L"--log-dir") {
    return TakeValue(arguments, i, &given->LogDirectory, &value, error) && SetLogDirectory(value, options, error);
  }
  if (argument == L"--check") {
    return TakeValue(arguments, i, &given->Check, &value, error) && SetCheck(value, options, error);
  }
  if (argument == L"--json") {
    if (!Once(argument, &given->Json, error)) return false;
    options->Json = true;
    return true;
  }
  if (argument == L"--version") {
    if (!Once(argument, &given->Version, error)) return false;
    options->Version = true;
    return true;
  }
  if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
    if (arguments.size() != 1) {
      *error = argument + L" stands alone";
      return false;
    }
    options->Help = true;
    return true;
  }
  *error = L"unknown argument \"" + argument + L"\"";
  return false;
}

}  // namespace

bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error) {
  *options = StatusOptions();
  GivenOptions given;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!ParseOption(arguments, &i, &given, options, error)) return false;
  }
  if (options->Version && arguments.size() != (options->Json ? 2u : 1u) + (given.Number(L"--timeout") ? 2u : 0u)) {
    *error = L"--version stands alone or with --json and --timeout";
    return false;
  }
  return true;
}
