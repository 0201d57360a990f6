// Holds the append lock of a file, as another copy of the log writer does
// while it writes, or keeps it as a stuck one would. Arguments: the file's
// path and a base name of two events that the test made. Takes the lock
// (waiting up to 10 s), sets "<base>-held", keeps the lock until
// "<base>-release" is set, gives it back and ends with 0. Exit code 2 to 4
// when something failed before the lock was held.

#include <windows.h>

#include <string>

#include "base/UniqueHandle.h"
#include "log/AppendLock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string base = argv[2];
  base::FileHandle file(CreateFileA(argv[1], FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  char name[AppendLock::kNameSize];
  if (!file.valid() || !AppendLock::Name(file.get(), name, sizeof name)) return 3;
  const base::KernelHandle lock(CreateMutexA(nullptr, FALSE, name));
  if (!lock) return 3;
  base::KernelHandle held(OpenEventA(EVENT_MODIFY_STATE, FALSE, (base + "-held").c_str()));
  base::KernelHandle release(OpenEventA(SYNCHRONIZE, FALSE, (base + "-release").c_str()));
  if (!held || !release || WaitForSingleObject(lock.get(), 10000) != WAIT_OBJECT_0) return 4;
  SetEvent(held.get());
  WaitForSingleObject(release.get(), INFINITE);
  ReleaseMutex(lock.get());
  return 0;
}
