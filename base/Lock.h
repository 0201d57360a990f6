#pragma once
// A lock for the threads of one process: a critical section made with the
// object and deleted with it, held only through a scoped guard, so that no
// way out of a guarded block leaves it taken.
//     base::Lock lock;
//     {
//       const base::Lock::Guard hold(lock);
//       ...
//     }
// A lock is never taken again by the thread that holds it (the critical
// section under it would allow that, and hide a caller that meets its own
// half-done state); checked builds stop such a caller (base/Check.h). A guard
// can also wait on a condition variable, which gives the lock up for the wait
// and takes it again before it returns.

#include <windows.h>

#include <atomic>

#include "base/Check.h"

namespace base {

class Lock {
 public:
  Lock() { InitializeCriticalSection(&section_); }
  ~Lock() { DeleteCriticalSection(&section_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Holds the lock from its construction to its end.
  class Guard {
   public:
    explicit Guard(Lock& lock) : lock_(lock) { lock_.Take(); }
    ~Guard() { lock_.Give(); }
    // SleepConditionVariableCS: false when the time ran out (or the wait
    // failed); the lock is held again either way. Wake-ups can come without
    // a cause, so the caller checks its condition again.
    bool Wait(CONDITION_VARIABLE& condition, DWORD timeoutMs) {
      lock_.NoteOwner(0);
      const bool woken = SleepConditionVariableCS(&condition, &lock_.section_, timeoutMs) != FALSE;
      lock_.NoteOwner(GetCurrentThreadId());
      return woken;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Lock& lock_;
  };

 private:
  void Take() {
    CheckNotHeld();
    EnterCriticalSection(&section_);
    NoteOwner(GetCurrentThreadId());
  }
  void Give() {
    NoteOwner(0);
    LeaveCriticalSection(&section_);
  }

#if defined(HALMO_CHECKS)
  // The thread that holds the lock, 0 while none does. Only the holder
  // writes its own id, so a thread that reads its own id here holds it.
  std::atomic<DWORD> owner_{0};
  void CheckNotHeld() const {
    HALMO_CHECK(owner_.load(std::memory_order_relaxed) != GetCurrentThreadId(),
                "a Lock is never taken again by the thread that holds it");
  }
  void NoteOwner(DWORD threadId) { owner_.store(threadId, std::memory_order_relaxed); }
#else
  void CheckNotHeld() const {}
  void NoteOwner(DWORD) {}
#endif

  CRITICAL_SECTION section_;
};

}  // namespace base
