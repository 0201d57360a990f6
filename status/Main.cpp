// Halmo_Status.exe: what the watchdog and its siblings are doing now, and
// what the log says they did; read-only, for any user. Exit codes in
// status/StatusReport.h (the monitoring plugins' 0 to 3); 3 for bad
// arguments and for a run that did not end within --timeout.
//
// A test build defines HALMO_STATUS_TEST_STALE_AFTER_SECONDS to judge the
// heartbeat against a shorter threshold; the released program has none.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "status/ConsoleOutput.h"
#include "status/FileSystemFacts.h"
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

// The work of one run, on a thread of its own, so that the main thread can
// bound it: the Service Control Manager, the registry, the ports and the log
// folder can each stop answering.
struct Run {
  StatusOptions Options;
  ULONGLONG FileSystemDeadlineTick = 0;
  std::atomic<const wchar_t*> Stage{L"starting"};
  std::wstring Output;
  int ExitCode = static_cast<int>(CheckState::Unknown);
};

DWORD WINAPI Work(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  if (run.Options.Version) {
    run.Stage.store(L"reading the watchdog's version");
    VersionReport version;
    version.Gather();
    run.Output = run.Options.Json ? version.Json() : version.Text();
    run.ExitCode = 0;
    return 0;
  }
  StatusReport report;
#ifdef HALMO_STATUS_TEST_STALE_AFTER_SECONDS
  report.StaleAfterSeconds = HALMO_STATUS_TEST_STALE_AFTER_SECONDS;
  report.StaleFromTestBuild = true;
#endif
  report.Gather(run.Options, run.FileSystemDeadlineTick, &run.Stage);
  run.Stage.store(L"writing the report");
  run.Output = run.Options.Json ? RenderJson(report) : RenderText(report);
  run.ExitCode = report.ExitCode();
  return 0;
}

// Bad arguments: the plugin line (or the JSON error, when --json is among
// them) and the usage; UNKNOWN.
int BadArguments(HANDLE out, const std::vector<std::wstring>& arguments, const std::wstring& error) {
  bool json = false;
  for (const std::wstring& argument : arguments) json = json || argument == L"--json";
  if (json) {
    WriteOutput(out, RenderJsonArgumentError(error, kStatusUsage));
  } else {
    WriteOutput(out, PluginName() + L" UNKNOWN - bad arguments: " + error + L"\r\n");
    WriteOutput(GetStdHandle(STD_ERROR_HANDLE), L"Halmo_Status: " + error + L"\r\n" + kStatusUsage + L"\r\n");
  }
  return static_cast<int>(CheckState::Unknown);
}

// The run did not end within its limit: says what it waited for and ends
// the process, UNKNOWN. It never returns: the worker still uses the run.
[[noreturn]] void EndTimedOut(HANDLE out, const Run& run) {
  const wchar_t* waitingFor = run.Stage.load();
  const std::wstring summary = PluginName() + L" UNKNOWN - timed out after " +
                               std::to_wstring(run.Options.TimeoutSeconds) + L" s while " + waitingFor;
  WriteOutput(out, run.Options.Json ? RenderJsonTimedOut(summary, run.Options.TimeoutSeconds, waitingFor)
                                    : summary + L"\r\n");
  // The worker still waits for whatever stopped answering, and may hold
  // locks of the runtime or the loader that an orderly exit would wait for:
  // the process ends here. Nothing is left to flush: every output goes out
  // with WriteFile or WriteConsoleW.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(CheckState::Unknown));
  // Only if that failed: an exit that may wait for those locks, but leaves
  // the run where the worker can still reach it.
  ExitProcess(static_cast<UINT>(CheckState::Unknown));
}

}  // namespace

int main() {
  const ULONGLONG startTick = GetTickCount64();
  const std::vector<std::wstring> arguments = Arguments();
  if (arguments.size() == 1 && arguments[0] == kFileSystemHelperSwitch) return RunFileSystemHelper();
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A worker that the time-out leaves behind still uses it: that path ends
  // the process without returning from here.
  Run run;
  std::wstring error;
  if (!ParseStatusOptions(arguments, &run.Options, &error)) return BadArguments(out, arguments, error);
  if (run.Options.Help) {
    WriteOutput(out, std::wstring(kStatusUsage) + L"\r\n");
    return 0;
  }
  // The file system's helper answers before the whole run's limit, so that
  // a hung log folder leaves the other checks their own answer: a fifth of
  // the limit, at most a second, is kept for the rest and the report.
  const ULONGLONG limitMs = run.Options.TimeoutSeconds * 1000ULL;
  run.FileSystemDeadlineTick = startTick + limitMs - std::min<ULONGLONG>(limitMs / 5, 1000);
  const HANDLE worker = CreateThread(nullptr, 0, &Work, &run, 0, nullptr);
  if (worker == nullptr) {
    WriteOutput(out, PluginName() + L" UNKNOWN - no thread for the checks (error " + std::to_wstring(GetLastError()) +
                         L")\r\n");
    return static_cast<int>(CheckState::Unknown);
  }
  const ULONGLONG elapsed = GetTickCount64() - startTick;
  const DWORD left = elapsed >= limitMs ? 0 : static_cast<DWORD>(limitMs - elapsed);
  if (WaitForSingleObject(worker, left) != WAIT_OBJECT_0) EndTimedOut(out, run);
  CloseHandle(worker);
  WriteOutput(out, run.Output);
  return run.ExitCode;
}
