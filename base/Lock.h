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
// thread that holds it. Between processes, a named mutex is the lock (base/File.h).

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
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Lock& lock_;
  };

 private:
  CRITICAL_SECTION section_;
};

}  // namespace base
