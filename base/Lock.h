#pragma once
// A lock for the threads of one process: a critical section made with the
// object and deleted with it, held only through a scoped guard, so that no
// way out of a guarded block leaves it taken.
//     base::Lock lock;
//     {
//       const base::Lock::Guard hold(lock);
//       ...
//     }
// Like the critical section under it, the lock may be taken again by the
// thread that holds it. A guard can also wait on a condition variable, which
// gives the lock up for the wait and takes it again before it returns.

#include <windows.h>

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
    explicit Guard(Lock& lock) : lock_(lock) { EnterCriticalSection(&lock_.section_); }
    ~Guard() { LeaveCriticalSection(&lock_.section_); }
    // SleepConditionVariableCS: false when the time ran out (or the wait
    // failed); the lock is held again either way. Wake-ups can come without
    // a cause, so the caller checks its condition again.
    bool Wait(CONDITION_VARIABLE& condition, DWORD timeoutMs) {
      return SleepConditionVariableCS(&condition, &lock_.section_, timeoutMs) != FALSE;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Lock& lock_;
  };

  // Holds the lock when it is free at its construction (TryEnterCriticalSection),
  // to its end; never waits.
  class TryGuard {
   public:
    explicit TryGuard(Lock& lock) : lock_(lock), held_(TryEnterCriticalSection(&lock.section_) != FALSE) {}
    ~TryGuard() {
      if (held_) LeaveCriticalSection(&lock_.section_);
    }
    TryGuard(const TryGuard&) = delete;
    TryGuard& operator=(const TryGuard&) = delete;
    bool Held() const { return held_; }

   private:
    Lock& lock_;
    const bool held_;
  };

 private:
  CRITICAL_SECTION section_;
};

}  // namespace base
