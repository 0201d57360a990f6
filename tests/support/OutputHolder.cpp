// Run by tests/support/wine-run-output-check: ends at once with status 0,
// leaving behind a copy of itself that holds its standard output and error,
// as a Wine process started by a test can (Wine's desktop process does when
// a test program is the first to need the desktop).

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
    Sleep(60000);
    return 0;
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    std::printf("GetModuleFileNameA failed (error %lu)\n", GetLastError());
    return 1;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string line = std::string("\"") + path + "\" hold";
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(path, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::printf("CreateProcessA failed (error %lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("started a process that holds this output\n");
  std::fflush(stdout);
  return 0;
}
