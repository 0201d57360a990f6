#pragma once
// Helpers of the status command's tests: log files written as the watchdog
// writes them (code page 949 bytes made here from UTF-16 texts), and runs of
// Halmo_Status.exe with its output read back.

#include <windows.h>

#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/support/TestSupport.h"

namespace statustest {

// UTF-16 to code page 949 bytes: the tests write their Korean as UTF-16
// literals and make the log's bytes from them.
std::string Cp949(const std::wstring& text);
std::wstring FromUtf8(const std::string& bytes);

// One entry as the log writer writes it: "[hh:mm:ss:ms] (thread) " then the
// message, its own CR LF and the writer's CR LF.
std::string Entry(const SYSTEMTIME& at, unsigned long thread, const std::wstring& message);

// "Vesk_NurvoD_Log_YYYYMMDDHH.txt" for the hour of the time.
std::string LogFileName(const SYSTEMTIME& hour);

// Local time moved by a number of minutes (negative: earlier).
SYSTEMTIME Shifted(const SYSTEMTIME& time, long long minutes);
SYSTEMTIME Time(int year, int month, int day, int hour, int minute, int second = 0, int milliseconds = 0);

bool WriteBytes(const std::string& path, const std::string& bytes);
bool AppendBytes(const std::string& path, const std::string& bytes);

// Writes each entry into the file of its own hour below directory.
void WriteLog(const std::string& directory, const std::vector<std::pair<SYSTEMTIME, std::wstring>>& entries);

struct StatusRun {
  DWORD ExitCode;
  std::wstring Output;  // standard output, decoded from UTF-8
  std::wstring Errors;  // standard error, decoded from UTF-8
  std::vector<std::wstring> Lines() const;  // Output's lines, line ends removed
};

// Runs <program dir>Halmo_Status.exe (or the test build named) with the
// arguments, its standard output and error going to files.
StatusRun RunStatus(const std::wstring& arguments, DWORD timeoutMs = 30000,
                    const char* program = "Halmo_Status.exe");
// The test build whose heartbeat threshold is 70 s.
extern const char kShortStaleStatus[];
extern const char kFrozenStaleStatus[];

// The line of Output that begins with the text (after leading blanks), or
// empty.
std::wstring LineStartingWith(const StatusRun& run, const std::wstring& start);

// The restart's five texts and the sweep's three, typed here independently
// of the product, each with %s for the name (CR LF not included).
extern const wchar_t kStopSucceeded[];
extern const wchar_t kStopFailed[];
extern const wchar_t kOpenFailed[];
extern const wchar_t kStartSucceeded[];
extern const wchar_t kStartFailed[];
std::wstring Message(const wchar_t* format, const wchar_t* name);

// Every thread of a process suspended for as long as the object lives: the
// process is there (a service stays RUNNING), and nothing in it moves.
class FrozenProcess {
 public:
  explicit FrozenProcess(DWORD processId);
  ~FrozenProcess();
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;
  size_t Count() const { return threads_.size(); }

 private:
  std::vector<base::KernelHandle> threads_;
};

// The id of a running process of that image name; 0 when none.
DWORD ProcessIdOf(const wchar_t* imageName);

// The watchdog of this build, copied into a folder of its own, installed with
// -Service and started as the Service Control Manager starts it; stopped and
// removed with -UnregServer at the end, whatever the outcome.
class RunningWatchdog {
 public:
  RunningWatchdog();
  ~RunningWatchdog();
  RunningWatchdog(const RunningWatchdog&) = delete;
  RunningWatchdog& operator=(const RunningWatchdog&) = delete;
  bool ok() const { return started_; }
  DWORD ProcessId() const { return Status().dwProcessId; }
  // Its log folder, without a closing backslash.
  std::string LogDirectory() const { return dir_.path() + "Log_Vesk_NurvoDServer"; }

 private:
  SERVICE_STATUS_PROCESS Status() const;

  testsupport::TempDirectory dir_;
  std::string exe_;
  base::ServiceHandle service_;
  bool copied_ = false;
  bool started_ = false;
};

}  // namespace statustest
