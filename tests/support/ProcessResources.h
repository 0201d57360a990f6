#pragma once
// What the running process holds, counted in ways that also work under Wine,
// for leak and soak checks:
// - handles: GetProcessHandleCount reports 0 under Wine. We count the handle
//   values that GetHandleInformation accepts, from the first up to a long run
//   of values that are none (handles are numbered from the bottom of the
//   table up). We also take the value of a handle made and closed at once,
//   the lowest free slot; it rises only when leaked handles fill the table
//   from the bottom, and a handle leaked while others are open for a moment
//   lands above them and leaves a hole below, so that value alone misses
//   leaks on busy threads.
// - threads: a toolhelp snapshot of the process's threads.
// - memory: the working set. The private bytes (PrivateUsage) are always 0
//   under Wine, so the working set stands in for them.

#include <windows.h>

#include <cstddef>
#include <string>

namespace testsupport {

struct ProcessResources {
  size_t OpenHandles;
  size_t LowestFreeHandleSlot;  // handle value / 4
  size_t Threads;
  size_t WorkingSetBytes;
  size_t PrivateBytes;          // as reported; 0 under Wine
};

ProcessResources MeasureProcessResources();

// The process's threads alone, from one toolhelp snapshot; 0 when none can
// be taken.
size_t ThreadsOfThisProcess();

// "41 handles (lowest free slot 57), 9 threads, working set 12.3 MiB"
std::string Describe(const ProcessResources& resources);

}  // namespace testsupport
