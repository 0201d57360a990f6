#pragma once
// The lock that every copy of the log writer holds while it appends one entry
// to an hour file, so that entries of two processes never land on one offset.
//
// Windows appends each write of an append-only handle at the end in one step,
// so there the entries stay whole without it. Wine 8 appends in two (fstat,
// then pwrite at that size), and two processes can write at the same size:
// the lock is what keeps Wine to Windows' behaviour.
//
// A named mutex called after the open file's identity (Name), so every
// appender of the file meets it by whatever path it opened the file. The name
// lies in the Global\ namespace: the service runs in session 0 and a copy run
// from a console in the user's session, and a Local\ name would give each
// session a mutex of its own. Opening a Global\ mutex that exists needs only
// the access its list grants; making one from a session other than 0 needs
// SeCreateGlobalPrivilege (administrators have it, ordinary users do not).
// A copy that can neither make nor open it still logs, without the lock, and
// says so once (Trouble).
//
// One thread uses an object (the writer's own thread), beside the file it
// belongs to.

#include <windows.h>

#include "base/UniqueHandle.h"

class AppendLock {
 public:
  // A holder that keeps the mutex longer than this is waited for this long
  // each time: the run of entries then goes in without it, and the next run
  // waits again. A holder dies holding it, or holds it for one run; waiting
  // on every run keeps the lock a lock for every entry after the stall.
  static constexpr DWORD kWaitMs = 1000;
  static constexpr size_t kNameSize = 64;

  // "Global\Halmo_FileAppend_<volume serial>_<file index>" (hex) of an open
  // file, into name. False when the identity cannot be read or the name does
  // not fit.
  [[nodiscard]] static bool Name(HANDLE file, char* name, size_t size);

  AppendLock() = default;
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;

  // Makes or opens the mutex of the open file; a lock it held before is
  // closed first. Where it cannot be had, Trouble tells why and entries go in
  // without it.
  void Open(HANDLE file);
  void Close();

  // Why entries of this open file went in without the mutex: the Win32 error
  // of its making or opening (ERROR_INVALID_HANDLE: the name belongs to an
  // object of another kind; ERROR_ACCESS_DENIED: a mutex that shuts us out,
  // or no right to make a Global\ one), or WAIT_TIMEOUT when a holder kept
  // it past kWaitMs. Given once per Open, 0 afterwards and while there is no
  // such trouble.
  [[nodiscard]] DWORD TakeTrouble();
  // The waits for the mutex that ran out since Open.
  [[nodiscard]] DWORD TimeOuts() const { return TimeOuts_; }

  // Holds the mutex, when it can be had in time, from its construction to its
  // end. A mutex whose holder died counts as had (WAIT_ABANDONED).
  class Guard {
   public:
    explicit Guard(AppendLock& lock);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool Held() const { return Held_; }

   private:
    AppendLock& Lock_;
    bool Held_ = false;
  };

 private:
  base::KernelHandle Mutex;  // null when it cannot be had
  DWORD TimeOuts_ = 0;
  DWORD Trouble = 0;
  bool TroubleTaken = false;
};
