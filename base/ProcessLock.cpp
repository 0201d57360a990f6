#include "base/ProcessLock.h"

namespace base {

namespace {

// The process id in the low half; in the high half the low half of the
// process's creation time, which tells a reused id from the owner itself.
LONGLONG OwnerWord(DWORD processId, const FILETIME& created) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwLowDateTime) << 32) | processId);
}

LONGLONG ThisProcessWord() {
  static const LONGLONG word = [] {
    FILETIME created = {}, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return OwnerWord(GetCurrentProcessId(), created);
  }();
  return word;
}

// Whether the process that the word names has ended. A process we may not
// open (another user's) counts as alive: we cannot tell, and a wrong
// takeover would let two writers in at once.
bool OwnerEnded(LONGLONG word) {
  const DWORD processId = static_cast<DWORD>(word);
  KernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no process has that id
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return true;
  FILETIME created, exited, kernel, user;
  return GetProcessTimes(process.get(), &created, &exited, &kernel, &user) &&
         OwnerWord(processId, created) != word;
}

// A live owner holds the lock for one write: a few microseconds, unless it
// was preempted meanwhile. Only a lock that stays taken this long is worth
// asking the system about its owner, and then every so often.
constexpr ULONGLONG OwnerCheckMs = 20;

}  // namespace

bool ProcessLock::Open(const char* name) {
  Close();
  // A page of the paging file; the system fills it with zeros (free) when
  // the first process makes it, and it lasts while any process has it open.
  Mapping.reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONGLONG), name));
  if (!Mapping) return false;
  View.reset(MapViewOfFile(Mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG)));
  if (!View) {
    Mapping.reset();
    return false;
  }
  Owner = static_cast<LONGLONG volatile*>(View.get());
  return true;
}

void ProcessLock::Close() {
  Release();
  Owner = nullptr;
  View.reset();
  Mapping.reset();
}

bool ProcessLock::Acquire(DWORD waitMs) {
  if (!Owner || Held) return Held;
  const LONGLONG self = ThisProcessWord();
  ULONGLONG start = 0, nextCheck = 0;
  for (unsigned attempt = 0;; ++attempt) {
    const LONGLONG seen = InterlockedCompareExchange64(Owner, self, 0);
    if (seen == 0) break;
    // Only a lock found taken reads the clock: a free one costs this one
    // exchange and the one that gives it back.
    const ULONGLONG now = GetTickCount64();
    if (attempt == 0) {
      start = now;
      nextCheck = now + (waitMs == 0 ? 0 : OwnerCheckMs);
    }
    if (now >= nextCheck) {
      // Taken over only from the very owner found ended: should another
      // waiter have been quicker, the exchange fails and we wait for it.
      if (OwnerEnded(seen) && InterlockedCompareExchange64(Owner, self, seen) == seen) break;
      nextCheck = now + OwnerCheckMs;
    }
    if (now - start >= waitMs) return false;
    if (attempt < 64) {
      YieldProcessor();
    } else if (attempt < 128) {
      SwitchToThread();
    } else {
      Sleep(1);
    }
  }
  Held = true;
  return true;
}

void ProcessLock::Release() {
  if (!Held) return;
  Held = false;
  // Not ours any more only if a waiter wrongly found us ended; then the
  // lock is theirs and stays so.
  InterlockedCompareExchange64(Owner, 0, ThisProcessWord());
}

}  // namespace base
