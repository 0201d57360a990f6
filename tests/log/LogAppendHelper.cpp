// One of several processes that log into the same hour file at once, through
// the process-wide writer as the watchdog does. Arguments: a tag for this
// process, the number of threads, the entries each thread writes, and the
// name of an event that the test sets to let every process begin together.
// Each entry is "<tag> <thread> <sequence> " and a run of 'x' whose length
// changes with the sequence, then "\r\n". Sets "<event name>-ready-<tag>" once
// its file is open. Exit code 0 when everything was logged, 2 to 5 when the
// writer or the meeting with the test failed.

#include <windows.h>
#include <process.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "log/LogWriter.h"
#include "log/WriteLog.h"

namespace {

const char* gTag = "";
int gPerThread = 0;

unsigned __stdcall LogEntries(void* index) {
  const int thread = static_cast<int>(reinterpret_cast<uintptr_t>(index));
  for (int n = 0; n < gPerThread; ++n) {
    const std::string padding(static_cast<size_t>(n % 61), 'x');
    WriteLog("%s %d %d %s\r\n", gTag, thread, n, padding.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  gTag = argv[1];
  const int threads = atoi(argv[2]);
  gPerThread = atoi(argv[3]);
  const std::string event = argv[4];
  if (!TheLogWriter().Start("HalmoAppendTest")) return 3;
  if (!TheLogWriter().WaitForFirstOpening(10000) || !TheLogWriter().HasCurrentFileForTesting()) return 3;

  const base::KernelHandle ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, (event + "-ready-" + gTag).c_str()));
  const base::KernelHandle go(OpenEventA(SYNCHRONIZE, FALSE, event.c_str()));
  if (!ready || !go || !SetEvent(ready.get()) || WaitForSingleObject(go.get(), 60000) != WAIT_OBJECT_0) return 4;

  std::vector<base::KernelHandle> running;
  for (int t = 0; t < threads; ++t) {
    const uintptr_t thread = _beginthreadex(nullptr, 0, LogEntries, reinterpret_cast<void*>(static_cast<uintptr_t>(t)), 0, nullptr);
    if (thread == 0) return 5;
    running.emplace_back(reinterpret_cast<HANDLE>(thread));
  }
  for (const base::KernelHandle& thread : running) WaitForSingleObject(thread.get(), INFINITE);
  TheLogWriter().Stop();
  return 0;
}
