// What the real watchdog holds and spends while it waits between sweeps: the
// product's Halmo_01.exe (beside this program) registered with -RegServer and
// started without a switch, so that it runs in the foreground, against four
// listeners of our own on the siblings' ports.
//
// - CPU: the watchdog's user and kernel time over 120 s that begin once its
//   first sweep has connected all four (its start-up is not idle time) and
//   hold two sweeps, one at each minute boundary inside them; scaled to ten
//   minutes (ten sweeps), as a share of one core.
// - Working set, at the end of those 120 s (after two sweeps), against
//   footprint_floor.exe (see there), which runs at the same time and holds
//   what a program built as designed must hold (the rotation thread and two
//   sweeps' worth of sockets and threads made and ended among it).
//
// The watchdog is ended with WM_QUIT, as the tests end a foreground run, and
// its registration removed again.

#include <winsock2.h>
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/support/PortListener.h"
#include "tests/support/TestSupport.h"

using testsupport::PortListener;
using testsupport::ReadFileBytes;
using testsupport::WaitFor;

namespace {

constexpr DWORD kIdleSpanMs = 120000;
constexpr double kTenMinutesMs = 600000;
constexpr double kCpuShareTarget = 0.05;  // percent of one core
constexpr double kWorkingSetTarget = 1.1;
constexpr int kSweepsInSpan = 2;

std::string Beside(const char* name) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path, length);
  return directory.substr(0, directory.find_last_of('\\') + 1) + name;
}

struct Child {
  PROCESS_INFORMATION Info{};
  bool Started = false;
  ~Child() {
    if (!Started) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(Info.hProcess, 1);
    CloseHandle(Info.hThread);
    CloseHandle(Info.hProcess);
  }
};

// Starts the command line with standard output and error going nowhere.
bool Start(const std::string& commandLine, Child& child) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nothing = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = nothing;
  startup.hStdError = nothing;
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  child.Started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &child.Info) != 0;
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
  return child.Started;
}

DWORD RunToEnd(const std::string& commandLine) {
  Child child;
  if (!Start(commandLine, child) || WaitForSingleObject(child.Info.hProcess, 60000) != WAIT_OBJECT_0) return ~0u;
  DWORD code = 0;
  GetExitCodeProcess(child.Info.hProcess, &code);
  return code;
}

// Under Wine, GetProcessTimes of another process gives figures that the
// host's own accounting does not bear out (seconds of CPU for a process that
// the host sees idle), so the watchdog's CPU time is read where the host
// keeps it: /proc/<pid>/stat of the Unix process that runs it, found by its
// command line, which is the executable's path alone. "" when there is not
// exactly one such process (or no /proc, as on Windows).
std::string FindHostStat(const std::string& path) {
  const std::string commandLine = path + '\0';
  std::string found;
  int matches = 0;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA("Z:\\proc\\*", &entry);
  if (find == INVALID_HANDLE_VALUE) return "";
  do {
    if (entry.cFileName[0] < '1' || entry.cFileName[0] > '9') continue;
    const std::string directory = std::string("Z:\\proc\\") + entry.cFileName;
    std::string line = ReadFileBytes(directory + "\\cmdline");
    while (line.size() > commandLine.size() && line.back() == '\0' && line[line.size() - 2] == '\0') line.pop_back();
    if (line != commandLine) continue;
    found = directory + "\\stat";
    ++matches;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return matches == 1 ? found : "";
}

// User and system time of the Unix process, in milliseconds (the kernel
// counts in hundredths of a second); -1 when it cannot be read.
double HostCpuMs(const std::string& statPath) {
  const std::string stat = ReadFileBytes(statPath);
  const size_t end = stat.rfind(')');
  if (statPath.empty() || end == std::string::npos) return -1;
  // After the command's closing parenthesis: state (field 3) ... utime (14), stime (15).
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2)
    return -1;
  return static_cast<double>(utime + stime) * 10;
}

double WorkingSetMiB(HANDLE process) {
  PROCESS_MEMORY_COUNTERS memory{};
  if (!GetProcessMemoryInfo(process, &memory, sizeof memory)) return -1;
  return static_cast<double>(memory.WorkingSetSize) / (1024.0 * 1024.0);
}

bool EndWithQuit(Child& child) {
  PostThreadMessageA(child.Info.dwThreadId, WM_QUIT, 0, 0);
  return WaitForSingleObject(child.Info.hProcess, 30000) == WAIT_OBJECT_0;
}

// The watchdog's log directory beside it: its hour files of this run hold
// nothing (every probe connected), and go again with the directory.
void RemoveEmptyLogFiles(const std::string& directory) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((directory + "\\*.txt").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (found.nFileSizeLow == 0 && found.nFileSizeHigh == 0) DeleteFileA((directory + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(directory.c_str());
}

int Measure() {
  std::vector<std::unique_ptr<PortListener>> listeners;
  for (int port : {55051, 55052, 55053, 55054}) {
    listeners.push_back(std::make_unique<PortListener>(port, PortListener::Mode::Hold));
    if (!listeners.back()->ok()) {
      std::printf("footprint bench: cannot listen on port %d\n", port);
      return 2;
    }
  }
  auto allAccepted = [&](int count) {
    for (const auto& l : listeners)
      if (l->Accepted() < count) return false;
    return true;
  };

  const std::string productPath = Beside("Halmo_01.exe");
  const std::string product = "\"" + productPath + "\"";
  if (RunToEnd(product + " -RegServer") != 0) {
    std::printf("footprint bench: Halmo_01.exe -RegServer failed\n");
    return 2;
  }
  Child watchdog;
  if (!Start(product, watchdog) || !WaitFor([&] { return allAccepted(1); }, 30000)) {
    std::printf("footprint bench: the watchdog did not sweep at start\n");
    RunToEnd(product + " -UnregServer");
    return 2;
  }
  Sleep(1000);  // the first sweep's threads settle into their waits

  const std::string readyName = "HalmoFootprintFloorReady" + std::to_string(GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName.c_str());
  const std::string floorProgram = "\"" + Beside("footprint_floor.exe") + "\" ";
  Child floor;
  // Its connections (three to each port) are counted before the span begins.
  if (!ready || !Start(floorProgram + readyName, floor) || WaitForSingleObject(ready, 30000) != WAIT_OBJECT_0 ||
      !WaitFor([&] { return allAccepted(1 + 3); }, 10000)) {
    std::printf("footprint bench: the floor program did not get ready\n");
    EndWithQuit(watchdog);
    EndWithQuit(floor);
    RunToEnd(product + " -UnregServer");
    return 2;
  }
  const int acceptedAtStart = listeners[0]->Accepted();

  const std::string stat = FindHostStat(productPath);
  const double cpuStart = HostCpuMs(stat);
  const double spanStart = bench::NowNs();
  Sleep(kIdleSpanMs);
  const double cpuEnd = HostCpuMs(stat);
  const double spanMs = (bench::NowNs() - spanStart) / 1e6;
  const double watchdogSet = WorkingSetMiB(watchdog.Info.hProcess);
  const double floorSet = WorkingSetMiB(floor.Info.hProcess);
  int sweeps = listeners[0]->Accepted() - acceptedAtStart;
  for (const auto& l : listeners) sweeps = std::min(sweeps, l->Accepted() - acceptedAtStart);

  const bool watchdogEnded = EndWithQuit(watchdog);
  EndWithQuit(floor);
  RunToEnd(product + " -UnregServer");
  CloseHandle(ready);
  RemoveEmptyLogFiles(Beside("Log_Vesk_NurvoDServer"));

  if (cpuStart < 0 || cpuEnd < 0 || watchdogSet < 0 || floorSet < 0) {
    std::printf("footprint bench: the process figures could not be read (error %lu)\n", GetLastError());
    return 2;
  }
  char figure[160], expected[96];
  snprintf(figure, sizeof figure, "%.1f MiB", watchdogSet);
  snprintf(expected, sizeof expected, "floor program %.1f MiB", floorSet);
  const double ratio = watchdogSet / floorSet;
  char ratioText[32];
  snprintf(ratioText, sizeof ratioText, "<= %.1fx (%.2fx)", kWorkingSetTarget, ratio);
  bench::PrintCheckRow("Footprint: working set of Halmo_01.exe in the foreground, after two sweeps", figure,
                       std::string(expected) + ", " + ratioText, ratio <= kWorkingSetTarget);

  const double cpuMs = cpuEnd - cpuStart;
  const double scaledMs = cpuMs * kTenMinutesMs / spanMs;
  const double share = 100 * scaledMs / kTenMinutesMs;
  snprintf(figure, sizeof figure, "%.0f ms over %.0f s (%d sweeps), %.0f ms scaled to 10 min = %.3f%% of a core",
           cpuMs, spanMs / 1000, sweeps, scaledMs, share);
  snprintf(expected, sizeof expected, "<= %.2f%% of one core", kCpuShareTarget);
  bench::PrintCheckRow("Footprint: CPU time of the idle watchdog", figure, expected,
                       share <= kCpuShareTarget && sweeps == kSweepsInSpan);
  if (!watchdogEnded) {
    std::printf("footprint bench: the watchdog did not end on WM_QUIT\n");
    return 2;
  }
  return bench::AllTargetsMet() ? 0 : 1;
}

}  // namespace

int main() { return Measure(); }
