// Helper program of the watchdog tests: starts the process-wide watchdog,
// waits until a restart has logged its first entry, ends the watchdog in
// order and returns, so that static destruction runs as it does at the end
// of a real run. Exit code 0 on that path, 2 when no entry came in time.

#include <windows.h>

#include <string>

#include "base/UniqueHandle.h"
#include "watchdog/WatchdogApp.h"

int main() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path);
  dir.erase(dir.find_last_of('\\') + 1);
  const std::string pattern = dir + "Log_Vesk_NurvoDServer\\*.txt";

  if (!TheWatchdogApp().Start("Vesk_NurvoD")) return 3;
  for (int i = 0; i < 1500; ++i) {
    WIN32_FIND_DATAA data;
    const bool written = base::FindHandle(FindFirstFileA(pattern.c_str(), &data)).valid() && data.nFileSizeLow > 0;
    if (written) {
      TheWatchdogApp().Stop();
      return 0;
    }
    Sleep(10);
  }
  TheWatchdogApp().Stop();
  return 2;
}
