// Halmo_Status.exe run as an operator would run it, against the watchdog
// installed as a service from a folder of the test's own and the four
// siblings of the sibling fixture, in the prefix's real Service Control
// Manager.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Guids.h"
#include "host/RegistryKey.h"
#include "tests/host/HostTestSupport.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/support/PortListener.h"
#include "tests/support/Program.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace statustest;
using testsupport::PortListener;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using testsupport::WaitFor;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
std::string Shown(const std::wstring& text) { return Cp949(text); }

DWORD RunAndWait(const std::string& exe, const std::string& arguments) {
  return testsupport::RunToEnd(exe, arguments).ExitCode;
}

// The watchdog of this build, copied into a folder of its own and installed
// with -Service; removed with -UnregServer at the end.
class InstalledWatchdog {
 public:
  InstalledWatchdog() : exe_(dir_.path() + "Halmo_01.exe") {
    copied_ = CopyFileA((testsupport::ProgramDirectory() + "Halmo_01.exe").c_str(), exe_.c_str(), FALSE) != 0;
    installed_ = copied_ && RunAndWait(exe_, "-Service") == 0;
  }
  ~InstalledWatchdog() {
    if (copied_) RunAndWait(exe_, "-UnregServer");
  }
  bool ok() const { return installed_; }
  const std::string& exe() const { return exe_; }
  std::string logDirectory() const { return dir_.path() + "Log_Vesk_NurvoDServer\\"; }

 private:
  testsupport::TempDirectory dir_;
  std::string exe_;
  bool copied_ = false;
  bool installed_ = false;
};

// The table row of a sibling in the text output.
std::wstring SiblingLine(const StatusRun& run, int port) { return LineStartingWith(run, std::to_wstring(port) + L"  "); }

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

size_t Count(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The watchdog sweeps just after each minute boundary; a step that counts
// connections to a port keeps clear of that.
void WaitClearOfTheSweep() {
  WaitFor(
      [] {
        SYSTEMTIME now;
        GetLocalTime(&now);
        return now.wSecond >= 3 && now.wSecond <= 45;
      },
      60000, 200);
}

std::wstring LogDirArgument(const std::string& directory) { return L"--log-dir \"" + Wide(directory) + L"\""; }

TEST(StatusProgramTest, ExitCodesFollowTheWatchdogAndItsSiblings) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());
  InstalledWatchdog watchdog;
  ASSERT_TRUE(watchdog.ok());
  ASSERT_TRUE(hosttest::StartTestService());
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
  // The first file, opened at start beside the executable the service runs.
  ASSERT_TRUE(
      WaitFor([&] { return testsupport::AnyFileMatches(watchdog.logDirectory() + "Vesk_NurvoD_Log_*.txt"); }, 10000));
  const DWORD watchdogProcess = hosttest::ServiceProcessId();
  DWORD siblingProcesses[4];
  for (int i = 0; i < 4; ++i) siblingProcesses[i] = siblings.ProcessId(testsupport::kSiblingPorts[i]);

  {
    SCOPED_TRACE("all well");
    const StatusRun run = RunStatus(L"");
    EXPECT_EQ(0u, run.ExitCode) << Shown(run.Output);
    ASSERT_FALSE(run.Lines().empty());
    EXPECT_EQ(L"Halmo_Status: 0, all well", run.Lines()[0]);
    EXPECT_EQ(L"service       installed, running (process " + std::to_wstring(watchdogProcess) + L"), automatic start",
              LineStartingWith(run, L"service "));
    EXPECT_EQ(L"registration  AppID " + Wide(HALMO_APPID_TEXT) + L" registered; \"LocalService\" \"NurvoD\"",
              LineStartingWith(run, L"registration"));
    EXPECT_EQ(L"executable    " + Wide(watchdog.exe()), LineStartingWith(run, L"executable"));
    std::string folder = watchdog.logDirectory();
    folder.pop_back();
    EXPECT_EQ(L"Log " + Wide(folder) + L" (beside the service's executable)", LineStartingWith(run, L"Log "));
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::wstring newest = LineStartingWith(run, L"newest file");
    EXPECT_TRUE(Contains(newest, Wide(LogFileName(now))) || Contains(newest, Wide(LogFileName(Shifted(now, -60)))))
        << Shown(newest);
    EXPECT_TRUE(Contains(newest, L" 0 bytes")) << Shown(newest);
    for (int port : testsupport::kSiblingPorts) {
      const std::wstring line = SiblingLine(run, port);
      EXPECT_TRUE(Contains(line, L" running ")) << Shown(line);
      EXPECT_TRUE(Contains(line, L" accepting ")) << Shown(line);
    }

    const StatusRun json = RunStatus(L"--json");
    EXPECT_EQ(0u, json.ExitCode);
    for (const wchar_t* field : {L"\"exitCode\": 0,", L"\"summary\": \"all well\",", L"\"state\": \"running\",",
                                 L"\"startType\": \"automatic\",", L"\"localService\": \"NurvoD\",",
                                 L"\"folderFrom\": \"service\","}) {
      EXPECT_TRUE(Contains(json.Output, field)) << Shown(field) << "\n" << Shown(json.Output);
    }
    EXPECT_EQ(4u, Count(json.Output, L"\"portAccepting\": true,")) << Shown(json.Output);
  }

  {
    SCOPED_TRACE("restarted in the last hour, or only earlier in the day");
    SYSTEMTIME now;
    GetLocalTime(&now);
    testsupport::TempDirectory recent, earlier;
    WriteLog(recent.path(), {{Shifted(now, -10), Message(kStopFailed, L"MarnD")},
                             {Shifted(now, -10), Message(kStartSucceeded, L"MarnD")}});
    WriteLog(earlier.path(), {{Shifted(now, -120), Message(kStopFailed, L"MarnD")},
                              {Shifted(now, -120), Message(kStartSucceeded, L"MarnD")}});
    const StatusRun hour = RunStatus(LogDirArgument(recent.path()));
    EXPECT_EQ(1u, hour.ExitCode) << Shown(hour.Output);
    EXPECT_EQ(L"Halmo_Status: 1, restarted in the last hour: MarnD", hour.Lines()[0]);
    const StatusRun day = RunStatus(LogDirArgument(earlier.path()));
    EXPECT_EQ(0u, day.ExitCode) << Shown(day.Output);
    EXPECT_TRUE(Contains(SiblingLine(day, 55052), L" 1 (1 started)  ")) << Shown(SiblingLine(day, 55052));
  }

  // The status command changed nothing.
  EXPECT_EQ(watchdogProcess, hosttest::ServiceProcessId());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(siblingProcesses[i], siblings.ProcessId(testsupport::kSiblingPorts[i]));

  testsupport::TempDirectory quietLog;  // the watchdog's own log may meet a sweep's restart from here on
  {
    SCOPED_TRACE("a sibling that is gone, then something else listening on its port");
    ASSERT_TRUE(siblings.Remove(55052));
    const StatusRun down = RunStatus(LogDirArgument(quietLog.path()));
    EXPECT_EQ(1u, down.ExitCode) << Shown(down.Output);
    EXPECT_EQ(L"Halmo_Status: 1, down now: MarnD", down.Lines()[0]);
    EXPECT_EQ(0u, SiblingLine(down, 55052).find(L"55052  MarnD                    not installed   refused   "))
        << Shown(SiblingLine(down, 55052));

    WaitClearOfTheSweep();
    PortListener listener(55052, PortListener::Mode::Hold);
    ASSERT_TRUE(listener.ok());
    const StatusRun up = RunStatus(LogDirArgument(quietLog.path()));
    EXPECT_EQ(0u, up.ExitCode) << Shown(up.Output);
    EXPECT_EQ(0u, SiblingLine(up, 55052).find(L"55052  MarnD                    not installed   accepting   "))
        << Shown(SiblingLine(up, 55052));
    // One connection, made and closed at once.
    EXPECT_TRUE(WaitFor([&] { return listener.Accepted() == 1 && listener.PeerClosed() == 1; }, 5000))
        << listener.Accepted() << " " << listener.PeerClosed();
  }

  {
    SCOPED_TRACE("the watchdog stopped");
    ASSERT_EQ(0u, hosttest::SendControl(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_STOPPED, 15000));
    const StatusRun run = RunStatus(LogDirArgument(quietLog.path()));
    EXPECT_EQ(2u, run.ExitCode) << Shown(run.Output);
    EXPECT_EQ(L"Halmo_Status: 2, the watchdog is not running (stopped)", run.Lines()[0]);
  }

  {
    SCOPED_TRACE("installed, but no \"LocalService\": it would not run as the service");
    RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CLASSES_ROOT, (std::string("AppID\\") + HALMO_APPID_TEXT).c_str(), KEY_SET_VALUE));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "LocalService"));
    const StatusRun run = RunStatus(LogDirArgument(quietLog.path()));
    EXPECT_EQ(3u, run.ExitCode) << Shown(run.Output);
    EXPECT_EQ(L"Halmo_Status: 3, the watchdog is not registered as a service: its AppID has no \"LocalService\" value",
              run.Lines()[0]);
    // A value too long for the watchdog's 260 bytes counts as none, as the
    // watchdog itself reads it.
    const std::string tooLong(300, 'N');
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                                            static_cast<DWORD>(tooLong.size() + 1)));
    ASSERT_EQ(ERROR_SUCCESS, key.Close());
    const StatusRun longValue = RunStatus(LogDirArgument(quietLog.path()));
    EXPECT_EQ(3u, longValue.ExitCode) << Shown(longValue.Output);
    EXPECT_TRUE(Contains(LineStartingWith(longValue, L"registration"), L"\"LocalService\" absent"))
        << Shown(longValue.Output);
  }

  {
    SCOPED_TRACE("removed");
    EXPECT_EQ(0u, RunAndWait(watchdog.exe(), "-UnregServer"));
    const StatusRun run = RunStatus(L"--json " + LogDirArgument(quietLog.path()));
    EXPECT_EQ(3u, run.ExitCode) << Shown(run.Output);
    EXPECT_TRUE(Contains(run.Output, L"\"summary\": \"the watchdog Vesk_NurvoD is not installed\",")) << Shown(run.Output);
    EXPECT_TRUE(Contains(run.Output, L"\"appIdRegistered\": false,")) << Shown(run.Output);
  }
}

// Text and JSON of one prepared log, with the siblings in four different
// states: running, not installed but its port taken by another listener,
// installed and stopped, running and hung (it accepts and reads nothing).
// The log's last entry is torn; one entry holds characters that would steer
// a terminal.
TEST(StatusProgramTest, TextAndJsonShowThePreparedLogDecodedWithMeanings) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.Install(55051, SiblingMode::Normal));
  ASSERT_TRUE(siblings.Install(55053, SiblingMode::Normal));
  ASSERT_TRUE(siblings.Install(55054, SiblingMode::Hung));
  ASSERT_TRUE(siblings.Start(55051));
  ASSERT_TRUE(siblings.Start(55054));
  PortListener stranger(55052, PortListener::Mode::Hold);
  ASSERT_TRUE(stranger.ok());

  testsupport::TempDirectory dir;
  SYSTEMTIME now;
  GetLocalTime(&now);
  const SYSTEMTIME first = Shifted(now, -3), second = Shifted(now, -2), third = Shifted(now, -1);
  WriteLog(dir.path(), {{first, Message(kStopFailed, L"MarnD")},
                        {first, Message(kStartSucceeded, L"MarnD")},
                        {second, L"odd \"quoted\" \\ \x1b[31m text"},
                        {third, Message(kOpenFailed, L"VozurirErodevIzudeva40")}});
  // Torn inside its message.
  const std::string torn = Entry(third, 77, Message(kStartFailed, L"Vesk_VididE"));
  ASSERT_TRUE(AppendBytes(dir.path() + LogFileName(third), torn.substr(0, torn.size() - 10)));

  const StatusRun text = RunStatus(L"--entries 4 " + LogDirArgument(dir.path()));
  EXPECT_EQ(3u, text.ExitCode) << Shown(text.Output);
  EXPECT_EQ(L"Halmo_Status: 3, the watchdog Vesk_NurvoD is not installed", text.Lines()[0]);
  EXPECT_EQ(0u, SiblingLine(text, 55051).find(L"55051  VeskD                    running         accepting         0 "))
      << Shown(SiblingLine(text, 55051));
  EXPECT_EQ(L"55052  MarnD                    not installed   accepting         1 (1 started)       1",
            SiblingLine(text, 55052));
  EXPECT_EQ(L"55053  VozurirErodevIzudeva40   stopped         refused           1 (0 started)       1",
            SiblingLine(text, 55053));
  EXPECT_EQ(0u, SiblingLine(text, 55054).find(L"55054  Vesk_VididE              running         accepting         0 "))
      << Shown(SiblingLine(text, 55054));
  EXPECT_TRUE(Contains(LineStartingWith(text, L"note"), L"ends inside an entry: its last entry is cut off"))
      << Shown(text.Output);
  EXPECT_EQ(L"last 4 of the entries, decoded from code page 949:", LineStartingWith(text, L"last "));

  const std::vector<std::wstring> lines = text.Lines();
  size_t at = 0;
  while (at < lines.size() && !Contains(lines[at], L"last 4 of the entries")) ++at;
  ASSERT_LE(at + 8, lines.size() - 1) << Shown(text.Output);
  auto expectEntry = [&](size_t index, const std::wstring& message, const std::wstring& meaning) {
    const std::wstring& line = lines[at + 1 + 2 * index];
    const std::wstring& below = lines[at + 2 + 2 * index];
    EXPECT_TRUE(Contains(line, L"  (1532)  " + message) || Contains(line, L"  (77)  " + message)) << Shown(line);
    EXPECT_EQ(meaning, below.substr(below.find_first_not_of(L' '))) << Shown(below);
  };
  expectEntry(0, Message(kStartSucceeded, L"MarnD"), L"MarnD: the start request was accepted: the service was restarted");
  expectEntry(1, L"odd \"quoted\" \\ \xFFFD[31m text", L"not one of the watchdog's messages");
  expectEntry(2, Message(kOpenFailed, L"VozurirErodevIzudeva40"),
              L"VozurirErodevIzudeva40: the service could not be opened to start it (not installed, or access denied)");
  expectEntry(3, L"* ERROR : Vesk_VididE 서비스가 시작되지 ", L"not one of the watchdog's messages");
  EXPECT_TRUE(Contains(lines[at + 7], L"  [cut off]")) << Shown(lines[at + 7]);

  const StatusRun json = RunStatus(L"--json --entries 4 " + LogDirArgument(dir.path()));
  EXPECT_EQ(3u, json.ExitCode);
  EXPECT_EQ(4u, Count(json.Output, L"\"threadId\": ")) << Shown(json.Output);
  for (const std::wstring& field : {
           L"\"text\": \"" + Message(kStartSucceeded, L"MarnD") + L"\",",
           std::wstring(L"\"kind\": \"restarted\","),
           std::wstring(L"\"text\": \"odd \\\"quoted\\\" \\\\ \\u001b[31m text\",") ,
           std::wstring(L"\"kind\": \"openServiceFailed\","),
           std::wstring(L"\"service\": \"VozurirErodevIzudeva40\","),
           std::wstring(L"\"cut\": true,"),
           std::wstring(L"\"restarts24h\": 1,"),
           std::wstring(L"\"folderFrom\": \"option\","),
       }) {
    EXPECT_TRUE(Contains(json.Output, field)) << Shown(field) << "\n" << Shown(json.Output);
  }
  EXPECT_EQ(1u, Count(json.Output, L"\"cut\": true,"));
  // MarnD: the port is taken, but no service is installed under the name.
  const size_t marnd = json.Output.find(L"\"service\": \"MarnD\",");
  ASSERT_NE(std::wstring::npos, marnd);
  const std::wstring marndObject = json.Output.substr(marnd, json.Output.find(L'}', marnd) - marnd);
  EXPECT_TRUE(Contains(marndObject, L"\"installed\": false,")) << Shown(marndObject);
  EXPECT_TRUE(Contains(marndObject, L"\"portAccepting\": true,")) << Shown(marndObject);
  EXPECT_TRUE(Contains(marndObject, L"\"restartsLastHour\": 1")) << Shown(marndObject);
}

}  // namespace
