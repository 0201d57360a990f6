#include "status/StatusOptions.h"

const wchar_t kStatusUsage[] = L"usage: Halmo_Status.exe [--json] [--entries N] [--log-dir PATH]  (N from 0 to 1000, default 10)";

bool ParseStatusOptions(const std::vector<std::wstring>& arguments, StatusOptions* options, std::wstring* error) {
  *options = StatusOptions();
  bool json = false, entries = false, logDirectory = false;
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
    } else if (argument == L"--entries") {
      std::wstring text;
      if (!once(&entries) || !value(&text)) return false;
      // Decimal digits only: no sign, no blanks, at most four of them.
      size_t number = 0;
      bool digits = !text.empty() && text.size() <= 4;
      for (wchar_t c : text) {
        digits = digits && c >= L'0' && c <= L'9';
        if (digits) number = number * 10 + static_cast<size_t>(c - L'0');
      }
      if (!digits || number > kMaxEntries) {
        *error = L"--entries takes a number from 0 to 1000, not \"" + text + L"\"";
        return false;
      }
      options->Entries = number;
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
  return true;
}
