#include "tests/host/HostTestSupport.h"

#include <algorithm>
#include <cstring>

#include "host/Guids.h"

namespace hosttest {

const char kServiceName[] = "Vesk_NurvoD";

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

std::string EnvironmentBlock(const std::vector<std::string>& extra) {
  std::string block;
  char* current = GetEnvironmentStringsA();
  for (const char* p = current; p && *p; p += strlen(p) + 1) {
    std::string entry = p;
    bool replaced = false;
    for (const auto& e : extra) {
      size_t eq = e.find('=');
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
  InitializeCriticalSection(&lock_);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  base::KernelHandle writeEnd;
  if (!CreatePipe(readEnd_.put(), writeEnd.put(), &inherit, 0)) return;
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
    WaitForSingleObject(process_.get(), 10000);
  }
  if (reader_) WaitForSingleObject(reader_.get(), 10000);
  // The reader has ended (or is given up on) before the pipe is closed.
  reader_.reset();
  readEnd_.reset();
  DeleteCriticalSection(&lock_);
}

DWORD WINAPI Program::ReadThread(LPVOID self) {
  auto* program = static_cast<Program*>(self);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(program->readEnd_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    EnterCriticalSection(&program->lock_);
    program->output_.append(buffer, got);
    LeaveCriticalSection(&program->lock_);
  }
  return 0;
}

void Program::PollMessageBoxes() {
  FindBoxes find{processId_, {}};
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&find));
  for (HWND window : find.Found) {
    if (std::find(handled_.begin(), handled_.end(), window) != handled_.end()) continue;
    char caption[256] = {};
    char text[1024] = {};
    GetWindowTextA(window, caption, sizeof caption);
    GetDlgItemTextA(window, 0xFFFF, text, sizeof text);
    handled_.push_back(window);
    bool owned = GetWindow(window, GW_OWNER) != nullptr;
    bool okOnly = GetDlgItem(window, IDOK) && !GetDlgItem(window, IDCANCEL) && !GetDlgItem(window, IDYES) &&
                  !GetDlgItem(window, IDNO);
    EnterCriticalSection(&lock_);
    boxes_.push_back({caption, text, owned, okOnly});
    LeaveCriticalSection(&lock_);
    PostMessageA(window, WM_COMMAND, IDOK, 0);
  }
}

bool Program::Wait(DWORD timeoutMs) {
  if (!process_) return false;
  DWORD start = GetTickCount();
  for (;;) {
    PollMessageBoxes();
    if (WaitForSingleObject(process_.get(), 20) == WAIT_OBJECT_0) break;
    if (GetTickCount() - start >= timeoutMs) return false;
  }
  // The output is complete once the reader has seen the pipe's end.
  if (reader_) WaitForSingleObject(reader_.get(), 10000);
  return true;
}

DWORD Program::ExitCode() const {
  DWORD code = STILL_ACTIVE;
  if (process_) GetExitCodeProcess(process_.get(), &code);
  return code;
}

bool Program::WaitForOutputLine(DWORD timeoutMs) {
  return testsupport::WaitFor(
      [this] {
        PollMessageBoxes();
        return Output().find('\n') != std::string::npos || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
      },
      timeoutMs);
}

std::string Program::Output() const {
  EnterCriticalSection(&lock_);
  std::string copy = output_;
  LeaveCriticalSection(&lock_);
  return copy;
}

std::vector<MessageBoxSeen> Program::MessageBoxes() const {
  EnterCriticalSection(&lock_);
  std::vector<MessageBoxSeen> copy = boxes_;
  LeaveCriticalSection(&lock_);
  return copy;
}

RunResult RunToEnd(const std::string& path, const std::string& arguments, DWORD timeoutMs) {
  std::string line = "\"" + path + "\"";
  if (!arguments.empty()) line += " " + arguments;
  Program program(path, line);
  program.Wait(timeoutMs);
  return {program.ExitCode(), program.Output(), program.MessageBoxes()};
}

ExecutableCopy::ExecutableCopy(const std::string& programName, const std::string& subdirectory) {
  directory_ = temp_.path();
  size_t start = 0;
  while (start < subdirectory.size()) {
    size_t end = subdirectory.find('\\', start);
    if (end == std::string::npos) end = subdirectory.size();
    directory_ += subdirectory.substr(start, end - start) + "\\";
    CreateDirectoryA(directory_.c_str(), nullptr);
    start = end + 1;
  }
  path_ = directory_ + "Halmo_01.exe";
  CopyFileA((testsupport::ProgramDirectory() + programName).c_str(), path_.c_str(), FALSE);
}

std::vector<std::string> ExecutableCopy::Records() const {
  std::string bytes = testsupport::ReadFileBytes(directory_ + "records.txt");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ExecutableCopy::Files() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((directory_ + "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

void ExecutableCopy::WriteWatchdogIni(const std::string& settings) const {
  std::string text = "[watchdog]\r\n" + settings;
  base::FileHandle file(CreateFileA((directory_ + "watchdog.ini").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string AppIdKeyPath() { return std::string("AppID\\") + HALMO_APPID_TEXT; }

bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::string ReadString(HKEY root, const std::string& path, const char* value) {
  char buffer[2048];
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  if (RegGetValueA(root, path.c_str(), value, RRF_RT_ANY, &type, buffer, &size) != ERROR_SUCCESS) return "<absent>";
  if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
  return std::string(buffer, size && buffer[size - 1] == '\0' ? size - 1 : size);
}

void RemoveRegistration() {
  RegDeleteTreeA(HKEY_CLASSES_ROOT, AppIdKeyPath().c_str());
  RegDeleteKeyA(HKEY_CLASSES_ROOT, AppIdKeyPath().c_str());
  RegDeleteTreeA(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE");
  RegDeleteKeyA(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE");
  std::string typeLib = std::string("TypeLib\\") + HALMO_LIBID_TEXT;
  RegDeleteTreeA(HKEY_CLASSES_ROOT, typeLib.c_str());
  RegDeleteKeyA(HKEY_CLASSES_ROOT, typeLib.c_str());
}

void WriteAppIdKey(const std::string& localService) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, AppIdKeyPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("Halmo_01"), 9);
  if (!localService.empty()) {
    RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(localService.c_str()),
                   static_cast<DWORD>(localService.size() + 1));
  }
  RegCloseKey(key);
}

namespace {

// The holders keep the last error when they close, so that a caller can
// still read why an open failed. Declared in this order, the service closes
// before its manager.
struct ServicePair {
  base::ServiceHandle Manager;
  base::ServiceHandle Service;
  ServicePair(const char* name, DWORD access) {
    Manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (Manager) Service.reset(OpenServiceA(Manager.get(), name, access));
  }
};

}  // namespace

DWORD ServiceState(const char* name) {
  ServicePair pair(name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status;
  if (!pair.Service || !QueryServiceStatus(pair.Service.get(), &status)) return 0;
  return status.dwCurrentState;
}

bool WaitForServiceState(DWORD state, DWORD timeoutMs, const char* name) {
  return testsupport::WaitFor([&] { return ServiceState(name) == state; }, timeoutMs, 5);
}

DWORD ServiceProcessId(const char* name) {
  ServicePair pair(name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status;
  DWORD size = 0;
  if (!pair.Service || !QueryServiceStatusEx(pair.Service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                             sizeof status, &size)) {
    return 0;
  }
  return status.dwProcessId;
}

void RemoveServiceAndWait(const char* name) {
  DWORD processId = ServiceProcessId(name);
  base::KernelHandle process(processId ? OpenProcess(SYNCHRONIZE, FALSE, processId) : nullptr);
  {
    ServicePair pair(name, SERVICE_ALL_ACCESS);
    if (pair.Service) {
      SERVICE_STATUS status;
      ControlService(pair.Service.get(), SERVICE_CONTROL_STOP, &status);
      WaitForServiceState(SERVICE_STOPPED, 20000, name);
      DeleteService(pair.Service.get());
    }
  }
  if (process) WaitForSingleObject(process.get(), 20000);
  testsupport::WaitFor(
      [&] {
        ServicePair pair(name, SERVICE_QUERY_STATUS);
        return pair.Manager && !pair.Service;
      },
      20000);
}

bool CreateTestService(const std::string& commandLine, const char* name) {
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  base::ServiceHandle service(CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  return service.valid();
}

bool StartTestService(const char* name) {
  ServicePair pair(name, SERVICE_START);
  return pair.Service && StartServiceA(pair.Service.get(), 0, nullptr);
}

DWORD SendControl(DWORD control, SERVICE_STATUS* status, const char* name) {
  ServicePair pair(name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
  if (!pair.Service) return GetLastError();
  SERVICE_STATUS local;
  if (!ControlService(pair.Service.get(), control, status ? status : &local)) return GetLastError();
  return 0;
}

}  // namespace hosttest
