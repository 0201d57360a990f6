#pragma once
// The running copies of the watchdog's program, found read-only: a snapshot
// of the processes (Toolhelp), each one's name compared with the program's,
// and its full path asked for with the least access that gives it. Nothing
// is opened for more than that, and nothing is changed.

#include <windows.h>

#include <string>
#include <vector>

struct ProgramCopy {
  DWORD ProcessId = 0;
  std::wstring Path;   // empty when it could not be read
  DWORD PathError = 0; // why not
};

// The processes whose image name is programName (compared without regard
// to case). False, with *error set, when no snapshot could be taken.
bool ListProgramCopies(const wchar_t* programName, std::vector<ProgramCopy>* copies, DWORD* error);
