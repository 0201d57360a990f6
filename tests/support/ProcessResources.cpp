#include "tests/support/ProcessResources.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>

#include "base/UniqueHandle.h"

namespace testsupport {

namespace {

size_t LowestFreeHandleSlot() {
  HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!probe) return 0;
  const size_t slot = reinterpret_cast<uintptr_t>(probe) / 4;
  CloseHandle(probe);
  return slot;
}

size_t OpenHandles() {
  // Far more than the handles that are ever open for a moment at once above
  // a leaked one, and few enough that a scan takes a fraction of a second
  // under Wine (each value that is no handle costs a server round trip).
  constexpr size_t kGapAfterLast = 1024;
  size_t open = 0;
  size_t gap = 0;
  for (uintptr_t value = 4; gap < kGapAfterLast; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++open;
      gap = 0;
    } else {
      ++gap;
    }
  }
  return open;
}

}  // namespace

size_t ThreadsOfThisProcess() {
  const base::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  const DWORD self = GetCurrentProcessId();
  size_t count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  return count;
}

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
  out.OpenHandles = OpenHandles();
  out.LowestFreeHandleSlot = LowestFreeHandleSlot();
  return out;
}

std::string Describe(const ProcessResources& r) {
  char text[160];
  snprintf(text, sizeof text, "%zu handles (lowest free slot %zu), %zu threads, working set %.1f MiB",
           r.OpenHandles, r.LowestFreeHandleSlot, r.Threads,
           static_cast<double>(r.WorkingSetBytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace testsupport
