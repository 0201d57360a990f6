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

// Whether the number option of that name was given.
bool Given(const wchar_t* name, const bool (&numberGiven)[std::size(kNumberOptions)]) {
  for (size_t i = 0; i < std::size(kNumberOptions); ++i) {
    if (lstrcmpW(kNumberOptions[i].Name, name) == 0) return numberGiven[i];
  }
  return false;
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

}  // namespace

bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error) {
  *options = StatusOptions();
  bool json = false, logDirectory = false, version = false, check = false;
  bool numberGiven[std::size(kNumberOptions)] = {};
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    auto once = [&](bool* seen) {
      if (*seen) *error = argument + L" is given twice";
      *seen = true;
      return error->empty();
    };
    auto value = [&](std::wstring* out) {
      if (i + 1 >= arguments.size()) {
        *error = argument + L" needs a value";
        return false;
      }
      *out = arguments[++i];
      return true;
    };
    const NumberOption* numbered = nullptr;
    for (const NumberOption& option : kNumberOptions) {
      if (argument == option.Name) numbered = &option;
    }
    std::wstring text;
    if (numbered) {
      if (!once(&numberGiven[numbered - kNumberOptions]) || !value(&text) ||
          !SetNumber(*numbered, text, options, error)) {
        return false;
      }
    } else if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
      if (arguments.size() != 1) {
        *error = argument + L" stands alone";
        return false;
      }
      options->Help = true;
    } else if (argument == L"--json") {
      if (!once(&json)) return false;
      options->Json = true;
    } else if (argument == L"--version") {
      if (!once(&version)) return false;
      options->Version = true;
    } else if (argument == L"--log-dir") {
      if (!once(&logDirectory) || !value(&text) || !SetLogDirectory(text, options, error)) return false;
    } else if (argument == L"--check") {
      if (!once(&check) || !value(&text) || !SetCheck(text, options, error)) return false;
    } else {
      *error = L"unknown argument \"" + argument + L"\"";
      return false;
    }
  }
  if (options->Version && arguments.size() != (options->Json ? 2u : 1u) + (Given(L"--timeout", numberGiven) ? 2u : 0u)) {
    *error = L"--version stands alone or with --json and --timeout";
    return false;
  }
  return true;
}
