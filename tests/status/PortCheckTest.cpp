#include "status/PortCheck.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include "base/UniqueHandle.h"

namespace {

// A loopback listener on a port of its own.
struct Listener {
  explicit Listener(int backlog) : Socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (!Socket || bind(Socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(Socket.get(), backlog) != 0 ||
        getsockname(Socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    Port = ntohs(address.sin_port);
  }

  base::UniqueSocket Socket;
  int Port = 0;
};

class PortCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
};

// One call checks every port at once: one that accepts, one that refuses and
// one that never answers (a listener whose backlog is full drops the
// connection request), which the limit ends. The others keep their outcome.
TEST_F(PortCheckTest, APortThatNeverAnswersTimesOutAtTheLimitBesideTheOthers) {
  const Listener accepting(SOMAXCONN);
  ASSERT_NE(0, accepting.Port);
  int closedPort = 0;
  {
    const Listener closed(1);
    closedPort = closed.Port;
  }
  ASSERT_NE(0, closedPort);
  // Backlog 0 holds one connection that nobody accepts; until it is taken,
  // every further request is dropped. The listener reads as readable once
  // that one is in its queue.
  const Listener full(0);
  ASSERT_NE(0, full.Port);
  const base::UniqueSocket filler(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(full.Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  fd_set queued;
  FD_ZERO(&queued);
  FD_SET(full.Socket.get(), &queued);
  timeval bound{60, 0};
  ASSERT_EQ(1, select(0, &queued, nullptr, nullptr, &bound));

  constexpr DWORD kLimitMs = 1500;
  const ULONGLONG start = GetTickCount64();
  const std::vector<PortResult> results = CheckPorts({accepting.Port, closedPort, full.Port}, kLimitMs);
  const ULONGLONG spent = GetTickCount64() - start;

  ASSERT_EQ(3u, results.size());
  EXPECT_TRUE(results[0].Checked);
  EXPECT_TRUE(results[0].Accepting);
  EXPECT_EQ(0, results[0].Error);
  EXPECT_TRUE(results[1].Checked);
  EXPECT_FALSE(results[1].Accepting);
  EXPECT_EQ(WSAECONNREFUSED, results[1].Error);
  EXPECT_TRUE(results[2].Checked);
  EXPECT_FALSE(results[2].Accepting);
  EXPECT_EQ(WSAETIMEDOUT, results[2].Error);
  // It waits out the limit, and not much longer: the margin holds on a
  // machine ten times slower.
  EXPECT_GE(spent + 20, kLimitMs);
  EXPECT_LT(spent, kLimitMs + 15000u);
}

}  // namespace
