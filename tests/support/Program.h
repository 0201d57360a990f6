#pragma once
// A program of the build (or any other) run by a test: its standard output
// and error captured through a pipe, its message boxes read and dismissed,
// its end awaited with a deadline. The program is ended if it still runs
// when the object goes, so a test that stops early leaves nothing running.

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"

namespace testsupport {

struct MessageBoxSeen {
  std::string Caption;
  std::string Text;
  bool Owned;   // has an owner window
  bool OkOnly;  // an OK button and no Cancel, Yes or No
};

// A program started with its standard output and error captured, and every
// message box it shows read and dismissed with OK while the test waits for it.
class Program {
 public:
  // commandLine is the whole line, program path included; environment, when
  // given, is "NAME=value" strings added to the test's own environment.
  Program(const std::string& path, const std::string& commandLine,
          const std::vector<std::string>& environment = {});
  ~Program();  // ends the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return process_.valid(); }
  DWORD MainThreadId() const { return threadId_; }
  DWORD ProcessId() const { return processId_; }
  // Waits for the end; false when the time ran out (the program still runs).
  bool Wait(DWORD timeoutMs);
  DWORD ExitCode() const;
  // Waits until the output holds a line break (or the program ends).
  bool WaitForOutputLine(DWORD timeoutMs);
  std::string Output() const;
  std::vector<MessageBoxSeen> MessageBoxes() const;

 private:
  void PollMessageBoxes();
  static DWORD WINAPI ReadThread(LPVOID self);

  base::KernelHandle process_;
  DWORD processId_ = 0;
  DWORD threadId_ = 0;
  base::KernelHandle readEnd_;
  base::KernelHandle reader_;
  mutable std::mutex lock_;
  std::string output_;
  std::vector<MessageBoxSeen> boxes_;
  std::vector<HWND> handled_;
};

// Runs the command to its end (at most timeoutMs; then it is ended and the
// exit code is STILL_ACTIVE).
struct RunResult {
  DWORD ExitCode;
  std::string Output;
  std::vector<MessageBoxSeen> MessageBoxes;
};
RunResult RunToEnd(const std::string& path, const std::string& arguments, DWORD timeoutMs = 60000);

}  // namespace testsupport
