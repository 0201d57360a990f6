#pragma once
// What the running process holds, counted in ways that also work under Wine,
// for leak and soak checks:
// - handles: GetProcessHandleCount reports 0 under Wine, so we take the value
//   of a handle made and closed at once. Handles go to the lowest free slot,
//   so that value stays put while handles come and go and rises as leaked
//   ones fill the table from the bottom.
// - threads: a toolhelp snapshot of the process's threads.
// - memory: the working set. The private bytes (PrivateUsage) are always 0
//   under Wine, so the working set stands in for them.

#include <windows.h>

#include <cstddef>
#include <string>

namespace testsupport {

struct ProcessResources {
  size_t LowestFreeHandleSlot;  // handle value / 4
  size_t Threads;
  size_t WorkingSetBytes;
  size_t PrivateBytes;          // as reported; 0 under Wine
};

ProcessResources MeasureProcessResources();

// "handle slot 57, 9 threads, working set 12.3 MiB"
std::string Describe(const ProcessResources& resources);

}  // namespace testsupport
