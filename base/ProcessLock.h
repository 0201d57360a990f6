#pragma once
// A lock that processes of one session meet by name: one word in a small
// named shared page, taken with a compare-and-exchange, so that taking and
// giving back a free lock costs no call into the system. The word holds the
// owner's process id and a stamp of that process's creation time, so that a
// waiter can tell when the owner has ended (or its id was given to another
// process) and take the lock over: a process that dies holding it holds no
// one up for more than a few tens of milliseconds.
//
// Meant for short holds (one WriteFile). A waiter spins, then yields, then
// sleeps, for at most the time it is given. Not for threads of one process
// against each other: every holder in a process carries the same owner word,
// so the owner is serialising them already (the log writer's lock). One
// object is used by one thread at a time.

#include <windows.h>

#include "base/UniqueHandle.h"

namespace base {

class ProcessLock {
 public:
  ProcessLock() = default;
  ~ProcessLock() { Close(); }  // gives back a lock still held
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Makes or opens the shared page of that name; a lock held before is given
  // back and closed first. False, with the Win32 error, when the page cannot
  // be had (the object is then closed and Acquire fails at once).
  bool Open(const char* name);
  void Close();
  bool IsOpen() const { return Owner != nullptr; }

  // Takes the lock. A free lock is taken at once; one whose owner has ended
  // is taken over; one that a live process holds is waited for at most
  // waitMs (with 0: one try, and one look at whether the owner lives).
  // False when the time ran out or the object is not open.
  bool Acquire(DWORD waitMs);
  // Gives the lock back, only if this object still holds it.
  void Release();
  bool IsHeld() const { return Held; }

 private:
  KernelHandle Mapping;
  MappedView View;
  LONGLONG volatile* Owner = nullptr;  // at the page's start: 8-byte aligned
  bool Held = false;
};

}  // namespace base
