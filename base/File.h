#pragma once
// An open disk file, reduced to what an appending log needs: open (existing or
// created) for reading and writing with full sharing, move to the end, write a
// run of bytes with one WriteFile, close; or open for appending only, so that
// every run goes to the file's current end whoever else writes to it. Our
// stand-in for the kit's file class; the flag names and values follow that
// class so that a reader who knows it sees the same opening (modeAppend is
// ours: the kit's class has no such mode).
//
// Nothing is buffered: once Write returns true the bytes are the operating
// system's, and they survive the end of the process.
//
// Results are booleans with the Win32 error left as the thread's last error.
// Not thread-safe: one thread at a time uses an object.

#include <windows.h>

#include "base/UniqueHandle.h"

namespace base {

class File {
 public:
  // Access (one of the first three), sharing and creation, or-ed together.
  enum OpenFlags : unsigned {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareDenyNone = 0x0040,    // others may read and write at the same time
    modeCreate = 0x1000,       // create the file, emptying one that exists
    modeNoTruncate = 0x2000,   // with modeCreate: an existing file keeps its bytes
    // With modeWrite: the handle may write only at the file's end
    // (FILE_APPEND_DATA without FILE_WRITE_DATA); write with Append. An
    // append-only handle never empties a file, so with modeCreate it needs
    // modeNoTruncate.
    modeAppend = 0x0100,
  };
  enum SeekPosition { begin = FILE_BEGIN, current = FILE_CURRENT, end = FILE_END };

  File() = default;
  virtual ~File() = default;  // an open file is closed

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path; a file this object held before is closed first. Without
  // modeCreate the file must exist. Without shareDenyNone nobody else may
  // open the file while we hold it. Unknown flags fail with
  // ERROR_INVALID_PARAMETER.
  bool Open(const char* path, unsigned flags);

  // Moves the file position; the new position goes to *position when given.
  bool Seek(LONGLONG offset, SeekPosition from, ULONGLONG* position = nullptr);

  // Writes all size bytes with one WriteFile at the file position. False when
  // the call fails or writes fewer bytes (a full disk): the caller learns that
  // the run did not get into the file whole.
  bool Write(const void* data, DWORD size);

  // For a file opened with modeAppend: writes all size bytes with one
  // WriteFile at the file's end as it is at that moment, wherever others have
  // moved it (grown or cut). False, as Write, when the run did not get into
  // the file whole. Between processes Windows keeps each such run whole; an
  // owner that must also hold Wine to that takes a lock of its own around
  // the run.
  bool Append(const void* data, DWORD size);

  void Close() { Handle.reset(); }
  bool IsOpen() const { return Handle.valid(); }

  FileHandle Handle;
};

}  // namespace base
