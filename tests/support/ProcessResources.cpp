#include "tests/support/ProcessResources.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>

namespace testsupport {

namespace {

size_t LowestFreeHandleSlot() {
  HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!probe) return 0;
  const size_t slot = reinterpret_cast<uintptr_t>(probe) / 4;
  CloseHandle(probe);
  return slot;
}

size_t ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  size_t count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace

ProcessResources MeasureProcessResources() {
  ProcessResources out{};
  // Threads and memory first: the snapshot's own handle is gone again by the
  // time the slot is taken.
  out.Threads = ThreadsOfThisProcess();
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                           sizeof memory)) {
    out.WorkingSetBytes = memory.WorkingSetSize;
    out.PrivateBytes = memory.PrivateUsage;
  }
  out.LowestFreeHandleSlot = LowestFreeHandleSlot();
  return out;
}

std::string Describe(const ProcessResources& r) {
  char text[160];
  snprintf(text, sizeof text, "handle slot %zu, %zu threads, working set %.1f MiB", r.LowestFreeHandleSlot,
           r.Threads, static_cast<double>(r.WorkingSetBytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace testsupport
