// Halmo_Status.exe: what the watchdog and its siblings are doing now, and
// what the log says they did; read-only, for any user. Exit codes in
// status/StatusReport.h (the monitoring plugins' 0 to 3); 3 for bad
// arguments too.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "status/ConsoleOutput.h"
#include "status/JsonReport.h"
#include "status/StatusOptions.h"
#include "status/StatusReport.h"
#include "status/TextReport.h"
#include "status/VersionReport.h"

namespace {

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
  const std::vector<std::wstring> arguments = Arguments();
  StatusOptions options;
  std::wstring error;
  if (!ParseStatusOptions(arguments, &options, &error)) {
    bool json = false;
    for (const std::wstring& argument : arguments) json = json || argument == L"--json";
    if (json) {
      WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), RenderJsonArgumentError(error, kStatusUsage));
    } else {
      WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), L"VESK_NURVOD UNKNOWN - bad arguments: " + error + L"\r\n");
      WriteOutput(GetStdHandle(STD_ERROR_HANDLE), L"Halmo_Status: " + error + L"\r\n" + kStatusUsage + L"\r\n");
    }
    return static_cast<int>(CheckState::Unknown);
  }
  if (options.Help) {
    WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), std::wstring(kStatusUsage) + L"\r\n");
    return 0;
  }
  if (options.Version) {
    VersionReport version;
    version.Gather();
    WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), options.Json ? version.Json() : version.Text());
    return 0;
  }
  StatusReport report;
  report.Gather(options);
  WriteOutput(GetStdHandle(STD_OUTPUT_HANDLE), options.Json ? RenderJson(report) : RenderText(report));
  return report.ExitCode();
}
