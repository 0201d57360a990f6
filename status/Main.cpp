// Halmo_Status.exe: what the watchdog and its siblings are doing now, and
// what the log says they did; read-only, for any user. Exit codes in
// status/StatusReport.h; 4 for bad arguments.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "status/ConsoleOutput.h"
#include "status/JsonReport.h"
#include "status/StatusOptions.h"
#include "status/StatusReport.h"
#include "status/TextReport.h"

namespace {

constexpr int kBadArguments = 4;

std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> arguments;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(list[i]);
  LocalFree(list);
  return arguments;
}

}  // namespace

int main() {
  StatusOptions options;
  std::wstring error;
  if (!ParseStatusOptions(Arguments(), &options, &error)) {
    WriteOutput(GetStdHandle(STD_ERROR_HANDLE), L"Halmo_Status: " + error + L"\r\n" + kStatusUsage + L"\r\n");
    return kBadArguments;
  }
  if (options.Help) {
    WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), std::wstring(kStatusUsage) + L"\r\n");
    return 0;
  }
  StatusReport report;
  report.Gather(options);
  WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), options.Json ? RenderJson(report) : RenderText(report));
  return report.ExitCode();
}
