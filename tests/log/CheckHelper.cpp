// A program of the tests that breaks LogWriter's checked rule, so that a test
// can watch the check stop it:
//   log_check_helper stop-on-writer-thread   Stop from the writer's rotation thread
// The writer has no executable path, so nothing is written to disk. Exit
// code 0: the rule was broken and nothing stopped the program; 2: the case
// could not be set up; 3: the broken rule hung the program; 87: no such case.
#include <windows.h>

#include <cstring>

#include "log/LogWriter.h"

namespace {

LogWriter* gWriter = nullptr;

// The rotation thread reads the time first thing in each opening.
void StopWhileReadingTime(LogTime* now) {
  *now = LogTime{2024, 3, 15, 10, 0, 0, 0};
  gWriter->Stop();
}

DWORD NoModulePath(char* /*path*/, DWORD /*size*/) { return 0; }

int StopOnWriterThread() {
  // Never destroyed: unchecked, its rotation thread waits for itself.
  gWriter = new LogWriter(LogWriter::Hooks{&StopWhileReadingTime, &NoModulePath, 3600000, nullptr});
  if (!gWriter->Start("Check")) return 2;
  Sleep(10000);
  TerminateProcess(GetCurrentProcess(), 3);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  if (strcmp(argv[1], "stop-on-writer-thread") == 0) return StopOnWriterThread();
  return 87;
}
