#include "base/File.h"

namespace base {

bool File::Open(const char* path, unsigned flags) {
  Close();
  constexpr unsigned known =
      modeWrite | modeReadWrite | shareDenyNone | modeCreate | modeNoTruncate | modeAppend;
  const unsigned access = flags & (modeWrite | modeReadWrite);
  if ((flags & ~known) != 0 || access == (modeWrite | modeReadWrite) ||
      ((flags & modeNoTruncate) && !(flags & modeCreate)) ||
      ((flags & modeAppend) && (access != modeReadWrite || ((flags & modeCreate) && !(flags & modeNoTruncate))))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD desired = GENERIC_READ;
  if (access == modeWrite) desired = GENERIC_WRITE;
  if (access == modeReadWrite) desired = GENERIC_READ | GENERIC_WRITE;
  // GENERIC_WRITE would bring FILE_WRITE_DATA, with which writes go to the
  // file position again. The read access is what LockFileEx asks of a handle.
  if (flags & modeAppend) desired = GENERIC_READ | FILE_APPEND_DATA;
  const DWORD share = (flags & shareDenyNone) ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  DWORD disposition = OPEN_EXISTING;
  if (flags & modeCreate) disposition = (flags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;

  HANDLE h = CreateFileA(path, desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // OPEN_ALWAYS and CREATE_ALWAYS report ERROR_ALREADY_EXISTS on success when
  // the file was there; that is no failure, so do not leave it behind.
  SetLastError(ERROR_SUCCESS);
  Handle.reset(h);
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

namespace {
OVERLAPPED AppendLockPosition() {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(File::AppendLockOffset);
  at.OffsetHigh = static_cast<DWORD>(File::AppendLockOffset >> 32);
  return at;
}
}  // namespace

bool File::LockForAppend() {
  const ULONGLONG deadline = GetTickCount64() + (AppendLockStuck ? 0 : AppendLockWaitMs);
  // Never a blocking lock: whoever else holds the byte (or the whole file)
  // would then hold up every thread that logs, and the watchdog's work with
  // them. Another writer of ours holds it for one WriteFile only.
  for (unsigned attempt = 0;; ++attempt) {
    OVERLAPPED at = AppendLockPosition();
    if (LockFileEx(Handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      AppendLockStuck = false;
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;  // no locks here: write without
    if (GetTickCount64() >= deadline) {
      AppendLockStuck = true;
      return false;
    }
    if (attempt < 64) {
      SwitchToThread();
    } else {
      Sleep(1);
    }
  }
}

void File::UnlockAfterAppend() {
  OVERLAPPED at = AppendLockPosition();
  UnlockFileEx(Handle.get(), 0, 1, 0, &at);
}

bool File::Append(const void* data, DWORD size) {
  if (!Handle.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const bool locked = LockForAppend();
  const bool written = Write(data, size);
  if (locked) {
    const DWORD error = GetLastError();  // the write's, for the caller
    UnlockAfterAppend();
    SetLastError(error);
  }
  return written;
}

}  // namespace base
