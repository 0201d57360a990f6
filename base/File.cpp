#include "base/File.h"

#include <cstdio>
#include <initializer_list>

namespace base {

bool File::Open(const char* path, unsigned flags) {
  Close();
  constexpr unsigned known =
      modeWrite | modeReadWrite | shareDenyNone | modeCreate | modeNoTruncate | modeAppend;
  const unsigned access = flags & (modeWrite | modeReadWrite);
  if ((flags & ~known) != 0 || access == (modeWrite | modeReadWrite) ||
      ((flags & modeNoTruncate) && !(flags & modeCreate)) ||
      ((flags & modeAppend) && (access != modeWrite || ((flags & modeCreate) && !(flags & modeNoTruncate))))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD desired = GENERIC_READ;
  if (access == modeWrite) desired = GENERIC_WRITE;
  if (access == modeReadWrite) desired = GENERIC_READ | GENERIC_WRITE;
  // GENERIC_WRITE would bring FILE_WRITE_DATA, with which writes go to the
  // file position again. FILE_READ_ATTRIBUTES is what the file's identity
  // (for the append lock's name) asks of a handle.
  if (flags & modeAppend) desired = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD share = (flags & shareDenyNone) ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  DWORD disposition = OPEN_EXISTING;
  if (flags & modeCreate) disposition = (flags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;

  HANDLE h = CreateFileA(path, desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  Handle.reset(h);
  if (flags & modeAppend) OpenAppendLock();
  // OPEN_ALWAYS and CREATE_ALWAYS report ERROR_ALREADY_EXISTS on success when
  // the file was there, and so does a mutex that another writer made;
  // that is no failure, so do not leave it behind.
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool File::Seek(LONGLONG offset, SeekPosition from, ULONGLONG* position) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER moved;
  if (!SetFilePointerEx(Handle.get(), distance, &moved, static_cast<DWORD>(from))) return false;
  if (position) *position = static_cast<ULONGLONG>(moved.QuadPart);
  return true;
}

bool File::Write(const void* data, DWORD size) {
  DWORD written = 0;
  if (!WriteFile(Handle.get(), data, size, &written, nullptr)) return false;
  if (written != size) {
    SetLastError(ERROR_DISK_FULL);
    return false;
  }
  return true;
}

bool File::AppendLockName(HANDLE file, char* name, size_t size) {
  BY_HANDLE_FILE_INFORMATION identity;
  if (!GetFileInformationByHandle(file, &identity)) return false;
  const int length = snprintf(name, size, "Local\\Halmo_FileAppend_%08lX_%08lX%08lX", identity.dwVolumeSerialNumber,
                              identity.nFileIndexHigh, identity.nFileIndexLow);
  return length > 0 && static_cast<size_t>(length) < size;
}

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
    const KernelHandle tokenHolder(token);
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

}  // namespace

void File::OpenAppendLock() {
  char name[AppendLockNameSize];
  if (!AppendLockName(Handle.get(), name, sizeof name)) {
    AppendLockTrouble = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_NAME;
    return;
  }
  AppendLockSecurity security;
  // An existing mutex of that name is opened, and its own access list holds;
  // ours applies only to one made here.
  AppendLock.reset(CreateMutexA(security.Make() ? security.Get() : nullptr, FALSE, name));
  if (!AppendLock) AppendLockTrouble = GetLastError();
}

bool File::Append(const void* data, DWORD size) {
  if (!Handle.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Another writer of ours holds the mutex for one WriteFile only; one that
  // keeps it longer is waited for once, then not again until we get it.
  bool locked = false;
  if (AppendLock) {
    const DWORD woke = WaitForSingleObject(AppendLock.get(), AppendLockStuck ? 0 : AppendLockWaitMs);
    locked = woke == WAIT_OBJECT_0 || woke == WAIT_ABANDONED;
    AppendLockStuck = !locked;
    if (!locked && AppendLockTrouble == 0) AppendLockTrouble = WAIT_TIMEOUT;
  }
  const bool written = Write(data, size);
  if (locked) {
    const DWORD error = GetLastError();  // the write's, for the caller
    ReleaseMutex(AppendLock.get());
    SetLastError(error);
  }
  return written;
}

DWORD File::TakeAppendLockTrouble() {
  if (AppendLockTroubleTaken || AppendLockTrouble == 0) return 0;
  AppendLockTroubleTaken = true;
  return AppendLockTrouble;
}

}  // namespace base
