// The three switches' tasks on the real registry and the prefix's real SCM:
// what each leaves behind, the message boxes, and executables under paths
// with blanks and single quotes.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "host/Guids.h"
#include "host/RegistryKey.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/TestMachine.h"

namespace {

using namespace hosttest;

// The tests that read records.txt or set the watchdog's ini copy the test build; those that look
// at the outcome alone mostly copy the product. Either copy is named Halmo_01.exe.
const char kProduct[] = "Halmo_01.exe";
const char kTestBuild[] = "Halmo_01_test.exe";
// Wine's per-program settings; its DLL overrides keep a DLL from loading.
const char kAppDefaults[] = "Software\\Wine\\AppDefaults\\Halmo_01.exe";
const char kOverrides[] = "Software\\Wine\\AppDefaults\\Halmo_01.exe\\DllOverrides";
// The registry files a type library under its GUID and then its version, so a change of version
// moves this key.
const std::string kTypeLibKey = std::string("TypeLib\\") + HALMO_LIBID_TEXT + "\\1.0";

struct ServiceConfig {
  // Stays false, with the other members empty or 0, when the service or the manager cannot be
  // opened or the query fails.
  bool Installed = false;
  DWORD Type = 0, Start = 0, ErrorControl = 0;
  std::string Path, Group, Dependencies, Account, DisplayName;
};

ServiceConfig ReadServiceConfig() {
  ServiceConfig config;
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  base::ServiceHandle service(manager ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_CONFIG) : nullptr);
  // 8192 bytes is the most that QueryServiceConfigA ever needs. The strings it returns lie in this
  // same buffer, so they are copied into the result before the function returns.
  alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[8192];
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  if (service && QueryServiceConfigA(service.get(), q, sizeof buffer, &needed)) {
    config.Installed = true;
    config.Type = q->dwServiceType;
    config.Start = q->dwStartType;
    config.ErrorControl = q->dwErrorControl;
    config.Path = q->lpBinaryPathName ? q->lpBinaryPathName : "";
    config.Group = q->lpLoadOrderGroup ? q->lpLoadOrderGroup : "";
    config.Account = q->lpServiceStartName ? q->lpServiceStartName : "";
    config.DisplayName = q->lpDisplayName ? q->lpDisplayName : "";
  }
  // An open handle keeps a deleted service in the SCM. Callers poll this function until the
  // service is gone, so the handles are given up as soon as they have served.
  service.reset();
  manager.reset();
  // Wine's QueryServiceConfigA gives no dependencies; the SCM's own record
  // holds them as Windows does: a list of names, each ended by a
  // terminator, ended by an empty name.
  char list[256];
  // In bytes: the capacity on the way in, the stored length with its terminators on the way out.
  // Assigning by that length keeps the embedded terminators, which a plain C string copy would
  // lose.
  DWORD size = sizeof list;
  if (config.Installed && RegGetValueA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Vesk_NurvoD",
                                       "DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, list, &size) == ERROR_SUCCESS) {
    config.Dependencies.assign(list, size);
  }
  return config;
}

bool TypeLibRegistered() {
  Microsoft::WRL::ComPtr<ITypeLib> library;
  // This loads the library from the registered path, so it is a stronger check than the presence
  // of the key: an entry whose file is missing or unreadable counts as not registered.
  return SUCCEEDED(LoadRegTypeLib(LibIdGuid, 1, 0, 0, library.GetAddressOf()));
}

// Everything the tasks may change, as one comparable text.
std::string Snapshot() {
  const std::string appId = AppIdKeyPath();
  std::string s;
  // Missing keys and values appear as 0 or "<absent>", so two snapshots also differ when something
  // was removed, not just when it changed.
  s += "appid key " + std::to_string(KeyExists(HKEY_CLASSES_ROOT, appId));
  s += "\ndefault " + ReadString(HKEY_CLASSES_ROOT, appId, nullptr);
  s += "\nLocalService " + ReadString(HKEY_CLASSES_ROOT, appId, "LocalService");
  s += "\nServiceParameters " + ReadString(HKEY_CLASSES_ROOT, appId, "ServiceParameters");
  s += "\nexe AppID " + ReadString(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE", "AppID");
  s += "\ntypelib " + ReadString(HKEY_CLASSES_ROOT, kTypeLibKey, nullptr);
  s += "\ntypelib win32 " + ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + "\\0\\win32", nullptr);
  s += "\ntypelib helpdir " + ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + "\\HELPDIR", nullptr);
  ServiceConfig c = ReadServiceConfig();
  // Through c_str the dependency list ends at its first terminator: "RPCSS" and its two
  // terminators print as [RPCSS]. A second name would not show up here; the full list is compared
  // in the test of the Service switch.
  s += "\nservice " + std::to_string(c.Installed) + " " + std::to_string(c.Type) + " " + std::to_string(c.Start) +
       " " + std::to_string(c.ErrorControl) + " " + c.Path + " [" + c.Dependencies.c_str() + "] " + c.Account;
  return s;
}

class RegistrationTest : public testing::Test {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    RemoveServiceAndWait();
    // Left over from an interrupted run, this service would make the SCM refuse the creation in
    // tests that expect it to work.
    RemoveServiceAndWait("HalmoDisplayNameClash");
    RemoveRegistration();
    RemoveOverrides();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early or skipped the test. Without this check
    // the cleanup would then delete a service and registry keys on a machine that is not meant for
    // it.
    if (!testsupport::MayChangeRealServices()) return;
    RemoveServiceAndWait();
    RemoveServiceAndWait("HalmoDisplayNameClash");
    RemoveRegistration();
    RemoveOverrides();
  }
  static void RemoveOverrides() {
    // RegDeleteKeyA refuses a key that still has subkeys, so the tree below goes first. The
    // results are ignored, because usually there is nothing to delete.
    RegDeleteTreeA(HKEY_CURRENT_USER, kAppDefaults);
    RegDeleteKeyA(HKEY_CURRENT_USER, kAppDefaults);
  }
  ExecutableCopy& Copy(const char* program, const std::string& subdirectory = "") {
    // Holding the copies by pointer keeps the returned references valid when the vector grows.
    // They live until the fixture is destroyed, after TearDown, so the installed service's
    // executable still exists while the service is being stopped and removed.
    copies_.push_back(std::make_unique<ExecutableCopy>(program, subdirectory));
    return *copies_.back();
  }
  std::vector<std::unique_ptr<ExecutableCopy>> copies_;
};

TEST_F(RegistrationTest, ServiceSwitchRegistersAndInstallsAnExecutableUnderBlanksAndQuotes) {
  // The blank would split a command line that is not quoted, and the single quote is the string
  // delimiter of ATL registry scripts, so both must survive the way into the registry and the SCM.
  ExecutableCopy& copy = Copy(kTestBuild, "with blank\\it's");
  RunResult run = RunToEnd(copy.Path(), "-Service");
  ASSERT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());

  const std::string appId = AppIdKeyPath();
  EXPECT_EQ("Halmo_01", ReadString(HKEY_CLASSES_ROOT, appId, nullptr));
  EXPECT_EQ("NurvoD", ReadString(HKEY_CLASSES_ROOT, appId, "LocalService"));
  EXPECT_EQ("-Service", ReadString(HKEY_CLASSES_ROOT, appId, "ServiceParameters"));
  EXPECT_EQ(HALMO_APPID_TEXT, ReadString(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE", "AppID"));
  EXPECT_EQ("NurvoD 1.0 Type Library", ReadString(HKEY_CLASSES_ROOT, kTypeLibKey, nullptr));
  // The executable carries its type library as a resource, so the registered library path is the
  // executable itself.
  EXPECT_EQ(copy.Path(), ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + "\\0\\win32", nullptr));
  EXPECT_EQ(copy.Directory(), ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + "\\HELPDIR", nullptr));
  EXPECT_TRUE(TypeLibRegistered());

  ServiceConfig config = ReadServiceConfig();
  ASSERT_TRUE(config.Installed);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config.Type);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config.Start);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config.ErrorControl);
  // The SCM's record must hold the quotes: without them Windows would try the part of the path
  // before the blank as a program first.
  EXPECT_EQ(copy.Quoted(), config.Path);
  EXPECT_EQ("", config.Group);
  // The explicit length matters, because a string built from the literal alone would end at the
  // first terminator. 7 is the five letters, the name's terminator and the list's.
  EXPECT_EQ(std::string("RPCSS\0\0", 7), config.Dependencies);
  EXPECT_EQ("LocalSystem", config.Account);
  EXPECT_EQ("Vesk_NurvoD", config.DisplayName);

  // Wine's own reg tool sees the SCM's record the same way.
  std::string reg = "C:\\windows\\system32\\reg.exe";
  Program query(reg, "reg query HKLM\\System\\CurrentControlSet\\Services\\Vesk_NurvoD /v ImagePath");
  ASSERT_TRUE(query.Wait(30000));
  // The tool prints name, type and data four blanks apart; searching for the fragment leaves the
  // lines around it out of the comparison.
  EXPECT_NE(std::string::npos, query.Output().find("ImagePath    REG_SZ    " + copy.Quoted())) << query.Output();

  // The quoted path starts this file and nothing else.
  ASSERT_TRUE(StartTestService()) << GetLastError();
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));
  ASSERT_EQ(0u, SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
  // A full run leaves four lines: watchdog start, the started event, watchdog stop and the stopped
  // event. They are polled for, since the SCM's STOPPED state does not prove that the last line is
  // already in the file.
  EXPECT_TRUE(testsupport::WaitFor([&] { return copy.Records().size() == 4; }, 10000));
  ASSERT_FALSE(copy.Records().empty());
  // The trailing number is the service's state in the SCM at that moment; 2 is
  // SERVICE_START_PENDING, so the watchdog is started before RUNNING is reported.
  EXPECT_EQ("watchdog start Vesk_NurvoD 2", copy.Records().front());
}

TEST_F(RegistrationTest, RegServerRegistersWithoutTheServiceAndTheNextStartRunsInTheForeground) {
  ExecutableCopy& copy = Copy(kProduct);
  RunResult run = RunToEnd(copy.Path(), "/RegServer");
  ASSERT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  const std::string appId = AppIdKeyPath();
  EXPECT_EQ("Halmo_01", ReadString(HKEY_CLASSES_ROOT, appId, nullptr));
  EXPECT_EQ("<absent>", ReadString(HKEY_CLASSES_ROOT, appId, "LocalService"));
  EXPECT_EQ("<absent>", ReadString(HKEY_CLASSES_ROOT, appId, "ServiceParameters"));
  EXPECT_EQ(HALMO_APPID_TEXT, ReadString(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE", "AppID"));
  EXPECT_TRUE(TypeLibRegistered());
  EXPECT_FALSE(ReadServiceConfig().Installed);

  // No switch is given, and without LocalService in the AppID key the program runs in the
  // foreground instead of connecting to the SCM.
  Program next(copy.Path(), copy.Quoted());
  // Waiting for the line comes before the quit message: a message posted to a thread that has no
  // message queue yet is lost, and the program would run on.
  ASSERT_TRUE(next.WaitForOutputLine(30000));
  EXPECT_EQ("Service started\r\n", next.Output());
  PostThreadMessageA(next.MainThreadId(), WM_QUIT, 0, 0);
  ASSERT_TRUE(next.Wait(30000));
  EXPECT_EQ(0u, next.ExitCode());
}

TEST_F(RegistrationTest, RegServerAfterServiceRemovesTheServiceAndLocalServiceOnly) {
  ExecutableCopy& copy = Copy(kProduct);
  ASSERT_EQ(0u, RunToEnd(copy.Path(), "-Service").ExitCode);
  ASSERT_TRUE(ReadServiceConfig().Installed);
  RunResult run = RunToEnd(copy.Path(), "-RegServer");
  EXPECT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  // Deletion takes effect when the last handle to the service is closed, which can be after the
  // task has ended; hence the poll.
  EXPECT_TRUE(testsupport::WaitFor([] { return !ReadServiceConfig().Installed; }, 10000));
  EXPECT_EQ("<absent>", ReadString(HKEY_CLASSES_ROOT, AppIdKeyPath(), "LocalService"));
  // The task takes back LocalService, which decides how the next start runs, and leaves
  // ServiceParameters as the Service task wrote it.
  EXPECT_EQ("-Service", ReadString(HKEY_CLASSES_ROOT, AppIdKeyPath(), "ServiceParameters"));
  EXPECT_TRUE(TypeLibRegistered());
}

TEST_F(RegistrationTest, UnregServerRemovesEverythingButTheAppIdKeyItself) {
  ExecutableCopy& copy = Copy(kProduct);
  ASSERT_EQ(0u, RunToEnd(copy.Path(), "-Service").ExitCode);
  RunResult run = RunToEnd(copy.Path(), "-UnregServer");
  EXPECT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  // The AppID key is the parent shared with the other programs of the machine, so unregistering
  // must take nothing but this module's entries below it.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "AppID"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, AppIdKeyPath()));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
  EXPECT_FALSE(TypeLibRegistered());
  EXPECT_TRUE(testsupport::WaitFor([] { return !ReadServiceConfig().Installed; }, 10000));

  // 2 is ERROR_FILE_NOT_FOUND: a start without a switch looks for the AppID key, which the task
  // has just removed.
  EXPECT_EQ(2u, RunToEnd(copy.Path(), "").ExitCode) << "no longer registered";
}

// The recovery actions as the Service Control Manager keeps them.
struct Recovery {
  DWORD Error = 0;  // of the first query that failed; 0 when both were read
  DWORD ResetPeriod = 0;
  std::vector<std::string> Actions;  // "type delay" each
  BOOL OnNonCrashFailures = FALSE;
};

Recovery ReadRecovery() {
  Recovery recovery;
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  base::ServiceHandle service(manager ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) {
    // For a service that is not installed this is ERROR_SERVICE_DOES_NOT_EXIST, which the recovery
    // test uses to show that the actions went with the service.
    recovery.Error = GetLastError();
    return recovery;
  }
  // The structure comes first and its array of actions follows in the same buffer, so the actions
  // are turned into strings before the function returns.
  alignas(SERVICE_FAILURE_ACTIONSA) BYTE buffer[8192];
  DWORD needed = 0;
  if (!QueryServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed)) {
    recovery.Error = GetLastError();
    return recovery;
  }
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer);
  recovery.ResetPeriod = actions->dwResetPeriod;
  for (DWORD i = 0; i < actions->cActions; ++i) {
    recovery.Actions.push_back(std::to_string(actions->lpsaActions[i].Type) + " " +
                               std::to_string(actions->lpsaActions[i].Delay));
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag = {};
  // The flag is a separate information level of fixed size, read after the actions. If this query
  // fails, Error is set although the actions are already filled in, so callers check Error first.
  if (!QueryServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                            sizeof flag, &needed)) {
    recovery.Error = GetLastError();
    return recovery;
  }
  recovery.OnNonCrashFailures = flag.fFailureActionsOnNonCrashFailures;
  return recovery;
}

// Under Wine the calls that set the recovery actions fail or store nothing,
// and the installation goes on as if they had worked.
TEST_F(RegistrationTest, InstallationGoesOnWhereTheRecoveryActionsCannotBeSet) {
  if (!testsupport::RunningUnderWine()) GTEST_SKIP() << "Windows stores the recovery actions; see the next case";
  ExecutableCopy& copy = Copy(kProduct);
  RunResult run = RunToEnd(copy.Path(), "-Service");
  EXPECT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  ASSERT_TRUE(ReadServiceConfig().Installed);
  // What the task met: the flag refused, and nothing to read back.
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  base::ServiceHandle service(manager ? OpenServiceA(manager.get(), kServiceName, SERVICE_ALL_ACCESS) : nullptr);
  ASSERT_TRUE(service.valid());
  SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
  // Repeats the task's call from the test, to prove that the refusal really happens here and that
  // the exit code of 0 above was reached in spite of it.
  EXPECT_FALSE(ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  service.reset();
  manager.reset();
  // Reading back fails as well, at the first query already, so the actions and the flag cannot be
  // checked in this environment.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), ReadRecovery().Error);
  // It still starts and stops as the service.
  ASSERT_TRUE(StartTestService()) << GetLastError();
  EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));
  EXPECT_EQ(0u, SendControl(SERVICE_CONTROL_STOP));
  EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
}

// Where the Service Control Manager stores them (Windows): set by the
// Service task, the same after a second one, and gone with the service.
TEST_F(RegistrationTest, ServiceSwitchSetsTheRecoveryActionsAndUnregServerRemovesThem) {
  if (testsupport::RunningUnderWine()) GTEST_SKIP() << "Wine 8 stores no recovery actions and cannot read them back";
  ExecutableCopy& copy = Copy(kProduct);
  // Three restarts, each after 60000 milliseconds. SC_ACTION_RESTART is 1, so the expected list is
  // "1 60000" three times.
  const std::vector<std::string> restarts(3, std::to_string(SC_ACTION_RESTART) + " 60000");
  // The second round runs the task over an existing installation; the actions must come out the
  // same, neither lost nor doubled.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("Service task " + std::to_string(run));
    RunResult result = RunToEnd(copy.Path(), "-Service");
    EXPECT_EQ(0u, result.ExitCode);
    EXPECT_TRUE(result.MessageBoxes.empty());
    Recovery recovery = ReadRecovery();
    ASSERT_EQ(0u, recovery.Error);
    // In seconds: after one day without a failure the count of failures starts again at 0.
    EXPECT_EQ(86400u, recovery.ResetPeriod);
    EXPECT_EQ(restarts, recovery.Actions);
    EXPECT_TRUE(recovery.OnNonCrashFailures);
  }
  EXPECT_EQ(0u, RunToEnd(copy.Path(), "-UnregServer").ExitCode);
  EXPECT_TRUE(testsupport::WaitFor([] { return !ReadServiceConfig().Installed; }, 10000));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), ReadRecovery().Error);
}

// The heartbeat below the service's key goes with the service.
TEST_F(RegistrationTest, UnregServerRemovesTheHeartbeat) {
  ExecutableCopy& copy = Copy(kProduct);
  ASSERT_EQ(0u, RunToEnd(copy.Path(), "-Service").ExitCode);
  const char heartbeat[] = "SYSTEM\\CurrentControlSet\\Services\\Vesk_NurvoD\\Heartbeat";
  HKEY key = nullptr;
  // The test makes the key itself, so the service need not run for it. A subkey with a value in it
  // is the harder case, since RegDeleteKeyA refuses a key that has subkeys.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, heartbeat, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                           nullptr));
  // An arbitrary number: the test looks at the key's presence and does not read the value back.
  const DWORD pid = 1234;
  RegSetValueExA(key, "ProcessId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  RegCloseKey(key);
  // Without this check the later EXPECT_FALSE would also pass if the key had never been there.
  ASSERT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, heartbeat));
  RunResult run = RunToEnd(copy.Path(), "-UnregServer");
  EXPECT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, heartbeat));
  EXPECT_TRUE(testsupport::WaitFor([] { return !ReadServiceConfig().Installed; }, 10000));
}

TEST_F(RegistrationTest, UnregServerOnACleanMachineShowsNothingAndSucceeds) {
  ExecutableCopy& copy = Copy(kProduct);
  // SetUp has just cleared the machine, so this is the clean state, and comparing whole snapshots
  // also catches entries that the task might create by accident.
  std::string before = Snapshot();
  RunResult run = RunToEnd(copy.Path(), "/UnregServer");
  EXPECT_EQ(0u, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  EXPECT_EQ(before, Snapshot());
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "AppID"));
}

TEST_F(RegistrationTest, EachSwitchTwiceLeavesWhatOnceLeaves) {
  ExecutableCopy& copy = Copy(kProduct);
  for (const char* arguments : {"-RegServer", "-Service", "-UnregServer"}) {
    SCOPED_TRACE(arguments);
    // Clears what the switch before left behind; otherwise -Service would begin on the entries of
    // -RegServer, and the first snapshot would not show what the switch does by itself.
    RemoveServiceAndWait();
    RemoveRegistration();
    RunResult first = RunToEnd(copy.Path(), arguments);
    EXPECT_EQ(0u, first.ExitCode);
    std::string once = Snapshot();
    RunResult second = RunToEnd(copy.Path(), arguments);
    EXPECT_EQ(0u, second.ExitCode);
    // The service may need a moment to settle after the second run. The comparison after the poll
    // looks redundant, but on a failure it prints both texts, where the poll says no more than
    // false.
    EXPECT_TRUE(testsupport::WaitFor([&] { return Snapshot() == once; }, 10000));
    EXPECT_EQ(once, Snapshot());
    EXPECT_TRUE(first.MessageBoxes.empty());
    EXPECT_TRUE(second.MessageBoxes.empty());
  }
}

// The running service is sent its stop and deleted without a wait for it;
// it stays in the SCM, marked for deletion, until its slow stop is done, and
// the task waits for that before it installs the service anew.
TEST_F(RegistrationTest, ServiceSwitchWhileTheServiceRunsReinstallsIt) {
  ExecutableCopy& copy = Copy(kTestBuild);
  // Makes the stop slow enough that the second Service task meets a service that is still
  // stopping.
  copy.WriteWatchdogIni("stopDelay=1500\r\n");
  ASSERT_EQ(0u, RunToEnd(copy.Path(), "-Service").ExitCode);
  ASSERT_TRUE(StartTestService());
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));
  DWORD id = ServiceProcessId();
  // Opened while the process still runs: the handle can be waited on after the process has ended,
  // and it keeps the process id from being given to another one.
  base::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));

  RunResult run = RunToEnd(copy.Path(), "-Service");
  EXPECT_EQ(0u, run.ExitCode) << "the type library's registration";
  EXPECT_TRUE(run.MessageBoxes.empty());
  ASSERT_TRUE(process);
  // The old process must be gone before its records are read, or its last lines could be missing.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 20000));
  std::vector<std::string> records = copy.Records();
  ASSERT_EQ(4u, records.size());
  // The state 3 is SERVICE_STOP_PENDING, which the control handler sets on a stop; the watchdog
  // was therefore ended through the regular stop and not by killing the process.
  EXPECT_EQ("watchdog stop Vesk_NurvoD 3", records[2]) << "it was sent its stop";
  EXPECT_EQ("event Vesk_NurvoD: Service stopped", records[3]);

  // The new installation is there and runs.
  Sleep(500);
  ServiceConfig config = ReadServiceConfig();
  ASSERT_TRUE(config.Installed);
  EXPECT_EQ(copy.Quoted(), config.Path);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config.Start);
  // Empties the settings so that the new run stops without the delay when TearDown removes the
  // service.
  copy.WriteWatchdogIni("");
  ASSERT_TRUE(StartTestService()) << GetLastError();
  EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));
}

// A service of another name that already carries our display name makes
// the SCM refuse the creation: the one message box that Wine can show.
bool MakeDisplayNameClash() {
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // The second argument is the service's own name and the third its display name, which the SCM
  // keeps unique as well. The service is on demand start and is not started, so its program does
  // not matter.
  base::ServiceHandle service(CreateServiceA(manager.get(), "HalmoDisplayNameClash", kServiceName, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             "C:\\windows\\system32\\notepad.exe", nullptr, nullptr, nullptr,
                                             nullptr, nullptr));
  // The handles close on return, but the service stays in the SCM until the fixture removes it.
  return service.valid();
}

// The refusal is the exit code (an installer must see it), the box is
// shown where someone can answer it, and the rest of the task is done.
TEST_F(RegistrationTest, RefusedCreationShowsItsMessageBoxAndIsTheExitCode) {
  ASSERT_TRUE(MakeDisplayNameClash());
  ExecutableCopy& copy = Copy(kProduct);
  RunResult run = RunToEnd(copy.Path(), "-Service");
  // The SCM gives this same error for a display name that is taken, although no service named
  // Vesk_NurvoD exists.
  EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), run.ExitCode);
  ASSERT_EQ(1u, run.MessageBoxes.size());
  EXPECT_EQ("Vesk_NurvoD", run.MessageBoxes[0].Caption);
  EXPECT_EQ("Couldn't create service", run.MessageBoxes[0].Text);
  EXPECT_FALSE(run.MessageBoxes[0].Owned);
  EXPECT_TRUE(run.MessageBoxes[0].OkOnly);
  EXPECT_FALSE(ReadServiceConfig().Installed);
  // The registry part is complete despite the refusal: the AppID value and the type library are
  // there and just the service is missing.
  EXPECT_EQ("NurvoD", ReadString(HKEY_CLASSES_ROOT, AppIdKeyPath(), "LocalService"));
  EXPECT_TRUE(TypeLibRegistered());
}

// Where nobody can see a window (an installer's custom action), the text
// goes to standard error (and the event log) and the task ends at once
// with the refusal: a box there would never be answered.
TEST_F(RegistrationTest, RefusedCreationWhereNobodySeesWindowsIsWrittenNotShown) {
  ASSERT_TRUE(MakeDisplayNameClash());
  ExecutableCopy& copy = Copy(kProduct);
  const std::string launcher = testsupport::ProgramDirectory() + "hidden_station.exe";
  // The launcher skips its own quoted name and passes the rest on unchanged, so the copy sees its
  // quoted path and the switch. It also hands the copy's exit code through; 255 would mean that
  // the copy was not started.
  Program run(launcher, "\"" + launcher + "\" " + copy.Quoted() + " -Service");
  // The time limit is the real check for a box: one that waited for an answer on the hidden
  // station would keep the program from ending.
  ASSERT_TRUE(run.Wait(60000)) << "held, as by a message box nobody can answer: " << run.Output();
  EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), run.ExitCode()) << run.Output();
  EXPECT_NE(std::string::npos, run.Output().find("Vesk_NurvoD: Couldn't create service\r\n")) << run.Output();
  EXPECT_TRUE(run.MessageBoxes().empty());
  EXPECT_FALSE(ReadServiceConfig().Installed);
  EXPECT_TRUE(TypeLibRegistered());
}


TEST_F(RegistrationTest, WithoutTheSystemRegistrarNothingIsWrittenAndTheErrorIsTheExitCode) {
  if (!testsupport::RunningUnderWine()) GTEST_SKIP() << "the registrar is kept from loading through Wine's DLL overrides";
  ExecutableCopy& copy = Copy(kProduct);
  {
    RegistryKey overrides;
    // Wine looks the overrides up by program name, so they apply to the copy, which is named
    // Halmo_01.exe, and not to the test program.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kOverrides, 0, nullptr, 0, KEY_WRITE, nullptr,
                                             &overrides.Key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, overrides.SetString("", "atl"));  // disabled
  }
  Program run(copy.Path(), copy.Quoted() + " -Service");
  bool ended = run.Wait(60000);
  // Comes before the assertions, so the overrides are gone whichever of them fails and cannot
  // disturb another program of this name.
  RemoveOverrides();
  ASSERT_TRUE(ended);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), run.ExitCode()) << "the AppID key was never made";
  EXPECT_TRUE(run.MessageBoxes().empty());
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, AppIdKeyPath()));
  EXPECT_FALSE(TypeLibRegistered());
  // The task stops at the failed registration and does not go on to install a service.
  EXPECT_FALSE(ReadServiceConfig().Installed);
}

// The type library from the .tlb beside an executable that carries none:
// the probe, with the product's type library written out beside it.
TEST_F(RegistrationTest, TypeLibraryBesideTheExecutableIsRegisteredAndUnregistered) {
  // The dot in the directory's name checks that the extension is replaced in the file name alone:
  // dotted.dir\Halmo_01.exe must lead to dotted.dir\Halmo_01.tlb.
  ExecutableCopy& copy = Copy("host_probe.exe", "dotted.dir");
  std::string probe = copy.Path();
  // Run before the .tlb exists, this shows that the later success comes from that file and not
  // from the probe itself.
  RunResult missing = RunToEnd(probe, "typelib register");
  EXPECT_NE(0u, missing.ExitCode) << "neither the executable nor a .tlb holds a type library";
  EXPECT_FALSE(TypeLibRegistered());

  std::string tlb = copy.Directory() + "Halmo_01.tlb";
  {
    // Loaded as a data file, the product is mapped for its resources without running any of its
    // code.
    base::ModuleHandle product(
        LoadLibraryExA((testsupport::ProgramDirectory() + kProduct).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(product);
    HRSRC found = FindResourceA(product.get(), MAKEINTRESOURCEA(1), "TYPELIB");
    ASSERT_NE(nullptr, found);
    // The pointer leads into the mapped module and is valid while product holds it, so the bytes
    // are written out within this block.
    const void* bytes = LockResource(LoadResource(product.get(), found));
    // The file is opened without sharing, so the probe could not read it while this handle is
    // open; the end of the block closes it before the next run.
    base::FileHandle file(CreateFileA(tlb.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD size = SizeofResource(product.get(), found);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes, size, &written, nullptr));
    ASSERT_EQ(size, written);
  }

  RunResult registered = RunToEnd(probe, "typelib register");
  EXPECT_EQ(0u, registered.ExitCode);
  // The registered path now names the .tlb, where a program with its own type library registers
  // itself.
  EXPECT_EQ(tlb, ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + "\\0\\win32", nullptr));
  EXPECT_EQ(copy.Directory(), ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + "\\HELPDIR", nullptr));
  EXPECT_TRUE(TypeLibRegistered());

  RunResult unregistered = RunToEnd(probe, "typelib unregister");
  EXPECT_EQ(0u, unregistered.ExitCode);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
}

}  // namespace
