/*
 * Gives the host's tests a private copy of a program to run, and reads or resets the registry keys
 * and the service that such runs leave behind. The copy, its records and its settings file share
 * one temporary directory. The service functions open the manager and the service afresh on each
 * call and keep no handle between calls, because an open handle would hold up a deletion. Failures
 * come back as plain values such as 0, false or a marker text, so that a test can compare them
 * directly.
 */
#include "tests/host/HostTestSupport.h"

#include <algorithm>
#include <cstring>

#include "host/Guids.h"

namespace hosttest {

// External linkage comes from the extern declaration in the header; without it a const at
// namespace scope would be local to this file.
const char kServiceName[] = "Vesk_NurvoD";

ExecutableCopy::ExecutableCopy(const std::string& programName, const std::string& subdirectory) {
  directory_ = temp_.path();
  size_t start = 0;
  // CreateDirectoryA makes one level at a time, so each parent is created before its child: "a\b"
  // makes "a\" first and then "a\b\". An empty subdirectory skips the loop and leaves the
  // temporary directory itself.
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
    // A last line without a newline still counts, while a newline at the very end adds no empty
    // line: "a\nb" and "a\nb\n" both give two lines.
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ExecutableCopy::Files() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  const base::FindHandle find(FindFirstFileA((directory_ + "*").c_str(), &data));
  if (!find) return names;
  do {
    std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find.get(), &data));
  // The order in which a directory is listed depends on the file system, so sorting lets tests
  // compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the whole file, so a second call drops the settings of the first.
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
  // The stored size normally includes the terminator, which is dropped here: "Halmo_01" is stored
  // as 9 bytes and returned as 8 characters. A value stored without one keeps its full length.
  return std::string(buffer, size && buffer[size - 1] == '\0' ? size - 1 : size);
}

// Results are ignored on purpose of a clean state: a key that is already absent just makes its
// call fail, so this can run before the first registration too.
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
  // 9 is the 8 characters of the name plus the terminator, which the size of a REG_SZ value has to
  // include. The null name selects the key's default value.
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
    // Tried only with an open manager, so that otherwise the last error still tells why the
    // manager could not be opened.
    if (Manager) Service.reset(OpenServiceA(Manager.get(), name, access));
  }
};

}  // namespace

DWORD ServiceState(const char* name) {
  ServicePair pair(name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status;
  // No service state has the value 0 (SERVICE_STOPPED is 1), so 0 can stand for a service that is
  // absent or cannot be queried.
  if (!pair.Service || !QueryServiceStatus(pair.Service.get(), &status)) return 0;
  return status.dwCurrentState;
}

bool WaitForServiceState(DWORD state, DWORD timeoutMs, const char* name) {
  return testsupport::WaitFor([&] { return ServiceState(name) == state; }, timeoutMs, 5);
}

// Also gives 0 for an installed service that is not running, since it has no process.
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
  // Opened before the stop, because a stopped service no longer reports a process id. The open
  // handle also keeps the id from being reused meanwhile.
  base::KernelHandle process(processId ? OpenProcess(SYNCHRONIZE, FALSE, processId) : nullptr);
  {
    ServicePair pair(name, SERVICE_ALL_ACCESS);
    if (pair.Service) {
      SERVICE_STATUS status;
      ControlService(pair.Service.get(), SERVICE_CONTROL_STOP, &status);
      WaitForServiceState(SERVICE_STOPPED, 20000, name);
      // This only marks the service for deletion. The manager removes it once it has stopped and
      // its last handle is closed, which is why this block ends before the waits below.
      DeleteService(pair.Service.get());
    }
  }
  // A service can report SERVICE_STOPPED while its process is still exiting and keeps its
  // executable file in use.
  if (process) WaitForSingleObject(process.get(), 20000);
  testsupport::WaitFor(
      [&] {
        ServicePair pair(name, SERVICE_QUERY_STATUS);
        // The manager must have opened, or a failure to reach it would pass for a service that is
        // gone.
        return pair.Manager && !pair.Service;
      },
      20000);
}

// Fails while a service of that name exists or is still marked for deletion, so an old one has to
// be removed first. The command line is stored as given; a path with blanks needs its quotes.
bool CreateTestService(const std::string& commandLine, const char* name) {
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  base::ServiceHandle service(CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  return service.valid();
}

// True means the start was accepted; the service may still be pending, so wait for SERVICE_RUNNING
// before relying on it.
bool StartTestService(const char* name) {
  ServicePair pair(name, SERVICE_START);
  return pair.Service && StartServiceA(pair.Service.get(), 0, nullptr);
}

DWORD SendControl(DWORD control, SERVICE_STATUS* status, const char* name) {
  // Each right covers its own group of controls, the last one the user-defined codes 128 to 255.
  ServicePair pair(name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
  if (!pair.Service) return GetLastError();
  SERVICE_STATUS local;
  if (!ControlService(pair.Service.get(), control, status ? status : &local)) return GetLastError();
  return 0;
}

}  // namespace hosttest
