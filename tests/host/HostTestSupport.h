#pragma once
// Helpers of the service host's tests: running a copy of the executable and
// reading what it writes, watching for its message boxes, and putting the
// prefix's registry and Service Control Manager back to a clean state.

#include <windows.h>

#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/support/Program.h"
#include "tests/support/TestSupport.h"

namespace hosttest {

extern const char kServiceName[];  // "Vesk_NurvoD"

// Running a program: kept in tests/support, named here as the host's tests
// have always named them.
using testsupport::MessageBoxSeen;
using testsupport::Program;
using testsupport::RunResult;
using testsupport::RunToEnd;

// A copy of a program of the build as <dir>Halmo_01.exe in a fresh temporary
// directory (below an extra subdirectory when one is given).
class ExecutableCopy {
 public:
  explicit ExecutableCopy(const std::string& programName, const std::string& subdirectory = "");
  const std::string& Directory() const { return directory_; }  // ends in a backslash
  const std::string& Path() const { return path_; }
  std::string Quoted() const { return "\"" + path_ + "\""; }
  std::vector<std::string> Records() const;  // lines of records.txt, in order
  std::vector<std::string> Files() const;    // names in Directory()
  void WriteWatchdogIni(const std::string& settings) const;  // "key=value" lines

 private:
  testsupport::TempDirectory temp_;
  std::string directory_;
  std::string path_;
};

// Registry state of the module under HKEY_CLASSES_ROOT.
std::string AppIdKeyPath();  // "AppID\\{...}"
bool KeyExists(HKEY root, const std::string& path);
// The string value, or "<absent>" when the key or value is missing.
std::string ReadString(HKEY root, const std::string& path, const char* value);
void RemoveRegistration();
// Writes what registration as a service would write, without running it:
// the AppID key with "LocalService" given (none when empty).
void WriteAppIdKey(const std::string& localService);

// The Service Control Manager.
DWORD ServiceState(const char* name = kServiceName);  // 0 when not installed
bool WaitForServiceState(DWORD state, DWORD timeoutMs, const char* name = kServiceName);
DWORD ServiceProcessId(const char* name = kServiceName);
// Stops the service, waits for it and its process to end, deletes it and
// waits until it is gone.
void RemoveServiceAndWait(const char* name = kServiceName);
// Installs the service with the given command line, on demand start.
bool CreateTestService(const std::string& commandLine, const char* name = kServiceName);
bool StartTestService(const char* name = kServiceName);
// ControlService; returns its error (0 on success) and the status it gave.
DWORD SendControl(DWORD control, SERVICE_STATUS* status = nullptr, const char* name = kServiceName);

}  // namespace hosttest
