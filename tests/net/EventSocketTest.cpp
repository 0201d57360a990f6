#include "net/EventSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/SocketTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using nettest::LoopbackListener;
using nettest::Note;
using nettest::RecordingSocket;

// The fields that make up the idle state; the strings and ports are not part of it.
void ExpectIdle(const EventSocket& s, DWORD idleTimeout = 30000) {
  EXPECT_EQ(INVALID_SOCKET, s.SocketHandle);
  EXPECT_EQ(WSA_INVALID_EVENT, s.StopEvent);
  EXPECT_EQ(WSA_INVALID_EVENT, s.NetworkEvent);
  EXPECT_EQ(WSA_INVALID_EVENT, s.AuxEvent);
  EXPECT_EQ(WSA_INVALID_EVENT, s.SendRequestEvent);
  EXPECT_EQ(nullptr, s.ThreadHandle);
  EXPECT_EQ(0u, s.ThreadId);
  EXPECT_EQ(0, s.Writable);
  EXPECT_EQ(0, s.ConnectNotified);
  EXPECT_EQ(idleTimeout, s.IdleTimeout);
}

void ExpectOpen(const EventSocket& s) {
  EXPECT_NE(INVALID_SOCKET, s.SocketHandle);
  EXPECT_NE(WSA_INVALID_EVENT, s.StopEvent);
  EXPECT_NE(WSA_INVALID_EVENT, s.NetworkEvent);
  EXPECT_NE(WSA_INVALID_EVENT, s.AuxEvent);
  EXPECT_NE(WSA_INVALID_EVENT, s.SendRequestEvent);
  EXPECT_NE(nullptr, s.ThreadHandle);
  EXPECT_NE(0u, s.ThreadId);
}

// Handles and threads of the process, to show that a run left nothing behind.
struct ResourceMark {
  uintptr_t handle = nettest::NextHandleValue();
  int threads = nettest::ThreadCount();

  void ExpectUnchanged() const {
    // A thread that has just ended may linger in the snapshot for a moment.
    EXPECT_TRUE(testsupport::WaitFor([&] { return nettest::ThreadCount() <= threads; }, 5000))
        << "threads now " << nettest::ThreadCount() << ", before " << threads;
    EXPECT_EQ(handle, nettest::NextHandleValue());
  }
};

// Opens one socket and closes it again, so that WinSock and the runtime have
// made whatever they make once per process before a mark is taken.
void WarmUp() {
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_TRUE(s.WaitForCount("ThreadStart", 1));
  s.Close();
}

int WsaError() { return WSAGetLastError(); }

// A socket object made and created during static initialisation, before
// every initialiser of default priority (the socket layer's own included):
// WinSock must be there all the same.
struct EarlySocket {
  int created = 0;
  int error = 0;
  EarlySocket() {
    EventSocket s;
    created = s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
    error = WSAGetLastError();
  }
};
const EarlySocket g_early __attribute__((init_priority(101)));

TEST(WinsockStartupTest, IsDoneBeforeAnyStaticSocketObjectOrPlainSocketCall) {
  EXPECT_EQ(1, g_early.created) << g_early.error;
  // Plain WinSock works here without a start-up of the test's own.
  base::UniqueSocket plain(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  EXPECT_TRUE(plain) << WSAGetLastError();
  EXPECT_EQ(0, EnsureWinsockStarted());
}

TEST(EventSocketTest, NewObjectIsIdleAndCloseOnlyResetsTheFields) {
  ResourceMark mark;
  {
    EventSocket s;
    ExpectIdle(s);
    EXPECT_TRUE(s.LocalAddress.empty());
    EXPECT_TRUE(s.PeerHost.empty());
    EXPECT_EQ(0, s.LocalPort);
    EXPECT_EQ(0, s.PeerPort);

    s.IdleTimeout = 5;
    s.Close();
    ExpectIdle(s);
    s.Close();
    ExpectIdle(s);
  }
  mark.ExpectUnchanged();
}

TEST(EventSocketTest, CreateWithPortZeroAndNoAddressBindsAnyAddressAndStartsTheThread) {
  WarmUp();
  ResourceMark mark;
  {
    RecordingSocket s;
    ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
    ExpectOpen(s);
    EXPECT_EQ(0, s.Writable);
    EXPECT_EQ(0, s.ConnectNotified);
    EXPECT_EQ(30000u, s.IdleTimeout);
    EXPECT_TRUE(s.LocalAddress.empty());
    EXPECT_EQ(0, s.LocalPort);

    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(0, getsockname(s.SocketHandle, reinterpret_cast<sockaddr*>(&bound), &length));
    EXPECT_EQ(htonl(INADDR_ANY), bound.sin_addr.s_addr);
    EXPECT_NE(0, ntohs(bound.sin_port));

    ASSERT_TRUE(s.WaitForCount("ThreadStart", 1));
    EXPECT_EQ(s.ThreadId, s.Notes()[0].thread);
    EXPECT_NE(GetCurrentThreadId(), s.ThreadId);

    base::KernelHandle thread = nettest::OpenThreadById(s.ThreadId);
    ASSERT_TRUE(thread);
    EXPECT_FALSE(nettest::HasEnded(thread.get()));
    s.Close();
    EXPECT_TRUE(nettest::HasEnded(thread.get()));
    ExpectIdle(s);
  }
  mark.ExpectUnchanged();
}

constexpr int kPortInUse = -2;

struct CreateFailure {
  const char* name;
  int socketType;
  const char* address;
  int port;  // kPortInUse: the port of a listener that holds it
  int expectedError;
};

class CreateFailureTest : public testing::TestWithParam<CreateFailure> {};

TEST_P(CreateFailureTest, FailsWithTheStepsErrorAndLeavesNothingBehind) {
  const CreateFailure& c = GetParam();
  LoopbackListener holder;
  ASSERT_TRUE(holder.ok());
  const int port = c.port == kPortInUse ? holder.port() : c.port;
  WarmUp();
  ResourceMark mark;
  {
    RecordingSocket s;
    WSASetLastError(0);
    EXPECT_EQ(0, s.Create(port, c.socketType, EventSocket::AllNetworkEvents, c.address));
    EXPECT_EQ(c.expectedError, WsaError());
    ExpectIdle(s);
    // The strings and ports are not part of the idle state: they keep what
    // this Create stored before the failing step.
    EXPECT_STREQ(c.address ? c.address : "", s.LocalAddress.c_str());
    EXPECT_EQ(port, s.LocalPort);
    EXPECT_EQ(0, s.Count("ThreadStart"));
  }
  mark.ExpectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateFailureTest,
    testing::Values(
        // Bind takes dotted addresses only and does not resolve names.
        CreateFailure{"NameAsLocalAddress", SOCK_STREAM, "localhost", 0, WSAEINVAL},
        CreateFailure{"TextThatIsNoAddress", SOCK_STREAM, "not.an.address", 0, WSAEINVAL},
        // A port beyond 16 bits is refused rather than cut to another one.
        CreateFailure{"PortAboveRange", SOCK_STREAM, nullptr, 65536 + 80, WSAEINVAL},
        CreateFailure{"NegativePort", SOCK_STREAM, nullptr, -1, WSAEINVAL},
        // bind fails after the socket and its network event exist; the
        // clean-up through Close must not lose the error.
        CreateFailure{"PortInUse", SOCK_STREAM, "127.0.0.1", kPortInUse, WSAEADDRINUSE},
        CreateFailure{"AddressNotOfThisMachine", SOCK_STREAM, "192.0.2.1", 0, WSAEADDRNOTAVAIL},
        // WSASocketA itself fails: only the three events exist then.
        CreateFailure{"UnknownSocketType", 77, nullptr, 0, WSAESOCKTNOSUPPORT}),
    [](const testing::TestParamInfo<CreateFailure>& info) { return std::string(info.param.name); });

struct ConnectCase {
  const char* name;
  const char* host;
};

class ConnectToListenerTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectToListenerTest, ReportsConnectThenWritableAndWriteInThatOrder) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));

  const int result = s.Connect(GetParam().host, listener.port());
  EXPECT_EQ(SOCKET_ERROR, result);
  EXPECT_EQ(WSAEWOULDBLOCK, WsaError());
  EXPECT_STREQ(GetParam().host, s.PeerHost.c_str());
  EXPECT_EQ(listener.port(), s.PeerPort);

  ASSERT_TRUE(s.WaitForCount("Write", 1));
  std::vector<Note> notes = s.Notes();
  ASSERT_EQ(3u, notes.size());
  EXPECT_EQ("ThreadStart", notes[0].what);
  EXPECT_EQ("Connect", notes[1].what);
  EXPECT_EQ(0, notes[1].error);
  EXPECT_EQ(0, notes[1].writable);
  EXPECT_EQ(0, notes[1].connectNotified);
  EXPECT_EQ("Write", notes[2].what);
  EXPECT_EQ(0, notes[2].error);
  EXPECT_EQ(1, notes[2].writable);
  EXPECT_EQ(1, notes[2].connectNotified);
  for (const Note& n : notes) EXPECT_EQ(s.ThreadId, n.thread) << n.what;
  EXPECT_EQ(1, s.Writable);
  EXPECT_EQ(1, s.ConnectNotified);

  // The connection is real: the listener has it.
  EXPECT_TRUE(listener.AcceptOne(10000));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConnectToListenerTest,
                         testing::Values(ConnectCase{"DottedAddress", "127.0.0.1"},
                                         ConnectCase{"NameThroughTheResolver", "localhost"}),
                         [](const testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST(EventSocketTest, ConnectToAClosedPortReportsTheRefusalOnceAndStaysUnwritable) {
  const int closed = nettest::ClosedLoopbackPort();
  ASSERT_NE(0, closed);
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  EXPECT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", closed));
  EXPECT_EQ(WSAEWOULDBLOCK, WsaError());

  ASSERT_TRUE(s.WaitForCount("Connect", 1));
  // Whatever WinSock still reports for the failed attempt has arrived by the
  // time a wake-up requested afterwards has been answered.
  Sleep(300);
  WSASetEvent(s.SendRequestEvent);
  ASSERT_TRUE(s.WaitForCount("Write", 1));

  std::vector<Note> notes = s.Notes();
  int connects = 0;
  for (const Note& n : notes) {
    if (n.what != "Connect") continue;
    ++connects;
    EXPECT_EQ(WSAECONNREFUSED, n.error);
  }
  EXPECT_EQ(1, connects);
  EXPECT_EQ(0, s.Writable);
  EXPECT_EQ(1, s.ConnectNotified);
}

TEST(EventSocketTest, ANameThatDoesNotResolveFailsWithInvalidArgumentAfterStoringThePeer) {
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  WSASetLastError(0);
  EXPECT_EQ(0, s.Connect("no-such-host.invalid", 4242));
  EXPECT_EQ(WSAEINVAL, WsaError());
  EXPECT_STREQ("no-such-host.invalid", s.PeerHost.c_str());
  EXPECT_EQ(4242, s.PeerPort);
  ExpectOpen(s);

  // A missing host text is answered the same way, not dereferenced.
  WSASetLastError(0);
  EXPECT_EQ(0, s.Connect(nullptr, 4343));
  EXPECT_EQ(WSAEINVAL, WsaError());
  EXPECT_TRUE(s.PeerHost.empty());
  EXPECT_EQ(4343, s.PeerPort);

  // A port that does not fit in 16 bits fails like an argument that
  // WSAConnect refuses, after the peer is stored.
  for (int port : {65536 + 4242, -1}) {
    WSASetLastError(0);
    EXPECT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", port));
    EXPECT_EQ(WSAEINVAL, WsaError());
    EXPECT_STREQ("127.0.0.1", s.PeerHost.c_str());
    EXPECT_EQ(port, s.PeerPort);
  }
  Sleep(200);
  EXPECT_EQ(0, s.Count("Connect"));
}

TEST(EventSocketTest, PeerThatSendsThenClosesGivesReadBeforeCloseAndReceiveThenReturnsZero) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", listener.port()));
  base::UniqueSocket peer = listener.AcceptOne(10000);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(s.WaitForCount("Connect", 1));

  ASSERT_EQ(5, send(peer.get(), "hello", 5, 0));
  peer.reset();

  ASSERT_TRUE(s.WaitForCount("Close", 1));
  EXPECT_EQ("hello", s.Received());
  std::vector<std::string> names = s.Names();
  size_t firstRead = names.size(), close = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "Read" && firstRead == names.size()) firstRead = i;
    if (names[i] == "Close") close = i;
  }
  EXPECT_LT(firstRead, close);
  EXPECT_EQ(0, s.Notes()[close].error);

  char buffer[16];
  EXPECT_EQ(0, s.Receive(buffer, sizeof buffer));
}

TEST(EventSocketTest, SendIsOneAttemptThatFailsWithWouldBlockWhenThePeerReadsNothing) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", listener.port()));
  base::UniqueSocket peer = listener.AcceptOne(10000);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(s.WaitForCount("Write", 1));

  EXPECT_EQ(3, s.Send("abc", 3));
  char small[3];
  ASSERT_EQ(3, recv(peer.get(), small, 3, MSG_WAITALL));
  EXPECT_EQ(std::string("abc"), std::string(small, 3));

  // A negative length describes no buffer; it is refused, not sent.
  WSASetLastError(0);
  EXPECT_EQ(SOCKET_ERROR, s.Send("abc", -1));
  EXPECT_EQ(WSAEINVAL, WsaError());
  WSASetLastError(0);
  EXPECT_EQ(SOCKET_ERROR, s.Receive(small, -1));
  EXPECT_EQ(WSAEINVAL, WsaError());

  // Fill the path to the peer until WinSock takes no more.
  std::vector<char> chunk(64 * 1024, 'x');
  long long sent = 0;
  int result = 0;
  for (int i = 0; i < 4096; ++i) {
    result = s.Send(chunk.data(), static_cast<int>(chunk.size()));
    if (result == SOCKET_ERROR) break;
    sent += result;
  }
  ASSERT_EQ(SOCKET_ERROR, result);
  EXPECT_EQ(WSAEWOULDBLOCK, WsaError());
  const int writesBefore = s.Count("Write");

  // Once the peer has read everything, nothing more arrives (nothing was
  // queued for later) and the socket reports that it takes data again.
  std::vector<char> sink(256 * 1024);
  long long drained = 0;
  while (drained < sent) {
    int n = recv(peer.get(), sink.data(), static_cast<int>(sink.size()), 0);
    ASSERT_GT(n, 0);
    drained += n;
  }
  EXPECT_EQ(sent, drained);
  ASSERT_TRUE(s.WaitForCount("Write", writesBefore + 1));
  EXPECT_EQ(0, s.Notes().back().error);
  u_long pending = 1;
  ASSERT_EQ(0, ioctlsocket(peer.get(), FIONREAD, &pending));
  EXPECT_EQ(0u, pending);
}

TEST(EventSocketTest, CloseWhileConnectRunsReturnsOnlyAfterItAndTheThreadHaveEnded) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  base::KernelHandle entered(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  base::KernelHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> connectReturned{false};

  RecordingSocket s;
  s.During = [&](const std::string& what) {
    if (what != "Connect") return;
    SetEvent(entered.get());
    WaitForSingleObject(release.get(), 30000);
    Sleep(100);
    connectReturned = true;
  };
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", listener.port()));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered.get(), 10000));
  base::KernelHandle thread = nettest::OpenThreadById(s.ThreadId);
  ASSERT_TRUE(thread);

  std::atomic<bool> closed{false};
  bool returnedWhenClosed = false;
  bool threadEndedWhenClosed = false;
  std::thread closer([&] {
    s.Close();
    returnedWhenClosed = connectReturned;
    threadEndedWhenClosed = nettest::HasEnded(thread.get());
    closed = true;
  });
  // Close cannot get past a notification that is still running.
  Sleep(300);
  EXPECT_FALSE(closed);
  SetEvent(release.get());
  closer.join();

  EXPECT_TRUE(returnedWhenClosed);
  EXPECT_TRUE(threadEndedWhenClosed);
  ExpectIdle(s);
}

TEST(EventSocketTest, CreateAgainOnAClosedObjectWorksAndConnectCanBeNotifiedAgain) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordingSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, "127.0.0.1"));
  ASSERT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", listener.port()));
  ASSERT_TRUE(s.WaitForCount("Write", 1));
  base::KernelHandle first = nettest::OpenThreadById(s.ThreadId);
  ASSERT_TRUE(first);
  s.Close();

  ExpectIdle(s);
  EXPECT_TRUE(nettest::HasEnded(first.get()));
  EXPECT_STREQ("127.0.0.1", s.LocalAddress.c_str());
  EXPECT_EQ(0, s.LocalPort);
  EXPECT_STREQ("127.0.0.1", s.PeerHost.c_str());
  EXPECT_EQ(listener.port(), s.PeerPort);

  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ExpectOpen(s);
  EXPECT_TRUE(s.LocalAddress.empty());
  ASSERT_EQ(SOCKET_ERROR, s.Connect("localhost", listener.port()));
  ASSERT_TRUE(s.WaitForCount("Connect", 2));
  ASSERT_TRUE(s.WaitForCount("ThreadStart", 2));
  std::vector<Note> notes = s.Notes();
  const Note* second = nullptr;
  for (const Note& n : notes) {
    if (n.what == "Connect") second = &n;
  }
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0, second->error);
  EXPECT_EQ(0, second->connectNotified);
  EXPECT_EQ(s.ThreadId, second->thread);
}

// A recording socket that listens: the class itself has no listen operation.
class ListeningSocket : public RecordingSocket {
 public:
  bool Listen() {
    if (!Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, "127.0.0.1")) return false;
    return listen(SocketHandle, SOMAXCONN) == 0;
  }
};

TEST(EventSocketTest, AcceptWithNothingPendingFailsWithWouldBlockAndLeavesTheTargetIdle) {
  ListeningSocket server;
  ASSERT_TRUE(server.Listen());
  ASSERT_TRUE(server.WaitForCount("ThreadStart", 1));
  const SOCKET listening = server.SocketHandle;
  const DWORD serverThread = server.ThreadId;
  WarmUp();
  ResourceMark mark;
  {
    RecordingSocket target;
    // Accept does not reset the target: it keeps what it had.
    target.IdleTimeout = 1234;
    WSASetLastError(0);
    sockaddr_in address{};
    int length = sizeof address;
    EXPECT_EQ(0, server.Accept(target, reinterpret_cast<sockaddr*>(&address), &length));
    EXPECT_EQ(WSAEWOULDBLOCK, WsaError());
    ExpectIdle(target, 1234);
    EXPECT_EQ(0, target.Count("ThreadStart"));
  }
  mark.ExpectUnchanged();
  EXPECT_EQ(listening, server.SocketHandle);
  EXPECT_EQ(serverThread, server.ThreadId);
}

TEST(EventSocketTest, AcceptOfAPendingConnectionGivesTheTargetItsOwnThread) {
  ListeningSocket server;
  ASSERT_TRUE(server.Listen());
  const int port = nettest::LocalPortOf(server.SocketHandle);
  ASSERT_NE(0, port);
  base::UniqueSocket client = nettest::ConnectClient(port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server.WaitForCount("Accept", 1));
  EXPECT_EQ(0, server.Notes().back().error);

  RecordingSocket target;
  sockaddr_in address{};
  int length = sizeof address;
  ASSERT_EQ(1, server.Accept(target, reinterpret_cast<sockaddr*>(&address), &length));
  ExpectOpen(target);
  EXPECT_NE(server.ThreadId, target.ThreadId);
  EXPECT_EQ(static_cast<int>(sizeof address), length);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address.sin_addr.s_addr);
  EXPECT_EQ(nettest::LocalPortOf(client.get()), ntohs(address.sin_port));
  EXPECT_EQ(30000u, target.IdleTimeout);

  ASSERT_EQ(4, send(client.get(), "ping", 4, 0));
  ASSERT_TRUE(testsupport::WaitFor([&] { return target.Received() == "ping"; }, 10000));
  for (const Note& n : target.Notes()) EXPECT_EQ(target.ThreadId, n.thread) << n.what;
  EXPECT_EQ("ThreadStart", target.Notes().front().what);

  EXPECT_EQ(4, target.Send("pong", 4));
  char reply[4];
  ASSERT_EQ(4, recv(client.get(), reply, 4, MSG_WAITALL));
  EXPECT_EQ(std::string("pong"), std::string(reply, 4));

  target.Close();
  ExpectIdle(target);
  char rest[1];
  EXPECT_EQ(0, recv(client.get(), rest, 1, 0));
}

TEST(EventSocketTest, DestroyingAnOpenSocketClosesItAndWaitsForItsThread) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  WarmUp();
  ResourceMark mark;
  // The base class on its own, and a subclass whose notifications use its
  // members and so closes in its own destructor.
  for (int subclass = 0; subclass < 2; ++subclass) {
    std::unique_ptr<EventSocket> s(subclass ? new RecordingSocket : new EventSocket);
    ASSERT_EQ(1, s->Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
    ASSERT_EQ(SOCKET_ERROR, s->Connect("127.0.0.1", listener.port()));
    base::KernelHandle thread = nettest::OpenThreadById(s->ThreadId);
    ASSERT_TRUE(thread);
    s.reset();
    EXPECT_TRUE(nettest::HasEnded(thread.get())) << subclass;
  }
  listener.AcceptOne(1000);
  listener.AcceptOne(1000);
  mark.ExpectUnchanged();
}

TEST(EventSocketTest, ManyCreateConnectCloseCyclesLeaveNoHandlesOrThreadsBehind) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const int closed = nettest::ClosedLoopbackPort();
  ASSERT_NE(0, closed);
  WarmUp();
  ResourceMark mark;
  listener.StartDiscarding();
  {
    RecordingSocket s;
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) << i << " " << WsaError();
      // Some cycles close while the attempt is still under way, some after
      // the outcome, refused or made.
      const bool refused = i % 3 == 2;
      const int connects = s.Count("Connect");
      ASSERT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", refused ? closed : listener.port())) << i;
      if (i % 3 != 0) {
        ASSERT_TRUE(s.WaitForCount("Connect", connects + 1)) << i;
      }
      s.Close();
    }
    ExpectIdle(s);
  }
  listener.StopDiscarding();
  mark.ExpectUnchanged();
}

}  // namespace
