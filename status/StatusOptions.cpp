#include "status/StatusOptions.h"

const wchar_t kStatusUsage[] =
    L"usage: Halmo_Status.exe [--json] [--entries N] [--window MINUTES] [--log-dir PATH] | --version [--json] | --help"
    L"  (N from 0 to 1000, default 10; MINUTES from 1 to 1440, default 60)";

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

}  // namespace

bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error) {
  *options = StatusOptions();
  bool json = false, entries = false, window = false, logDirectory = false, version = false;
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
    if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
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
    } else if (argument == L"--entries") {
      std::wstring text;
      if (!once(&entries) || !value(&text)) return false;
      size_t number = 0;
      if (!DecimalNumber(text, 4, &number) || number > kMaxEntries) {
        *error = L"--entries takes a number from 0 to 1000, not \"" + text + L"\"";
        return false;
      }
      options->Entries = number;
    } else if (argument == L"--window") {
      std::wstring text;
      if (!once(&window) || !value(&text)) return false;
      size_t number = 0;
      if (!DecimalNumber(text, 4, &number) || number < 1 || number > kMaxWindowMinutes) {
        *error = L"--window takes minutes from 1 to 1440, not \"" + text + L"\"";
        return false;
      }
      options->WindowMinutes = static_cast<unsigned>(number);
    } else if (argument == L"--log-dir") {
      if (!once(&logDirectory) || !value(&options->LogDirectory)) return false;
      // "C:\Logs\" typed at a prompt arrives as C:\Logs" (a backslash before
      // a quote escapes it). No Windows path holds a quote: it is dropped.
      if (!options->LogDirectory.empty() && options->LogDirectory.back() == L'"') options->LogDirectory.pop_back();
      if (options->LogDirectory.empty()) {
        *error = L"--log-dir needs a folder";
        return false;
      }
    } else {
      *error = L"unknown argument \"" + argument + L"\"";
      return false;
    }
  }
  if (options->Version && arguments.size() != (options->Json ? 2u : 1u)) {
    *error = L"--version stands alone or with --json";
    return false;
  }
  return true;
}
