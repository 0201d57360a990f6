#include "log/AppendLock.h"

#include <cstdio>
#include <initializer_list>

namespace {

// The mutex's access list: SYSTEM and Administrators, which the service and
// an administrator's tools run as, and the user of this process (a copy run
// from a console), each with full access; nobody else may open it.
class AppendLockSecurity {
 public:
  // False when a part of it cannot be had.
  bool Make() {
    DWORD size = sizeof System;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, System, &size)) return false;
    size = sizeof Administrators;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, Administrators, &size)) return false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const base::KernelHandle tokenHolder(token);
    if (!GetTokenInformation(token, TokenUser, User, sizeof User, &size)) return false;
    const PSID user = reinterpret_cast<TOKEN_USER*>(User)->User.Sid;
    if (!InitializeAcl(reinterpret_cast<ACL*>(Acl), sizeof Acl, ACL_REVISION)) return false;
    for (PSID sid : {static_cast<PSID>(System), static_cast<PSID>(Administrators), user}) {
      if (!AddAccessAllowedAce(reinterpret_cast<ACL*>(Acl), ACL_REVISION, MUTEX_ALL_ACCESS, sid)) return false;
    }
    if (!InitializeSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&Descriptor, TRUE, reinterpret_cast<ACL*>(Acl), FALSE)) {
      return false;
    }
    Attributes = SECURITY_ATTRIBUTES{sizeof Attributes, &Descriptor, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* Get() { return &Attributes; }

 private:
  alignas(8) BYTE System[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE Administrators[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE User[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE Acl[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  SECURITY_DESCRIPTOR Descriptor;
  SECURITY_ATTRIBUTES Attributes;
};

// What waiting for the mutex and giving it back ask of a handle. CreateMutexA
// would ask for MUTEX_ALL_ACCESS on a mutex that exists, which its list may
// refuse where these two are granted.
constexpr DWORD kUseAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

}  // namespace

bool AppendLock::Name(HANDLE file, char* name, size_t size) {
  BY_HANDLE_FILE_INFORMATION identity;
  if (!GetFileInformationByHandle(file, &identity)) return false;
  const int length = snprintf(name, size, "Global\\Halmo_FileAppend_%08lX_%08lX%08lX", identity.dwVolumeSerialNumber,
                              identity.nFileIndexHigh, identity.nFileIndexLow);
  return length > 0 && static_cast<size_t>(length) < size;
}

void AppendLock::Open(HANDLE file) {
  Close();
  char name[kNameSize];
  if (!Name(file, name, sizeof name)) {
    Trouble = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_NAME;
    return;
  }
  // An existing mutex of that name is opened, and its own access list holds;
  // ours applies only to one made here.
  AppendLockSecurity security;
  Mutex.reset(CreateMutexExA(security.Make() ? security.Get() : nullptr, name, 0, kUseAccess));
  if (!Mutex) Trouble = GetLastError();
  // A mutex that another writer made reports ERROR_ALREADY_EXISTS; that is
  // no failure, so do not leave it behind.
  if (Mutex) SetLastError(ERROR_SUCCESS);
}

void AppendLock::Close() {
  Mutex.reset();
  TimeOuts_ = 0;
  Trouble = 0;
  TroubleTaken = false;
}

DWORD AppendLock::TakeTrouble() {
  if (TroubleTaken || Trouble == 0) return 0;
  TroubleTaken = true;
  return Trouble;
}

AppendLock::Guard::Guard(AppendLock& lock) : Lock_(lock) {
  if (!Lock_.Mutex) return;
  // Another writer holds the mutex for one run only. One that keeps it
  // longer costs each run the full wait, never the lock itself: a time-out
  // lets this run in without it, is counted, and is told once per file.
  const DWORD woke = WaitForSingleObject(Lock_.Mutex.get(), kWaitMs);
  Held_ = woke == WAIT_OBJECT_0 || woke == WAIT_ABANDONED;
  if (Held_) return;
  ++Lock_.TimeOuts_;
  if (Lock_.Trouble == 0) Lock_.Trouble = WAIT_TIMEOUT;
}

AppendLock::Guard::~Guard() {
  if (!Held_) return;
  const DWORD error = GetLastError();  // the guarded write's, for its caller
  ReleaseMutex(Lock_.Mutex.get());
  SetLastError(error);
}
