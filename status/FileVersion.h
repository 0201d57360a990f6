#pragma once
// The version resource of a program file, as Explorer's properties show it:
// the "FileVersion" string of its first translation and the fixed numbers.

#include <windows.h>

#include <string>

struct FileVersionFacts {
  bool Read = false;
  DWORD Error = 0;            // why not: ERROR_FILE_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND, ...
  std::wstring FileVersion;   // the "FileVersion" string; empty when the resource has none
  WORD Numbers[4] = {0, 0, 0, 0};  // the fixed file version, major first
};

FileVersionFacts ReadFileVersion(const std::wstring& path);
