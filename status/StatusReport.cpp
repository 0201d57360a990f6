#include "status/StatusReport.h"

#include <algorithm>
#include <tuple>

#include "base/String.h"
#include "base/UniqueHandle.h"
#include "host/Guids.h"
#include "host/Resource.h"
#include "log/LogNames.h"
#include "status/SystemMessage.h"
#include "status/TextReport.h"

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

std::wstring Upper(const std::wstring& text) {
  std::wstring upper = text;
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return upper;
}

CheckState CheckOf(WatchdogState state) {
  switch (state) {
    case WatchdogState::Sweeping: return CheckState::Ok;
    case WatchdogState::Unknown: return CheckState::Unknown;
    default: return CheckState::Critical;
  }
}

CheckState CheckOf(SiblingState state) {
  switch (state) {
    case SiblingState::Up: return CheckState::Ok;
    case SiblingState::Recovered: return CheckState::Warning;
    case SiblingState::Unknown: return CheckState::Unknown;
    default: return CheckState::Critical;
  }
}

int Rank(CheckState state) {
  switch (state) {
    case CheckState::Ok: return 0;
    case CheckState::Warning: return 1;
    case CheckState::Unknown: return 2;
    case CheckState::Critical: return 3;
  }
  return 2;
}

std::wstring PerfValue(bool known, long long value, const wchar_t* unit = L"") {
  return known ? std::to_wstring(value) + unit : std::wstring(L"U");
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
  // A failed opening leaves nothing to close.
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
  const base::KeyHandle appIds(opened);
  if (RegOpenKeyExA(appIds.get(), HALMO_APPID_TEXT, 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
  const base::KeyHandle appId(opened);
  Watchdog.AppIdRegistered = true;
  char value[260];
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(appId.get(), "LocalService", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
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

void StatusReport::Gather(const StatusOptions& options) {
  EntriesAsked = options.Entries;
  WindowMinutes = options.WindowMinutes;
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
  const bool running = Watchdog.Service.Installed && Watchdog.Service.State == SERVICE_RUNNING;
  Watchdog.Heartbeat = HeartbeatReader::Read(Watchdog.Name.c_str(), running, Watchdog.Service.ProcessId);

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
  scan.WindowTicks = WindowMinutes * 60ULL * kTicksPerSecond;
  Log = LogScan(scan).Run();
  Judge();
}

void StatusReport::Judge() {
  const ServiceFacts& service = Watchdog.Service;
  if (!service.Answered) {
    Watchdog.State = WatchdogState::Unknown;
  } else if (!service.Installed) {
    Watchdog.State = WatchdogState::NotInstalled;
  } else if (!Watchdog.AppIdRegistered || !Watchdog.LocalServiceRegistered) {
    Watchdog.State = WatchdogState::NotRegistered;
  } else if (service.State != SERVICE_RUNNING) {
    Watchdog.State = WatchdogState::NotRunning;
  } else {
    Watchdog.Heartbeat.State = HeartbeatReader::Judge(Watchdog.Heartbeat, true, service.ProcessId);
    Watchdog.State =
        Watchdog.Heartbeat.State == HeartbeatState::Current ? WatchdogState::Sweeping : WatchdogState::NotSweeping;
  }
  Overall = CheckOf(Watchdog.State);
  if (!Log.FolderReadable) Overall = Worse(Overall, CheckState::Unknown);

  ULONGLONG now = 0;
  TimeToTicks(Now, &now);
  const ULONGLONG window = WindowMinutes * 60ULL * kTicksPerSecond;
  const ULONGLONG windowStart = now > window ? now - window : 0;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    SiblingFacts& sibling = Siblings[i];
    const SiblingRestarts& restarts = Log.Restarts[i];
    const bool lastFailed = Log.FolderReadable && restarts.HasLast && restarts.LastTicks > windowStart &&
                            restarts.LastKind != MessageKind::StartSucceeded;
    const bool restarted = Log.FolderReadable && restarts.Window.Restarted > 0;
    const bool noService = sibling.Service.Answered && !sibling.Service.Installed;
    if (!sibling.Port.Checked) {
      sibling.State = SiblingState::Unknown;
    } else if (sibling.Port.Accepting) {
      // Only a stopped service says for certain that its program does not
      // hold the port: a pending state may still be listening.
      if (noService || (sibling.Service.Installed && sibling.Service.State == SERVICE_STOPPED)) {
        sibling.State = SiblingState::PortHeldByOther;
      } else if (lastFailed) {
        sibling.State = SiblingState::RestartFailed;
      } else {
        sibling.State = restarted ? SiblingState::Recovered : SiblingState::Up;
      }
    } else if (noService) {
      sibling.State = SiblingState::NotInstalled;
    } else {
      sibling.State = lastFailed ? SiblingState::RestartFailed : SiblingState::Down;
    }
    Overall = Worse(Overall, CheckOf(sibling.State));
  }
}

long long StatusReport::MinutesAgo(ULONGLONG ticks) const {
  ULONGLONG now = 0;
  TimeToTicks(Now, &now);
  return ticks >= now ? 0 : static_cast<long long>((now - ticks) / (60 * kTicksPerSecond));
}

std::wstring StatusReport::PluginSummary() const {
  std::vector<std::pair<CheckState, std::wstring>> parts;
  switch (Watchdog.State) {
    case WatchdogState::Sweeping: break;
    case WatchdogState::Unknown:
      parts.push_back({CheckState::Unknown, L"watchdog state unknown (" + ErrorWithText(Watchdog.Service.Error) + L")"});
      break;
    case WatchdogState::NotInstalled: parts.push_back({CheckState::Critical, L"watchdog not installed"}); break;
    case WatchdogState::NotRegistered:
      parts.push_back({CheckState::Critical, L"watchdog not registered as a service"});
      break;
    case WatchdogState::NotRunning:
      parts.push_back({CheckState::Critical, L"watchdog not running (" +
                                                 std::wstring(ServiceStateName(Watchdog.Service.State)) + L")"});
      break;
    case WatchdogState::NotSweeping: {
      const HeartbeatFacts& beat = Watchdog.Heartbeat;
      std::wstring why;
      switch (beat.State) {
        case HeartbeatState::Stale: why = L"last sweep " + DescribeAge(static_cast<long long>(beat.AgeSeconds())) + L" ago"; break;
        case HeartbeatState::OtherProcess: why = L"heartbeat of another process"; break;
        case HeartbeatState::EarlierBoot: why = L"heartbeat from an earlier boot"; break;
        default: why = L"no heartbeat"; break;
      }
      parts.push_back({CheckState::Critical, L"watchdog not sweeping (" + why + L")"});
      break;
    }
  }
  if (!Log.FolderReadable) parts.push_back({CheckState::Unknown, L"log unreadable"});
  for (const SiblingFacts& sibling : Siblings) {
    const std::wstring name = WidenAscii(sibling.Row->ServiceName);
    const SiblingRestarts& restarts = Log.Restarts[&sibling - Siblings];
    const bool disabled = sibling.Service.Installed && sibling.Service.StartType == SERVICE_DISABLED;
    switch (sibling.State) {
      case SiblingState::Up: break;
      case SiblingState::Recovered:
        parts.push_back({CheckState::Warning, name + L" recovered " + std::to_wstring(MinutesAgo(restarts.LastTicks)) + L" min ago"});
        break;
      case SiblingState::RestartFailed:
        parts.push_back({CheckState::Critical, name + (sibling.Port.Accepting ? L"" : L" down,") + L" restart failed" +
                                                   (disabled ? L" (disabled)" : L"")});
        break;
      case SiblingState::NotInstalled: parts.push_back({CheckState::Critical, name + L" down, not installed"}); break;
      case SiblingState::Down: parts.push_back({CheckState::Critical, name + L" down" + (disabled ? L" (disabled)" : L"")}); break;
      case SiblingState::PortHeldByOther:
        parts.push_back({CheckState::Critical, name + L" not running, port " + std::to_wstring(sibling.Row->Port) +
                                                   L" held by another program"});
        break;
      case SiblingState::Unknown:
        parts.push_back({CheckState::Unknown, name + L" port " + std::to_wstring(sibling.Row->Port) + L" not checked"});
        break;
    }
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return Rank(a.first) > Rank(b.first); });
  std::wstring text;
  for (const auto& part : parts) text += (text.empty() ? L"" : L"; ") + part.second;
  if (text.empty()) text = L"watchdog sweeping, " + std::to_wstring(WatchedServiceCount) + L" siblings up";
  return Upper(Watchdog.Name) + L" " + CheckStateName(Overall) + L" - " + text;
}

std::wstring StatusReport::PerformanceData() const {
  const bool known = RestartsKnown();
  long long restarted = 0, failed = 0, notInstalled = 0, down = 0;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    restarted += Log.Restarts[i].Window.Restarted;
    failed += Log.Restarts[i].Window.RestartFailed;
    notInstalled += Log.Restarts[i].Window.NotInstalled;
    if (Siblings[i].Port.Checked && !Siblings[i].Port.Accepting) ++down;
  }
  const HeartbeatFacts& beat = Watchdog.Heartbeat;
  const bool beatKnown = Watchdog.Service.State == SERVICE_RUNNING && beat.Complete() &&
                         beat.ProcessId == Watchdog.Service.ProcessId && beat.LastSweepTick <= beat.ReaderTick;
  return L"restarts=" + PerfValue(known, restarted) + L";;;0 failed_restarts=" + PerfValue(known, failed) +
         L";;;0 not_installed=" + PerfValue(known, notInstalled) + L";;;0 siblings_down=" + std::to_wstring(down) +
         L";;;0;" + std::to_wstring(WatchedServiceCount) + L" sweep_age=" +
         PerfValue(beatKnown, static_cast<long long>(beat.AgeSeconds()), L"s") + L";;" +
         std::to_wstring(beat.StaleAfterSeconds) + L";0 sweeps=" + PerfValue(beatKnown, beat.SweepCount, L"c") + L";;;0";
}

std::wstring StatusReport::PluginLine() const { return PluginSummary() + L" | " + PerformanceData(); }

std::vector<std::wstring> StatusReport::NextSteps() const {
  std::vector<std::wstring> steps;
  const std::wstring service = Watchdog.Name;
  const std::wstring restart = L"sc stop " + service + L", then sc start " + service;
  switch (Watchdog.State) {
    case WatchdogState::Sweeping: break;
    case WatchdogState::Unknown:
      steps.push_back(L"the Service Control Manager does not say whether " + service + L" is installed (" +
                      ErrorWithText(Watchdog.Service.Error) + L"): run Halmo_Status.exe as a user who may query services");
      break;
    case WatchdogState::NotInstalled:
      steps.push_back(L"install the watchdog: run Halmo_01.exe -Service from its folder as an administrator, then sc start " + service);
      break;
    case WatchdogState::NotRegistered:
      steps.push_back(L"re-run \"" + (Watchdog.Executable.empty() ? std::wstring(L"Halmo_01.exe") : Watchdog.Executable) +
                      L"\" -Service as an administrator (its AppID key or \"LocalService\" value is missing), then sc start " + service);
      break;
    case WatchdogState::NotRunning:
      if (!Watchdog.Executable.empty() && !Watchdog.ExecutableExists) {
        steps.push_back(L"the service's program " + Watchdog.Executable +
                        L" does not exist: put it back, or re-run -Service from where Halmo_01.exe lies, then sc start " + service);
      } else if (Watchdog.Service.StartType == SERVICE_DISABLED) {
        steps.push_back(L"the watchdog's service is disabled: sc config " + service + L" start= auto, then sc start " + service);
      } else {
        steps.push_back(L"sc start " + service);
      }
      break;
    case WatchdogState::NotSweeping:
      if (Watchdog.Heartbeat.State == HeartbeatState::Stale) {
        steps.push_back(L"the watchdog (process " + std::to_wstring(Watchdog.Service.ProcessId) + L") runs but began no sweep for " +
                        DescribeAge(static_cast<long long>(Watchdog.Heartbeat.AgeSeconds())) + L": " + restart +
                        L"; if the stop hangs, taskkill /PID " + std::to_wstring(Watchdog.Service.ProcessId) + L" /F");
      } else {
        steps.push_back(L"the running watchdog (process " + std::to_wstring(Watchdog.Service.ProcessId) +
                        L") keeps no heartbeat of its own: " + restart + L"; if that does not help, re-run -Service with this version of Halmo_01.exe");
      }
      break;
  }
  if (!Log.FolderReadable) {
    steps.push_back(L"the log folder " + LogFolder + L" cannot be read (" + ErrorWithText(Log.FolderError) +
                    L"): give the right one with --log-dir, or run as a user who may read it");
  }
  ULONGLONG now = 0;
  TimeToTicks(Now, &now);
  for (const SiblingFacts& sibling : Siblings) {
    const std::wstring name = WidenAscii(sibling.Row->ServiceName);
    const std::wstring port = std::to_wstring(sibling.Row->Port);
    const SiblingRestarts& restarts = Log.Restarts[&sibling - Siblings];
    const bool disabled = sibling.Service.Installed && sibling.Service.StartType == SERVICE_DISABLED;
    const std::wstring enable = name + L" is disabled, so the watchdog cannot start it: sc config " + name +
                                L" start= demand, then sc start " + name + L" (or leave it disabled on purpose)";
    switch (sibling.State) {
      case SiblingState::Up: break;
      case SiblingState::Recovered:
        steps.push_back(name + L" was restarted at " + FormatLocalTime(TicksToTime(restarts.LastTicks)).substr(0, 19) +
                        L": see its own logs for why it stopped");
        break;
      case SiblingState::RestartFailed:
        if (disabled) {
          steps.push_back(enable);
        } else if (sibling.Port.Accepting) {
          steps.push_back(name + L" is up again, but the watchdog's last restart of it failed at " +
                          FormatLocalTime(TicksToTime(restarts.LastTicks)).substr(0, 19) +
                          L": see why in the system's event log; the state clears when the window has passed");
        } else {
          steps.push_back(L"the watchdog's last restart of " + name + L" failed at " +
                          FormatLocalTime(TicksToTime(restarts.LastTicks)).substr(0, 19) + L": see why with sc query " +
                          name + L" and the system's event log, then sc start " + name);
        }
        break;
      case SiblingState::NotInstalled:
        steps.push_back(name + L" is not installed: install the service " + name +
                        L" (the watchdog cannot start a service that does not exist)");
        break;
      case SiblingState::Down:
        if (disabled) {
          steps.push_back(enable);
        } else if (sibling.Service.State == SERVICE_RUNNING) {
          steps.push_back(name + L" runs (process " + std::to_wstring(sibling.Service.ProcessId) + L") but port " + port +
                          L" does not accept: see its own logs; the watchdog restarts it at the next sweep");
        } else {
          steps.push_back(L"sc start " + name + L" (or wait for the watchdog's next sweep, which restarts it)");
        }
        break;
      case SiblingState::PortHeldByOther:
        steps.push_back(L"port " + port + L" accepts, but " + name +
                        L" is not running: another program holds the port (netstat -ano | findstr :" + port +
                        L" names its process); end it, then sc start " + name);
        break;
      case SiblingState::Unknown:
        steps.push_back(L"port " + port + L" of " + name + L" could not be checked (" +
                        ErrorWithText(static_cast<DWORD>(sibling.Port.Error)) + L"): run Halmo_Status.exe again");
        break;
    }
  }
  return steps;
}

CheckState Worse(CheckState a, CheckState b) { return Rank(a) >= Rank(b) ? a : b; }

const wchar_t* CheckStateName(CheckState state) {
  switch (state) {
    case CheckState::Ok: return L"OK";
    case CheckState::Warning: return L"WARNING";
    case CheckState::Critical: return L"CRITICAL";
    case CheckState::Unknown: break;
  }
  return L"UNKNOWN";
}

const wchar_t* CheckStateJsonName(CheckState state) {
  switch (state) {
    case CheckState::Ok: return L"ok";
    case CheckState::Warning: return L"warning";
    case CheckState::Critical: return L"critical";
    case CheckState::Unknown: break;
  }
  return L"unknown";
}

const wchar_t* WatchdogStateName(WatchdogState state) {
  switch (state) {
    case WatchdogState::Sweeping: return L"sweeping";
    case WatchdogState::NotSweeping: return L"notSweeping";
    case WatchdogState::NotRunning: return L"notRunning";
    case WatchdogState::NotRegistered: return L"notRegistered";
    case WatchdogState::NotInstalled: return L"notInstalled";
    case WatchdogState::Unknown: break;
  }
  return L"unknown";
}

const wchar_t* SiblingStateName(SiblingState state) {
  switch (state) {
    case SiblingState::Up: return L"up";
    case SiblingState::Recovered: return L"recovered";
    case SiblingState::RestartFailed: return L"restartFailed";
    case SiblingState::NotInstalled: return L"notInstalled";
    case SiblingState::Down: return L"down";
    case SiblingState::PortHeldByOther: return L"portHeldByOther";
    case SiblingState::Unknown: break;
  }
  return L"unknown";
}
