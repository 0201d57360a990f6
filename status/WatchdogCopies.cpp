/*
 * Walks a snapshot of the running processes and collects those with the given image name, each
 * with its full path or the reason it could not be read.
 */
#include "status/WatchdogCopies.h"

#include <tlhelp32.h>

#include <string>

#include "base/UniqueHandle.h"

bool ListProgramCopies(const wchar_t* programName, std::vector<ProgramCopy>* copies, DWORD* error) {
  copies->clear();
  *error = 0;
  // Not a KernelHandle: a failed snapshot is INVALID_HANDLE_VALUE, not null.
  base::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    *error = GetLastError();
    return false;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (lstrcmpiW(entry.szExeFile, programName) != 0) continue;
    ProgramCopy copy;
    copy.ProcessId = entry.th32ProcessID;
    const base::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    // size goes in as the buffer's capacity in characters and comes back as the path's length
    // without the terminator.
    if (process && QueryFullProcessImageNameW(process.get(), 0, &path[0], &size)) {
      copy.Path.assign(path, 0, size);
    } else {
      copy.PathError = GetLastError();
    }
    copies->push_back(copy);
  }
  return true;
}
