// The tests' own sibling service and its fixture, against Wine's real SCM:
// what later tests rely on when they play the four siblings with it.

#include "tests/sibling/SiblingFixture.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::SiblingFixture;
using testsupport::SiblingMode;

// Gives back an empty holder when the socket or the connection fails, so callers check valid()
// before using it. The socket is left in blocking mode, which the receive timeout in
// ReadUntilQuiet relies on.
base::UniqueSocket ConnectTo(int port) {
  base::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s && connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) s.reset();
  return s;
}

struct Received {
  size_t Bytes = 0;
  // The most bytes a single recv returned, which shows whether data came in large pieces or in
  // small ones.
  size_t LargestRead = 0;
  bool ClosedByPeer = false;
};

// Reads until the peer closes or stays quiet for half a second.
Received ReadUntilQuiet(SOCKET s) {
  DWORD quietMs = 500;
  // The timeout holds for each recv, not for the whole loop. SendData's bursts come 100 ms apart,
  // well inside 500 ms, so the loop collects all four before it calls the peer quiet.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quietMs), sizeof quietMs);
  Received r;
  char buffer[65536];
  for (;;) {
    int got = recv(s, buffer, sizeof buffer, 0);
    if (got > 0) {
      r.Bytes += static_cast<size_t>(got);
      if (static_cast<size_t>(got) > r.LargestRead) r.LargestRead = static_cast<size_t>(got);
      continue;
    }
    // recv returns 0 for an orderly close. An error other than the timeout, such as a reset,
    // counts as closed too; only the timeout means that the connection is still held.
    r.ClosedByPeer = got == 0 || WSAGetLastError() != WSAETIMEDOUT;
    return r;
  }
}

// Sends for up to three seconds, as fast as the peer takes it: a peer that
// reads takes far more than the few megabytes that fill the buffers of one
// that does not.
size_t BytesTakenWithin3s(SOCKET s) {
  // With a blocking socket, send would hang on a peer that never reads and the three seconds would
  // not be kept.
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  std::vector<char> chunk(65536, 'x');
  size_t sent = 0;
  ULONGLONG end = GetTickCount64() + 3000;
  // The cap of 64 MiB, 1024 full chunks, lets a fast reader finish before the three seconds are
  // up.
  while (sent < (64u << 20) && GetTickCount64() < end) {
    int n = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      // The buffers are full for now; a short sleep gives the peer time to read without spinning.
      Sleep(5);
    } else {
      break;
    }
  }
  return sent;
}

// One row of the mode table: how a connection must behave in that mode, as seen from the client's
// side.
struct ModeCase {
  const char* Name;
  SiblingMode Mode;
  bool ClosesConnection;
  size_t BytesSent;
  // Compared only when ClosesConnection is false, since a closed connection can't show whether the
  // peer reads.
  bool Reads;
  const char* Why;  // what the tests that play a sibling in this mode rely on
};

// Test lists name each case by what this prints.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.Name; }

class SiblingModeTest : public testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override { HALMO_REQUIRE_DISPOSABLE_SERVICES(); }
  // As a member it is constructed before SetUp runs its check, so its RemoveAll comes first. On a
  // machine whose services must be left alone, OpenManager returns null and nothing is touched.
  SiblingFixture siblings;
};

TEST_P(SiblingModeTest, ServesConnectionsAsItsModeSaysUntilStopped) {
  const ModeCase& c = GetParam();
  SCOPED_TRACE(c.Why);
  ASSERT_TRUE(siblings.Install(55052, c.Mode));
  ASSERT_TRUE(siblings.Start(55052));

  // Start has already probed the port, so this is not the first connection the sibling serves. The
  // socket is a local and closes before the fixture member calls WSACleanup.
  const base::UniqueSocket s = ConnectTo(55052);
  ASSERT_TRUE(s.valid());
  // Comes before the sending, so that SendData's bytes are counted and drained first and the
  // silence of the other modes is seen on an untouched connection.
  Received r = ReadUntilQuiet(s.get());
  EXPECT_EQ(c.ClosesConnection, r.ClosedByPeer);
  EXPECT_EQ(c.BytesSent, r.Bytes);
  if (c.BytesSent > 0) {
    // The total alone would also be right if the data trickled in; a read above 1024 bytes shows
    // that the 4096-byte bursts arrive in large pieces.
    EXPECT_GT(r.LargestRead, 1024u);
  }
  if (!c.ClosesConnection) {
    // The line is drawn at 16 MiB, between the few megabytes that buffers swallow and the 64 MiB
    // at which sending ends.
    EXPECT_EQ(c.Reads, BytesTakenWithin3s(s.get()) >= (16u << 20));
  }
  // The client's socket is still open here, so the stop has to work with a connection in place,
  // even for a sibling that never reads.
  ASSERT_TRUE(siblings.Stop(55052));
  EXPECT_FALSE(SiblingFixture::IsListening(55052));
}

// SendData's total is 4 x 4096 = 16384 bytes, and it reads as well, so it must pass the sending
// check like Normal. SlowStop's 3 s of stopping fit within the 15 s that Stop waits.
INSTANTIATE_TEST_SUITE_P(Modes, SiblingModeTest,
                         testing::Values(ModeCase{"Normal", SiblingMode::Normal, false, 0, true,
                                                  "a healthy sibling holds the probe and reads"},
                                         ModeCase{"SlowStop", SiblingMode::SlowStop, false, 0, true,
                                                  "serves as a healthy one until it is stopped"},
                                         ModeCase{"CloseConnections", SiblingMode::CloseConnections, true, 0, false,
                                                  "accepts and closes at once"},
                                         ModeCase{"SendData", SiblingMode::SendData, false, 4 * 4096, true,
                                                  "sends 16 KiB in writes larger than a probe's reads"},
                                         ModeCase{"Hung", SiblingMode::Hung, false, 0, false,
                                                  "accepts but never reads: hung yet still connectable"}));

// Each test makes its own fixture in its body, after the check in SetUp. That also lets a test end
// the fixture's life early and look at what is left.
class SiblingTest : public testing::Test {
 protected:
  void SetUp() override { HALMO_REQUIRE_DISPOSABLE_SERVICES(); }
};

TEST_F(SiblingTest, SlowStopStopsListeningAtOnceButStaysStopPendingForSeconds) {
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.Install(55053, SiblingMode::SlowStop));
  ASSERT_TRUE(siblings.Start(55053));
  {
    // The control is sent by hand because Stop would return only after STOPPED, when the pending
    // state is already over. The block closes both handles before the state is watched.
    const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    const base::ServiceHandle service(OpenServiceA(manager.get(), "VozurirErodevIzudeva40", SERVICE_STOP));
    SERVICE_STATUS status = {};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  }
  DWORD stopSent = GetTickCount();

  EXPECT_TRUE(SiblingFixture::WaitListening(55053, false, 500));
  // With up to 500 ms spent on the wait above, the state is read about 2 s after the stop at the
  // latest, inside the 3 s of STOP_PENDING.
  Sleep(1500);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), siblings.State(55053));
  EXPECT_TRUE(siblings.WaitForState(55053, SERVICE_STOPPED));
  // The clock was read only after the control call returned, so the measured time may fall short
  // of 3 s; 2500 leaves room for that. Unsigned subtraction stays right if the tick count wraps.
  EXPECT_GE(GetTickCount() - stopSent, 2500u);
}

TEST_F(SiblingTest, KillEndsTheProcessWithoutReportingStopped) {
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.Install(55054, SiblingMode::Normal));
  ASSERT_TRUE(siblings.Start(55054));
  // Read while the sibling runs, since the SCM may no longer report the id after the kill.
  DWORD processId = siblings.ProcessId(55054);
  ASSERT_NE(0u, processId);

  ASSERT_TRUE(siblings.Kill(55054));

  const base::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  // No handle means that the process object is gone already. If it can still be opened, it must be
  // signalled, and the zero timeout checks that without waiting.
  if (process) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 0));
  }
  EXPECT_FALSE(SiblingFixture::IsListening(55054));
  // The service never said STOPPED itself. Windows records STOPPED once it
  // sees the process end, and so does Wine 10; Wine 8 goes on reporting
  // RUNNING with the dead process id (the restart's outcome is the same
  // either way: its stop fails and its start succeeds).
  if (testsupport::WineMajorVersion() == 8) {
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), siblings.State(55054));
  } else {
    EXPECT_TRUE(siblings.WaitForState(55054, SERVICE_STOPPED));
  }
  RecordProperty("StateAfterKill", std::to_string(siblings.State(55054)));
  // Removal must work from either state: a STOPPED service is deleted directly, while one still
  // called RUNNING refuses the stop and passes because its process has ended.
  EXPECT_TRUE(siblings.Remove(55054));
  EXPECT_FALSE(SiblingFixture::IsInstalled(55054));
}

TEST_F(SiblingTest, InstallsTheFourUnderTheirNamesOnDemandAndRemovesThem) {
  // Written out here instead of taken from SiblingServiceName, so that a changed name fails the
  // test. The order must match kSiblingPorts: index 1 pairs MarnD with 55052.
  const char* names[] = {"VeskD", "MarnD", "VozurirErodevIzudeva40", "Vesk_VididE"};
  {
    SiblingFixture siblings;
    ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
    const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(names[i]);
      int port = testsupport::kSiblingPorts[i];
      EXPECT_STREQ(names[i], testsupport::SiblingServiceName(port));
      const base::ServiceHandle service(OpenServiceA(manager.get(), names[i], SERVICE_QUERY_CONFIG));
      ASSERT_TRUE(service.valid());
      // QueryServiceConfigA puts the strings behind the structure in the same buffer, and the
      // structure's pointers lead there, so the buffer must outlive their use. 8 KiB is the most
      // the call ever needs.
      char buffer[8192];
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
      DWORD needed = 0;
      ASSERT_TRUE(QueryServiceConfigA(service.get(), config, sizeof buffer, &needed));
      EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config->dwStartType);
      std::string command = config->lpBinaryPathName;
      EXPECT_NE(std::string::npos, command.find("sibling.exe")) << command;
      EXPECT_NE(std::string::npos, command.find("--port " + std::to_string(port))) << command;
      EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), siblings.State(port));
    }
    ASSERT_TRUE(siblings.StartAll());
    for (int port : testsupport::kSiblingPorts) EXPECT_TRUE(SiblingFixture::IsListening(port)) << port;
  }
  // The block above has ended, so the fixture's destructor has already stopped and deleted the
  // four running services.
  for (int port : testsupport::kSiblingPorts) {
    EXPECT_FALSE(SiblingFixture::IsInstalled(port)) << port;
    EXPECT_FALSE(SiblingFixture::IsListening(port)) << port;
  }
}

TEST_F(SiblingTest, InstallReplacesARunningSiblingWithTheNewMode) {
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.Install(55051, SiblingMode::Normal));
  ASSERT_TRUE(siblings.Start(55051));
  ASSERT_TRUE(siblings.Install(55051, SiblingMode::CloseConnections));
  // Install leaves the new service stopped even though the one it replaced was running.
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), siblings.State(55051));
  ASSERT_TRUE(siblings.Start(55051));
  const base::UniqueSocket s = ConnectTo(55051);
  ASSERT_TRUE(s.valid());
  // Shows that the new command line is in force: a Normal sibling would hold the connection, and
  // the read would end by timeout with ClosedByPeer false.
  EXPECT_TRUE(ReadUntilQuiet(s.get()).ClosedByPeer);
}

// A sibling stopped right after it closed connections itself must be able
// to listen on its port again at once.
TEST_F(SiblingTest, StartsAgainRightAfterClosingConnections) {
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.Install(55053, SiblingMode::CloseConnections));
  ASSERT_TRUE(siblings.Start(55053));
  // The side that closes a TCP connection first keeps it in TIME_WAIT, which can get in the way of
  // binding the port again. Each probe gives the sibling one more connection to close.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SiblingFixture::IsListening(55053));
  ASSERT_TRUE(siblings.Stop(55053));
  // Start returns true only once the port accepts connections, so this covers the listening as
  // well as the service state.
  EXPECT_TRUE(siblings.Start(55053));
}

}  // namespace
