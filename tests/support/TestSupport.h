#pragma once
// Helpers shared by the tests: code-page conversion for comparing the
// product's Korean texts, paths of the build's programs, waiting for a
// condition with a deadline.

#include <windows.h>

#include <functional>
#include <string>

namespace testsupport {

// Decodes bytes in code page 949 to UTF-16; an invalid sequence fails the
// conversion and yields a text that compares unequal to any expected one.
std::wstring FromCp949(const std::string& bytes);

// Directory holding the running test program (and every program of the
// build), with a trailing backslash.
std::string ProgramDirectory();

// The log folder of the product's service name in ProgramDirectory(), with a
// trailing backslash, and its removal with the files in it (see
// ProgramLogFolder.h).
std::string ProgramLogFolder();
void RemoveProgramLogFolder();

// Polls until the condition holds or the time runs out; true when it held.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs, DWORD pollMs = 10);

// A fresh empty directory below the system's temporary directory, removed
// with its contents when the object ends.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }  // ends in a backslash
 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Whether a file or directory matches the path, whose last part may hold
// wildcards ("C:\\dir\\*.txt").
bool AnyFileMatches(const std::string& pattern);

}  // namespace testsupport
