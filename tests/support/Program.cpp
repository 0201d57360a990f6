/*
 * Starts a child process with its output going into a pipe and lets a test follow it to its end. A
 * reader thread drains the pipe into output_ from the start, while message boxes are handled only
 * when the test's thread is inside Wait or WaitForOutputLine. lock_ guards the output and the
 * recorded boxes. The destructor ends a child that still runs and then waits for the reader, which
 * uses this object.
 */
#include "tests/support/Program.h"

#include <algorithm>
#include <cstring>

#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

struct FindBoxes {
  DWORD ProcessId;
  std::vector<HWND> Found;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM context) {
  auto* find = reinterpret_cast<FindBoxes*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == find->ProcessId && IsWindowVisible(window)) find->Found.push_back(window);
  return TRUE;
}

// Builds the block CreateProcessA takes: each entry ends with a null, and one more null closes the
// list. Inherited variables that extra redefines are dropped first, so the child doesn't see both
// values.
std::string EnvironmentBlock(const std::vector<std::string>& extra) {
  std::string block;
  char* current = GetEnvironmentStringsA();
  for (const char* p = current; p && *p; p += strlen(p) + 1) {
    std::string entry = p;
    bool replaced = false;
    for (const auto& e : extra) {
      size_t eq = e.find('=');
      // Comparing eq + 1 characters takes in the equals sign: "PATH=x" replaces "Path=..." but
      // leaves "PATHEXT=..." alone. Case is ignored, as Windows does for variable names.
      if (eq != std::string::npos && entry.size() > eq && _strnicmp(entry.c_str(), e.c_str(), eq + 1) == 0) {
        replaced = true;
      }
    }
    if (!replaced) block.append(entry).push_back('\0');
  }
  if (current) FreeEnvironmentStringsA(current);
  for (const auto& e : extra) block.append(e).push_back('\0');
  block.push_back('\0');
  return block;
}

}  // namespace

Program::Program(const std::string& path, const std::string& commandLine, const std::vector<std::string>& environment) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  base::KernelHandle writeEnd;
  if (!CreatePipe(readEnd_.put(), writeEnd.put(), &inherit, 0)) return;
  // The pipe was created with both ends inheritable; the child needs only the write end.
  SetHandleInformation(readEnd_.get(), HANDLE_FLAG_INHERIT, 0);
  base::FileHandle input(
      CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = writeEnd.get();
  PROCESS_INFORMATION info = {};
  std::string line = commandLine;
  // An empty list passes a null block below, which makes the child inherit the test's environment
  // unchanged.
  std::string block = environment.empty() ? std::string() : EnvironmentBlock(environment);
  if (CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0,
                     block.empty() ? nullptr : &block[0], nullptr, &startup, &info)) {
    process_.reset(info.hProcess);
    processId_ = info.dwProcessId;
    threadId_ = info.dwThreadId;
    CloseHandle(info.hThread);
  }
  // Only the child holds the write end now, so the reader sees its end.
  writeEnd.reset();
  reader_.reset(CreateThread(nullptr, 0, ReadThread, this, 0, nullptr));
}

Program::~Program() {
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 1);
    // TerminateProcess only starts the ending, so the process is waited for as well.
    WaitForSingleObject(process_.get(), 10000);
  }
  if (reader_) WaitForSingleObject(reader_.get(), 10000);
  // The reader has ended (or is given up on) before the pipe is closed.
  reader_.reset();
  readEnd_.reset();
}

DWORD WINAPI Program::ReadThread(LPVOID self) {
  auto* program = static_cast<Program*>(self);
  char buffer[4096];
  DWORD got = 0;
  // The read blocks outside the lock, so Output() can be called while the child is silent. It
  // fails once the last write end is closed, which ends the thread.
  while (ReadFile(program->readEnd_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    std::lock_guard<std::mutex> hold(program->lock_);
    program->output_.append(buffer, got);
  }
  return 0;
}

void Program::PollMessageBoxes() {
  FindBoxes find{processId_, {}};
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&find));
  for (HWND window : find.Found) {
    // The OK below is posted, not awaited, so a window may still be there at the next poll;
    // without this list it would be recorded twice.
    if (std::find(handled_.begin(), handled_.end(), window) != handled_.end()) continue;
    char caption[256] = {};
    char text[1024] = {};
    GetWindowTextA(window, caption, sizeof caption);
    GetDlgItemTextA(window, 0xFFFF, text, sizeof text);
    handled_.push_back(window);
    bool owned = GetWindow(window, GW_OWNER) != nullptr;
    bool okOnly = GetDlgItem(window, IDOK) && !GetDlgItem(window, IDCANCEL) && !GetDlgItem(window, IDYES) &&
                  !GetDlgItem(window, IDNO);
    {
      std::lock_guard<std::mutex> hold(lock_);
      boxes_.push_back({caption, text, owned, okOnly});
    }
    PostMessageA(window, WM_COMMAND, IDOK, 0);
  }
}

bool Program::Wait(DWORD timeoutMs) {
  if (!process_) return false;
  DWORD start = GetTickCount();
  for (;;) {
    PollMessageBoxes();
    if (WaitForSingleObject(process_.get(), 20) == WAIT_OBJECT_0) break;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (GetTickCount() - start >= timeoutMs) return false;
  }
  // The output is complete once the reader has seen the pipe's end.
  if (reader_) WaitForSingleObject(reader_.get(), 10000);
  return true;
}

DWORD Program::ExitCode() const {
  // This value stays when the program never started, and a program still running reports the same
  // one.
  DWORD code = STILL_ACTIVE;
  if (process_) GetExitCodeProcess(process_.get(), &code);
  return code;
}

bool Program::WaitForOutputLine(DWORD timeoutMs) {
  return WaitFor(
      [this] {
        PollMessageBoxes();
        // The program's end also counts, so success does not prove that a line was written.
        return Output().find('\n') != std::string::npos || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
      },
      timeoutMs);
}

std::string Program::Output() const {
  std::lock_guard<std::mutex> hold(lock_);
  return output_;
}

std::vector<MessageBoxSeen> Program::MessageBoxes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return boxes_;
}

RunResult RunToEnd(const std::string& path, const std::string& arguments, DWORD timeoutMs) {
  std::string line = "\"" + path + "\"";
  if (!arguments.empty()) line += " " + arguments;
  Program program(path, line);
  // The result isn't checked: after a timeout the return value is still gathered from the running
  // program, and only then does the destructor end it.
  program.Wait(timeoutMs);
  return {program.ExitCode(), program.Output(), program.MessageBoxes()};
}

}  // namespace testsupport
