// Runs the rest of its command line in a window station of its own that is
// not interactive, as Windows runs an installer's custom actions (session
// 0's service station): nobody can see a window there. The program gets
// this one's standard handles; the exit code is its exit code, or 255 when
// it could not be started.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  const char* line = GetCommandLineA();
  // Past this program's own name, quoted or not, and the blanks after it.
  if (*line == '"') {
    line = strchr(line + 1, '"');
    line = line ? line + 1 : "";
  } else {
    while (*line && *line != ' ' && *line != '\t') ++line;
  }
  while (*line == ' ' || *line == '\t') ++line;
  if (!*line) {
    std::fprintf(stderr, "usage: hidden_station COMMAND LINE...\n");
    return 255;
  }
  HWINSTA own = GetProcessWindowStation();
  HWINSTA hidden = CreateWindowStationA("HalmoHiddenStation", 0, WINSTA_ALL_ACCESS, nullptr);
  if (!hidden || !SetProcessWindowStation(hidden)) {
    std::fprintf(stderr, "hidden_station: no window station (%lu)\n", GetLastError());
    return 255;
  }
  HDESK desktop = CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  SetProcessWindowStation(own);
  if (!desktop) {
    std::fprintf(stderr, "hidden_station: no desktop (%lu)\n", GetLastError());
    return 255;
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  char desktopName[] = "HalmoHiddenStation\\Default";
  startup.lpDesktop = desktopName;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string commandLine = line;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "hidden_station: cannot start %s (%lu)\n", line, GetLastError());
    return 255;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 255;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}
