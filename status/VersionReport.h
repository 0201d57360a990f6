#pragma once
// What --version shows: the status command's own version, and the
// FileVersion of the Halmo_01.exe that the installed service runs, read from
// that file's version resource (the program keeps its three switches; its
// version is in its resource, where Explorer's properties find it too).

#include <windows.h>

#include <string>

#include "status/FileVersion.h"
#include "status/ServiceQuery.h"

struct VersionReport {
  std::wstring StatusVersion;   // HALMO_STATUS_VERSION_TEXT
  ServiceFacts Service;         // the watchdog's service
  std::wstring Executable;      // from its ImagePath; empty when not installed
  FileVersionFacts Watchdog;

  void Gather();
  std::wstring Text() const;
  std::wstring Json() const;
};
