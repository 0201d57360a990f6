// The heartbeat as the status command reads it back from the real registry,
// written by the watchdog's own Heartbeat where it can be: values of the
// wrong type or size, ticks no watchdog of this boot writes, records of an
// earlier boot, and a record rewritten while it is read.

#include "status/HeartbeatReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/String.h"
#include "log/LogWriter.h"
#include "status/StatusReport.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/LogHealth.h"

namespace {

class HeartbeatReaderTest : public ::testing::Test {
 protected:
  // A service key of the test's own (no service of the name exists; each
  // case has its own, as ctest runs them at once), so that the watchdog's
  // Heartbeat, which opens the key and never creates it, has one to write
  // below.
  HeartbeatReaderTest()
      : Service(std::string("HalmoReaderTest_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        ServiceWide(Service.begin(), Service.end()) {}
  void SetUp() override {
    const char* kService = Service.c_str();
    const std::string path = std::string(heartbeat::kServicesKey) + "\\" + kService;
    HKEY created = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &created, nullptr));
    RegCloseKey(created);
    ASSERT_TRUE(beat.Start(Service.c_str()));
    health.Start(Service.c_str());
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, KEY_ALL_ACCESS, &key));
  }
  void TearDown() override {
    beat.Stop();
    health.Stop();
    if (key) RegCloseKey(key);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(heartbeat::kServicesKey) + "\\" + Service).c_str());
  }
  std::string KeyPath() const {
    char path[320];
    return heartbeat::KeyPath(Service.c_str(), path) ? path : "";
  }
  void SetRaw(const char* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size())));
  }
  template <typename T>
  void Set(const char* name, DWORD type, T value) {
    SetRaw(name, type, std::string(reinterpret_cast<const char*>(&value), sizeof value));
  }
  HeartbeatFacts Read() { return HeartbeatReader::Read(ServiceWide.c_str(), true, GetCurrentProcessId(), 120); }
  // The facts judged as a report of a running service whose process wrote
  // them, with the sweep values fresh.
  StatusReport Judged(const HeartbeatFacts& facts) {
    StatusReport report;
    report.Watchdog.Name = L"Vesk_NurvoD";
    report.Watchdog.Service.Answered = report.Watchdog.Service.Installed = true;
    report.Watchdog.Service.State = SERVICE_RUNNING;
    report.Watchdog.Service.ProcessId = GetCurrentProcessId();
    report.Watchdog.AppIdRegistered = report.Watchdog.LocalServiceRegistered = true;
    report.Watchdog.CopiesListed = true;
    report.Watchdog.Heartbeat = facts;
    for (int i = 0; i < WatchedServiceCount; ++i) {
      report.Siblings[i].Row = &WatchedServices[i];
      report.Siblings[i].Service.Answered = report.Siblings[i].Service.Installed = true;
      report.Siblings[i].Service.State = SERVICE_RUNNING;
      report.Siblings[i].Port.Checked = report.Siblings[i].Port.Accepting = true;
    }
    report.Log.FolderReadable = true;
    GetLocalTime(&report.Now);
    report.Judge();
    return report;
  }

  // A sweep's writes: the heartbeat's values and the log's.
  void Sweep() {
    beat.SweepBegins();
    health.Publish();
  }

  const std::string Service;
  const std::wstring ServiceWide;
  Heartbeat beat;
  LogHealth health{TheLogWriter()};
  HKEY key = nullptr;
};

std::string Bytes(size_t count, char c = '\x7f') { return std::string(count, c); }

// Garbage in each of the log's values is a finding, "malformed heartbeat:
// log values", never OK and never "not reported"; the same garbage in a
// sweep value makes the watchdog not sweeping.
TEST_F(HeartbeatReaderTest, GarbageInAnyValueIsAFindingNeverOk) {
  // Type 0: the value's own type (REG_DWORD or REG_QWORD).
  struct Garbage {
    const char* Name;
    DWORD Type;
    std::string Bytes;
  };
  const std::string qwordMax(8, '\xff');
  const std::vector<Garbage> garbage = {
      {"a string", REG_SZ, std::string("12\0", 3)},
      {"no bytes", 0, ""},
      {"a megabyte", 0, Bytes(1024 * 1024)},
      {"three bytes", 0, Bytes(3)},
      {"binary of the right size", REG_BINARY, Bytes(8, '\0')},
      {"a QWORD of all ones", REG_QWORD, qwordMax},
  };
  auto ownType = [](const char* name) {
    const std::string n = name;
    return n == heartbeat::kLogEntriesDropped || n == heartbeat::kProcessId || n == heartbeat::kSweepCount
               ? static_cast<DWORD>(REG_DWORD)
               : static_cast<DWORD>(REG_QWORD);
  };
  const char* logValues[] = {heartbeat::kLogEntriesDropped, heartbeat::kLogLastWriteTime, heartbeat::kLogLastWriteTick,
                             heartbeat::kLogPendingSinceTick};
  const char* sweepValues[] = {heartbeat::kProcessId, heartbeat::kSweepCount, heartbeat::kLastSweepTime,
                               heartbeat::kLastSweepTick};
  for (const Garbage& g : garbage) {
    for (const char* name : logValues) {
      // All ones is a DWORD's size mismatch for the count, and a tick or a
      // time that no watchdog of this boot writes for the others.
      SCOPED_TRACE(std::string(name) + ": " + g.Name);
      Sweep();
      SetRaw(name, g.Type == 0 ? ownType(name) : g.Type, g.Bytes);
      const HeartbeatFacts facts = Read();
      EXPECT_NE(std::wstring::npos, facts.MalformedLogValues.find(base::WidenAscii(name))) << g.Name;
      const StatusReport report = Judged(facts);
      EXPECT_NE(CheckState::Ok, report.Overall);
      EXPECT_NE(std::wstring::npos, report.PluginSummary().find(L"malformed heartbeat: log values"));
    }
    for (const char* name : sweepValues) {
      SCOPED_TRACE(std::string(name) + ": " + g.Name);
      Sweep();
      SetRaw(name, g.Type == 0 ? ownType(name) : g.Type, g.Bytes);
      const StatusReport report = Judged(Read());
      EXPECT_EQ(CheckState::Critical, report.Overall) << report.PluginSummary().size();
      EXPECT_NE(std::wstring::npos, report.PluginSummary().find(L"watchdog not sweeping"));
    }
  }
  // What the watchdog itself writes is OK.
  Sweep();
  beat.SweepProbed(WatchedServiceCount);
  const HeartbeatFacts facts = Read();
  EXPECT_EQ(L"", facts.MalformedLogValues);
  EXPECT_TRUE(facts.HasLogEntriesDropped && facts.HasLogPendingSinceTick && facts.HasLogLastWriteTick);
  EXPECT_EQ(CheckState::Ok, Judged(facts).Overall) << Judged(facts).PluginSummary().size();
}

// The records of an earlier boot: marked by the watchdog's first start after
// the boot (no ThisBoot key), or with a tick above the reader's, or read
// while no watchdog has started since the boot. A record of this boot's
// watchdog is not.
TEST_F(HeartbeatReaderTest, RecordsOfAnEarlierBootAreSaidToBeSo) {
  const int veskD = 0, marnD = 1;
  beat.RestartEnded(WatchedServices[veskD].ServiceName, {static_cast<DWORD>(heartbeat::RestartOutcome::Restarted), 0, 0});
  HeartbeatFacts facts = Read();
  ASSERT_TRUE(facts.ThisBootMarked);
  ASSERT_TRUE(facts.Restarts[veskD].Present);
  EXPECT_FALSE(facts.Restarts[veskD].EarlierBoot) << "this boot's";

  // A tick beyond the reader's, with an earlier wall-clock time.
  char name[128];
  ASSERT_TRUE(heartbeat::SiblingValueName(WatchedServices[marnD].ServiceName, heartbeat::kLastRestartTick, name));
  beat.RestartEnded(WatchedServices[marnD].ServiceName,
                    {static_cast<DWORD>(heartbeat::RestartOutcome::StartFailed), 0, ERROR_SERVICE_REQUEST_TIMEOUT});
  Set(name, REG_QWORD, GetTickCount64() + 3600000ULL);
  facts = Read();
  ASSERT_TRUE(facts.Restarts[marnD].Present);
  EXPECT_TRUE(facts.Restarts[marnD].EarlierBoot) << "a tick beyond the reader's";

  // A machine that started again: the volatile key is gone. Until the
  // watchdog starts, every record is of the earlier boot; its first start
  // marks them so, and keeps them.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, heartbeat::kThisBootSubkey));
  facts = Read();
  EXPECT_FALSE(facts.ThisBootMarked);
  EXPECT_TRUE(facts.Restarts[veskD].Present && facts.Restarts[veskD].EarlierBoot) << "no watchdog since the boot";
  beat.Stop();
  ASSERT_TRUE(beat.Start(Service.c_str()));
  facts = Read();
  EXPECT_TRUE(facts.ThisBootMarked);
  EXPECT_TRUE(facts.Restarts[veskD].Present && facts.Restarts[veskD].EarlierBoot) << "marked at the start";
  EXPECT_EQ(heartbeat::kTickOfEarlierBoot, facts.Restarts[veskD].Tick);
  // A second start in the same boot leaves this boot's records alone.
  beat.RestartEnded(WatchedServices[veskD].ServiceName, {static_cast<DWORD>(heartbeat::RestartOutcome::Restarted), 0, 0});
  beat.Stop();
  ASSERT_TRUE(beat.Start(Service.c_str()));
  facts = Read();
  EXPECT_FALSE(facts.Restarts[veskD].EarlierBoot);

  // Aged by the wall clock, said to be before the last start, in the text.
  facts.Restarts[marnD].Tick = heartbeat::kTickOfEarlierBoot;
  facts.Restarts[marnD].EarlierBoot = true;
  StatusReport report = Judged(facts);
  EXPECT_TRUE(report.Siblings[marnD].LastRestart.EarlierBoot);
  EXPECT_LE(report.Siblings[marnD].LastRestart.AgeSeconds, 60) << "aged by its time, which is now";
  EXPECT_NE(std::wstring::npos, report.PluginSummary().find(L"MarnD restart failed 0 min ago, before the machine last started"))
      << report.PluginSummary().size();
}

// A record rewritten in a tight loop by the watchdog's own writer while it is
// read: every record read is one the writer wrote, whole; most reads get one.
// Records that end within one tick of the clock (four siblings restarted
// together) each get a tick of their own, none ahead of the clock: a reader
// that comes at once never takes one of them for an earlier boot's.
TEST_F(HeartbeatReaderTest, RecordsWrittenBackToBackAreThisBootsToAReaderAtOnce) {
  const RestartRecord restarted{static_cast<DWORD>(heartbeat::RestartOutcome::Restarted), 0, 0};
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < WatchedServiceCount; ++i) beat.RestartEnded(WatchedServices[i].ServiceName, restarted);
    const HeartbeatFacts facts = Read();
    ULONGLONG before = 0;
    for (int i = 0; i < WatchedServiceCount; ++i) {
      ASSERT_TRUE(facts.Restarts[i].Present) << WatchedServices[i].ServiceName;
      EXPECT_FALSE(facts.Restarts[i].EarlierBoot) << WatchedServices[i].ServiceName << " in round " << round;
      EXPECT_LE(facts.Restarts[i].Tick, facts.ReaderTick) << "a tick ahead of the clock";
      EXPECT_GT(facts.Restarts[i].Tick, before) << "a tick that is not above the record's before";
      before = facts.Restarts[i].Tick;
    }
    if (HasFailure()) break;
  }
}

TEST_F(HeartbeatReaderTest, ARecordRewrittenWhileReadIsNeverReadTorn) {
  const RestartRecord first{static_cast<DWORD>(heartbeat::RestartOutcome::Restarted), 0, 0};
  const RestartRecord second{static_cast<DWORD>(heartbeat::RestartOutcome::StartFailed), ERROR_SERVICE_NOT_ACTIVE,
                             ERROR_SERVICE_DISABLED};
  const char* sibling = WatchedServices[2].ServiceName;
  beat.RestartEnded(sibling, first);
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  // A write every millisecond or so: each read of a record (seven registry
  // calls) meets several. Without a pause the writer takes the registry
  // from the reader for good, and no read is whole.
  std::thread writer([&] {
    while (!stop.load()) {
      beat.RestartEnded(sibling, (writes.fetch_add(1) % 2) == 0 ? second : first);
      Sleep(writes.load() % 3 == 0 ? 1 : 0);
    }
  });
  int whole = 0, torn = 0;
  const ULONGLONG until = GetTickCount64() + 3000;
  int reads = 0;
  while (GetTickCount64() < until || writes.load() < 200) {
    const RestartRecordFacts record = Read().Restarts[2];
    ++reads;
    if (!record.Present) continue;
    const bool isFirst = record.Outcome == first.Outcome && record.StopError == first.StopError &&
                         record.StartError == first.StartError;
    const bool isSecond = record.Outcome == second.Outcome && record.StopError == second.StopError &&
                          record.StartError == second.StartError;
    if ((isFirst || isSecond) && record.Tick != heartbeat::kTickBeingWritten) {
      ++whole;
    } else {
      ++torn;
    }
    if (GetTickCount64() > until + 60000) break;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(0, torn) << whole << " whole of " << reads << " reads, " << writes.load() << " writes";
  std::cout << "[ INFO ] " << whole << " whole of " << reads << " reads, " << writes.load() << " writes\n";
  EXPECT_TRUE(Read().Restarts[2].Present) << "once the writes end, the record reads whole";
  EXPECT_GT(whole, 0) << reads << " reads, " << writes.load() << " writes";
  EXPECT_GE(writes.load(), 200);
}

}  // namespace
