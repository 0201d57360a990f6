#include "status/StatusReport.h"

#include <tuple>

#include "base/String.h"
#include "host/Guids.h"
#include "host/Resource.h"
#include "log/LogNames.h"

namespace {

// The folder part of a path, without its last backslash; empty when none.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring StatusProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return FolderOf(path);
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

std::wstring JoinList(const std::wstring& list, const std::wstring& item) {
  return list.empty() ? item : list + L", " + item;
}

}  // namespace

std::wstring WidenAscii(const char* text) {
  std::wstring wide;
  while (*text) wide += static_cast<wchar_t>(static_cast<unsigned char>(*text++));
  return wide;
}

void StatusReport::ReadRegistration() {
  // Read as the watchdog's entry reads it, so that "registered" means the
  // watchdog would run as the service: the AppID key with KEY_READ, the
  // value into 260 bytes (one that does not fit counts as absent).
  HKEY appIds = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &appIds) != ERROR_SUCCESS) return;
  HKEY appId = nullptr;
  const LONG opened = RegOpenKeyExA(appIds, HALMO_APPID_TEXT, 0, KEY_READ, &appId);
  RegCloseKey(appIds);
  if (opened != ERROR_SUCCESS) return;
  Watchdog.AppIdRegistered = true;
  char value[260];
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(appId, "LocalService", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
      ERROR_SUCCESS) {
    Watchdog.LocalServiceRegistered = true;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      int length = 0;
      while (static_cast<DWORD>(length) < size && value[length] != '\0') ++length;
      wchar_t wide[260];
      const int written = MultiByteToWideChar(CP_ACP, 0, value, length, wide, 260);
      Watchdog.LocalService.assign(wide, written > 0 ? static_cast<size_t>(written) : 0);
    }
  }
  RegCloseKey(appId);
}

void StatusReport::Gather(const StatusOptions& options) {
  EntriesAsked = options.Entries;
  Watchdog.Name = WidenAscii(HALMO_SERVICE_NAME);
  ServiceQuery manager;
  Watchdog.ManagerConnected = manager.Connected();
  Watchdog.ManagerError = manager.ConnectError();
  Watchdog.Service = manager.Query(Watchdog.Name.c_str());
  ReadRegistration();
  if (Watchdog.Service.Installed && !Watchdog.Service.ImagePath.empty()) {
    Watchdog.Executable = ProgramOfCommandLine(Watchdog.Service.ImagePath);
    const DWORD attributes = GetFileAttributesW(Watchdog.Executable.c_str());
    Watchdog.ExecutableExists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  std::vector<int> ports;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    Siblings[i].Row = &WatchedServices[i];
    Siblings[i].Service = manager.Query(WidenAscii(WatchedServices[i].ServiceName).c_str());
    ports.push_back(WatchedServices[i].Port);
  }
  const std::vector<PortResult> results = CheckPorts(ports, kPortTimeoutMs);
  for (int i = 0; i < WatchedServiceCount; ++i) Siblings[i].Port = results[static_cast<size_t>(i)];

  // The log lies beside the executable the service runs; without a service
  // to ask, beside this program (installed in the same folder).
  base::String folderName;
  // Only a lack of memory fails it; the name then stays empty.
  std::ignore = AppendLogDirectoryName(folderName, HALMO_SERVICE_NAME);
  const std::wstring serviceFolder = FolderOf(Watchdog.Executable);
  if (!options.LogDirectory.empty()) {
    LogFolder = options.LogDirectory;
    LogFolderFrom = LogFolderSource::Option;
  } else if (!serviceFolder.empty()) {
    LogFolder = serviceFolder + L"\\" + WidenAscii(folderName.c_str());
    LogFolderFrom = LogFolderSource::Service;
  } else {
    LogFolder = StatusProgramFolder() + L"\\" + WidenAscii(folderName.c_str());
    LogFolderFrom = LogFolderSource::StatusProgram;
  }

  GetLocalTime(&Now);
  LogScanOptions scan;
  scan.Directory = LogFolder;
  TimeToTicks(Now, &scan.NowLocal);
  scan.EntryCount = options.Entries;
  scan.TailBytes = kTailBytes;
  Log = LogScan(scan).Run();
}

int StatusReport::ExitCode() const {
  if (!Watchdog.Service.Answered || !Watchdog.Service.Installed || !Watchdog.AppIdRegistered ||
      !Watchdog.LocalServiceRegistered) {
    return 3;
  }
  if (Watchdog.Service.State != SERVICE_RUNNING) return 2;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    if (SiblingDown(Siblings[i]) || Log.Restarts[i].LastHour > 0) return 1;
  }
  return 0;
}

std::wstring StatusReport::Summary() const {
  if (!Watchdog.Service.Answered) {
    return L"the Service Control Manager cannot tell whether " + Watchdog.Name + L" is installed (error " +
           std::to_wstring(Watchdog.Service.Error) + L")";
  }
  if (!Watchdog.Service.Installed) return L"the watchdog " + Watchdog.Name + L" is not installed";
  if (!Watchdog.AppIdRegistered) return L"the watchdog is not registered: its AppID key is missing";
  if (!Watchdog.LocalServiceRegistered) {
    return L"the watchdog is not registered as a service: its AppID has no \"LocalService\" value";
  }
  if (Watchdog.Service.State != SERVICE_RUNNING) {
    return L"the watchdog is not running (" + std::wstring(ServiceStateName(Watchdog.Service.State)) + L")";
  }
  std::wstring down, restarted;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const std::wstring name = WidenAscii(Siblings[i].Row->ServiceName);
    if (SiblingDown(Siblings[i])) down = JoinList(down, name);
    if (Log.Restarts[i].LastHour > 0) restarted = JoinList(restarted, name);
  }
  std::wstring summary;
  if (!down.empty()) summary = L"down now: " + down;
  if (!restarted.empty()) summary = JoinList(summary, L"restarted in the last hour: " + restarted);
  return summary.empty() ? L"all well" : summary;
}
