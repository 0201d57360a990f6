#include "base/File.h"

#include <cstdio>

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
  // the file was there, and so does a lock's page that another writer made;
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

void File::OpenAppendLock() {
  char name[AppendLockNameSize];
  // Without the shared page the runs go in without a lock: still whole on
  // Windows; under Wine two processes could then meet as File.h says.
  if (!AppendLockName(Handle.get(), name, sizeof name) || !AppendLock.Open(name)) AppendLock.Close();
}

bool File::Append(const void* data, DWORD size) {
  if (!Handle.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Another writer of ours holds the lock for one WriteFile only; one that
  // keeps it longer is waited for once, then not again until we get it.
  const bool locked = AppendLock.Acquire(AppendLockStuck ? 0 : AppendLockWaitMs);
  AppendLockStuck = AppendLock.IsOpen() && !locked;
  const bool written = Write(data, size);
  if (locked) {
    const DWORD error = GetLastError();  // the write's, for the caller
    AppendLock.Release();
    SetLastError(error);
  }
  return written;
}

}  // namespace base
