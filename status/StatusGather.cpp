#include "status/StatusReport.h"

#include <tuple>

#include "base/UniqueHandle.h"
#include "host/AppIdKey.h"
#include "host/Resource.h"
#include "log/LogNames.h"
#include "status/FileSystemFacts.h"
#include "status/TimeText.h"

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

std::wstring HostName() {
  wchar_t name[256];
  DWORD size = 256;
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return std::wstring(name, size);
  size = 256;
  return GetComputerNameW(name, &size) ? std::wstring(name, size) : std::wstring();
}

}  // namespace

void StatusReport::ReadRegistration() {
  // Read as the watchdog's entry reads it, so that "registered" means the
  // watchdog would run as the service: the AppID key with KEY_READ, the
  // value into 260 bytes (one that does not fit counts as absent).
  // A failed opening leaves nothing to close.
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kAppIdsKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
  const base::KeyHandle appIds(opened);
  if (RegOpenKeyExA(appIds.get(), kAppIdKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
  const base::KeyHandle appId(opened);
  Watchdog.AppIdRegistered = true;
  char value[260];
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(appId.get(), kLocalServiceValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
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
}

void StatusReport::QueryServices(const ServiceQuery& manager) {
  Watchdog.ManagerConnected = manager.Connected();
  Watchdog.ManagerError = manager.ConnectError();
  Watchdog.Service = manager.Query(Watchdog.Name.c_str());
  for (int i = 0; i < WatchedServiceCount; ++i) {
    Siblings[i].Row = &WatchedServices[i];
    Siblings[i].Service = manager.Query(WidenAscii(WatchedServices[i].ServiceName).c_str());
  }
}

void StatusReport::ReadHeartbeat() {
  const bool running = Watchdog.Service.Installed && Watchdog.Service.State == SERVICE_RUNNING;
  Watchdog.Heartbeat =
      HeartbeatReader::Read(Watchdog.Name.c_str(), running, Watchdog.Service.ProcessId, StaleAfterSeconds);
  Watchdog.Heartbeat.StaleFromTestBuild = StaleFromTestBuild;
}

void StatusReport::ListOtherCopies(const ServiceQuery& manager) {
  std::vector<ProgramCopy> copies;
  Watchdog.CopiesListed = ListProgramCopies(kWatchdogProgram, &copies, &Watchdog.CopiesError);
  // The service's process, in whatever state the manager reports one
  // (starting, stopping, paused), is never a second copy; asked again after
  // the list, so that a service that restarted in between is not its own
  // second copy either.
  const DWORD serviceBefore = Watchdog.Service.ProcessId;
  const DWORD serviceAfter = manager.Query(Watchdog.Name.c_str()).ProcessId;
  for (const ProgramCopy& copy : copies) {
    const bool service = copy.ProcessId != 0 && (copy.ProcessId == serviceBefore || copy.ProcessId == serviceAfter);
    if (!service) Watchdog.OtherCopies.push_back(copy);
  }
}

void StatusReport::CheckSiblingPorts() {
  std::vector<int> ports;
  for (const WatchedService& service : WatchedServices) ports.push_back(service.Port);
  const std::vector<PortResult> results = CheckPorts(ports, kPortTimeoutMs);
  for (int i = 0; i < WatchedServiceCount; ++i) Siblings[i].Port = results[static_cast<size_t>(i)];
}

void StatusReport::ChooseLogFolder(const std::wstring& option) {
  // The log lies beside the executable the service runs; without a service
  // to ask, beside this program (installed in the same folder).
  base::String folderName;
  // Only a lack of memory fails it; the name then stays empty.
  std::ignore = AppendLogDirectoryName(folderName, HALMO_SERVICE_NAME);
  const std::wstring serviceFolder = FolderOf(Watchdog.Executable);
  if (!option.empty()) {
    LogFolder = option;
    LogFolderFrom = LogFolderSource::Option;
  } else if (!serviceFolder.empty()) {
    LogFolder = serviceFolder + L"\\" + WidenAscii(folderName.c_str());
    LogFolderFrom = LogFolderSource::Service;
  } else {
    LogFolder = StatusProgramFolder() + L"\\" + WidenAscii(folderName.c_str());
    LogFolderFrom = LogFolderSource::StatusProgram;
  }
}

void StatusReport::ReadFileSystem(ULONGLONG deadlineTick) {
  GetLocalTime(&Now);
  FileSystemAsk ask;
  ask.Scan.Directory = LogFolder;
  TimeToTicks(Now, &ask.Scan.NowLocal);
  ask.Scan.EntryCount = EntriesAsked;
  ask.Scan.TailBytes = kTailBytes;
  ask.Scan.WindowTicks = WindowMinutes * 60ULL * kTicksPerSecond;
  ask.Program = Watchdog.Executable;
  const ULONGLONG asked = GetTickCount64();
  LogTimeoutMs = deadlineTick > asked ? deadlineTick - asked : 0;
  FileSystemFacts facts = GatherFileSystemFactsInHelper(ask, deadlineTick);
  LogAnswered = facts.Answered;
  LogTimedOut = facts.TimedOut;
  LogHelperError = facts.HelperError;
  Log = std::move(facts.Log);
  Watchdog.ExecutableChecked = facts.Answered && !Watchdog.Executable.empty();
  Watchdog.ExecutableExists = facts.ProgramExists;
}

void StatusReport::Gather(const StatusOptions& options, ULONGLONG fileSystemDeadlineTick,
                          std::atomic<const wchar_t*>* stage) {
  auto now = [&](const wchar_t* what) {
    if (stage) stage->store(what);
  };
  EntriesAsked = options.Entries;
  WindowMinutes = options.WindowMinutes;
  FlapCount = options.FlapCount;
  RecoveredMinutes = options.RecoveredMinutes;
  Check = options.Check;
  CheckRow = options.CheckRow;
  Host = HostName();
  Watchdog.Name = WidenAscii(HALMO_SERVICE_NAME);
  now(L"asking the Service Control Manager");
  const ServiceQuery manager;
  QueryServices(manager);
  now(L"reading the registry");
  ReadRegistration();
  ReadHeartbeat();
  if (Watchdog.Service.Installed && !Watchdog.Service.ImagePath.empty()) {
    Watchdog.Executable = ProgramOfCommandLine(Watchdog.Service.ImagePath);
  }
  now(L"listing the processes");
  ListOtherCopies(manager);
  now(L"checking the siblings' ports");
  CheckSiblingPorts();
  ChooseLogFolder(options.LogDirectory);
  now(L"reading the log folder");
  ReadFileSystem(fileSystemDeadlineTick);
  now(L"judging");
  Judge();
}
