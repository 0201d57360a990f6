/*
 * Win32 helpers that report failure through an empty, false or marker result instead of throwing.
 * Directory paths end in a backslash throughout, and RemoveTree relies on that when it appends
 * names and the wildcard directly.
 */
#include "tests/support/TestSupport.h"

#include <vector>

#include "base/UniqueHandle.h"

namespace testsupport {

std::wstring FromCp949(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  // This call only measures. Given an explicit length, it counts no terminator, so n is exactly
  // the size of the result.
  int n = MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return L"<not code page 949>";
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
  return out;
}

std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  size_t slash = s.find_last_of('\\');
  return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs, DWORD pollMs) {
  DWORD start = GetTickCount();
  for (;;) {
    if (condition()) return true;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. The last check catches a condition that came true during the final sleep.
    if (GetTickCount() - start >= timeoutMs) return condition();
    Sleep(pollMs);
  }
}

namespace {
// Deletes depth first, since RemoveDirectoryA takes only an empty directory. Failures are ignored,
// so whatever cannot be deleted stays, along with its parents.
void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA data;
  base::FindHandle find(FindFirstFileA((dir + "*").c_str(), &data));
  if (find) {
    do {
      std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      std::string full = dir + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full + "\\");
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(find.get(), &data));
  }
  // The search ends before its directory is removed.
  find.reset();
  RemoveDirectoryA(dir.c_str());
}
}  // namespace

std::string ProgramLogFolder() { return ProgramDirectory() + "Log_Vesk_NurvoDServer\\"; }

void RemoveProgramLogFolder() { RemoveTree(ProgramLogFolder()); }

TempDirectory::TempDirectory() {
  char base[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, base);
  static LONG counter = 0;
  for (;;) {
    char name[MAX_PATH];
    // The process id separates programs running at once, the counter the objects within one. A
    // directory left by an earlier process with the same id just moves the loop to the next
    // number.
    wsprintfA(name, "%shalmo-%lu-%ld\\", base, GetCurrentProcessId(), InterlockedIncrement(&counter));
    if (CreateDirectoryA(name, nullptr)) {
      path_ = name;
      return;
    }
    // Any other error would repeat for ever; path_ stays empty, and the destructor then removes
    // nothing.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

TempDirectory::~TempDirectory() {
  if (!path_.empty()) RemoveTree(path_);
}

std::string ReadFileBytes(const std::string& path) {
  // Full sharing lets a file be read while another handle still writes to it.
  const base::FileHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  if (!file) return std::string();
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

bool AnyFileMatches(const std::string& pattern) {
  WIN32_FIND_DATAA data;
  return base::FindHandle(FindFirstFileA(pattern.c_str(), &data)).valid();
}

}  // namespace testsupport
