#pragma once
// What Halmo_Status.exe learns from the file system: the log folder's
// listing and files (LogScan) and whether the service's program exists. A
// file system can hold a call for ever (a share that stopped answering, a
// scanning filter that hangs), and a thread inside such a call keeps its
// whole process alive, through TerminateProcess and ExitProcess too. So these
// facts are gathered in a helper process, Halmo_Status.exe started again with
// kFileSystemHelperSwitch: the ask goes to it and its facts come back on one
// named pipe, which the caller reads with a deadline. At the deadline the
// helper is abandoned: its pipe is cancelled and the process is told to end
// (it ends when the file system lets it go); it runs in a job that ends it
// with the caller, whatever way the caller ends. The caller's process
// touches no file system for these facts, so it ends on time.

#include <windows.h>

#include <string>

#include "status/LogScan.h"

inline constexpr wchar_t kFileSystemHelperSwitch[] = L"--file-system-helper";

struct FileSystemAsk {
  LogScanOptions Scan{};
  std::wstring Program;  // empty: not asked
};

struct FileSystemFacts {
  bool Answered = false;    // the helper's facts came back whole
  bool TimedOut = false;    // not answered by the deadline
  DWORD HelperError = 0;    // not answered for another reason (no process, no pipe, a broken reply)
  LogScanResult Log;
  bool ProgramExists = false;
};

// The facts gathered here, in this process: the helper's work.
FileSystemFacts GatherFileSystemFacts(const FileSystemAsk& ask);
// The facts gathered by a helper process of this program, waited for until
// GetTickCount64() reaches deadlineTick.
FileSystemFacts GatherFileSystemFactsInHelper(const FileSystemAsk& ask, ULONGLONG deadlineTick);
// The helper's main: reads the ask on standard input, writes the facts on
// standard output (both the one pipe), and returns the exit code.
int RunFileSystemHelper();

// The wire format between the two (length-prefixed, little-endian); a
// decoder refuses anything short, long or out of range.
std::string EncodeAsk(const FileSystemAsk& ask);
bool DecodeAsk(const std::string& bytes, FileSystemAsk* ask);
std::string EncodeFacts(const FileSystemFacts& facts);
bool DecodeFacts(const std::string& bytes, FileSystemFacts* facts);
