// An ordinary Wine process that only waits, started by cmake/wine-run with the
// prefix's server and ended with it. Wine ends a prefix's services and system
// processes once no ordinary process is left; while this one runs, the prefix
// never reaches that moment in the middle of a run.
//
// It also holds the prefix's desktop. Wine starts the desktop's process
// (explorer.exe /desktop) from the first program that needs the desktop
// window, with that program's standard error, and ends it about a second
// after the desktop's last user has gone. Started from a test program, it
// would keep the test's output, and so ctest, open for as long as any other
// program uses the desktop. Made here, with standard I/O detached, and used
// for the whole run, it never is.

#include <windows.h>

#include <cstdio>

int main() {
  if (GetDesktopWindow() == nullptr) {
    std::printf("no desktop window (error %lu)\n", GetLastError());
    return 1;
  }
  // cmake/wine-run waits for this line before any program of the run starts.
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
