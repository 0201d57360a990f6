#include "base/File.h"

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
  // file position again. FILE_READ_ATTRIBUTES lets the owner read the file's
  // identity (GetFileInformationByHandle), which names the log's append lock.
  if (flags & modeAppend) desired = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD share = (flags & shareDenyNone) ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  DWORD disposition = OPEN_EXISTING;
  if (flags & modeCreate) disposition = (flags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;

  HANDLE h = CreateFileA(path, desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  Handle.reset(h);
  // OPEN_ALWAYS and CREATE_ALWAYS report ERROR_ALREADY_EXISTS on success when
  // the file was there; that is no failure, so do not leave it behind.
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

bool File::Append(const void* data, DWORD size) {
  if (!Handle.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A handle opened with FILE_APPEND_DATA alone writes at the end whatever
  // the position: the plain write is the append.
  return Write(data, size);
}

}  // namespace base
