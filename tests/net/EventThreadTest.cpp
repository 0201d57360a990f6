#include "net/EventSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/SocketTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using nettest::LoopbackListener;
using nettest::Note;
using nettest::RecordingSocket;

// GetTickCount64 advances in steps of a scheduler tick, and a timed wait may
// end up to a tick early.
constexpr ULONGLONG kTickSlackMs = 40;

bool IsSet(WSAEVENT e) { return WaitForSingleObject(e, 0) == WAIT_OBJECT_0; }

class ManualEvent {
 public:
  ManualEvent() : h_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  void Set() { SetEvent(h_.get()); }
  bool Wait(DWORD ms = 10000) { return WaitForSingleObject(h_.get(), ms) == WAIT_OBJECT_0; }

 private:
  base::KernelHandle h_;
};

// A socket connected to a listener of the test's own, with the peer's end
// accepted and the connection's first notifications in.
struct Connected {
  Connected() = default;
  explicit Connected(const EventSocket::Hooks& hooks) : socket(hooks) {}

  LoopbackListener listener;
  RecordingSocket socket;
  base::UniqueSocket peer;

  void Open() {
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(1, socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
    ASSERT_EQ(SOCKET_ERROR, socket.Connect("127.0.0.1", listener.port()));
    peer = listener.AcceptOne(10000);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(socket.WaitForCount("Write", 1));
  }
};

// A connected socket whose event thread is held inside an OnWrite (asked
// for through SendRequestEvent) until release is set.
struct HeldInWrite : Connected {
  ManualEvent entered, release;
  std::atomic<bool> hold{false};

  void OpenAndHold() {
    socket.During = [this](const std::string& what) {
      if (what == "Write" && hold.exchange(false)) {
        entered.Set();
        release.Wait(30000);
      }
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    hold = true;
    WSASetEvent(socket.SendRequestEvent);
    ASSERT_TRUE(entered.Wait());
  }
};

TEST(EventThreadTest, ThreadStartRunsOnceEvenWhenTheSocketIsClosedAtOnce) {
  for (int i = 0; i < 20; ++i) {
    RecordingSocket s;
    ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
    s.Close();
    EXPECT_EQ(1, s.Count("ThreadStart")) << i;
    EXPECT_EQ(1u, s.Notes().size()) << i;
  }
}

TEST(EventThreadTest, SendRequestCallsWriteWithoutChangingWritableAndOneCallAnswersAllSettingsUntilItsReset) {
  RecordingSocket s;
  std::atomic<int> writes{0};
  s.During = [&](const std::string& what) {
    // Settings made while the call runs are absorbed by the reset after it.
    if (what == "Write" && ++writes == 1) {
      for (int i = 0; i < 3; ++i) WSASetEvent(s.SendRequestEvent);
    }
  };
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_TRUE(s.WaitForCount("ThreadStart", 1));

  WSASetEvent(s.SendRequestEvent);
  ASSERT_TRUE(s.WaitForCount("Write", 1));
  EXPECT_TRUE(testsupport::WaitFor([&] { return !IsSet(s.SendRequestEvent); }, 5000));
  Sleep(300);
  EXPECT_EQ(1, s.Count("Write"));

  WSASetEvent(s.SendRequestEvent);
  ASSERT_TRUE(s.WaitForCount("Write", 2));
  for (const Note& n : s.Notes()) {
    if (n.what != "Write") continue;
    EXPECT_EQ(0, n.error);
    EXPECT_EQ(0, n.writable);
    EXPECT_EQ(s.ThreadId, n.thread);
  }
  EXPECT_EQ(0, s.Writable);
}

TEST(EventThreadTest, AuxEventCallsNothingAndStartsTheIdlePeriodAgain) {
  constexpr DWORD kIdleMs = 800;
  RecordingSocket s;
  s.IdleTimeoutOnStart = kIdleMs;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_TRUE(s.WaitForCount("IdleTimeout", 1));

  // Halfway through an idle period the auxiliary event wakes the thread; the
  // next idle time-out then comes a whole period after that wake-up. A round
  // in which this thread overslept the period proves nothing and is repeated.
  bool shown = false;
  for (int round = 0; round < 5 && !shown; ++round) {
    const int idles = s.Count("IdleTimeout");
    Sleep(kIdleMs / 2);
    const ULONGLONG woken = GetTickCount64();
    WSASetEvent(s.AuxEvent);
    ASSERT_TRUE(s.WaitForCount("IdleTimeout", idles + 1));
    const ULONGLONG next = s.Notes().back().tick;
    if (next < woken) continue;
    EXPECT_GE(next - woken + kTickSlackMs, kIdleMs);
    shown = true;
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(IsSet(s.AuxEvent));
  for (const Note& n : s.Notes()) {
    EXPECT_TRUE(n.what == "ThreadStart" || n.what == "IdleTimeout") << n.what;
  }
}

TEST(EventThreadTest, IdleTimeoutSetFromANotificationAppliesFromTheNextWaitAndTheThreadGoesOn) {
  RecordingSocket s;
  s.IdleTimeoutOnStart = 200;
  s.During = [&](const std::string& what) {
    if (what == "IdleTimeout") s.IdleTimeout = 500;
  };
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_TRUE(s.WaitForCount("IdleTimeout", 3));

  std::vector<Note> notes = s.Notes();
  ASSERT_GE(notes.size(), 4u);
  EXPECT_EQ("ThreadStart", notes[0].what);
  const DWORD expected[] = {200, 500, 500};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ("IdleTimeout", notes[i].what);
    EXPECT_EQ(s.ThreadId, notes[i].thread);
    EXPECT_GE(notes[i].tick - notes[i - 1].tick + kTickSlackMs, expected[i - 1]) << i;
  }
}

TEST(EventThreadTest, AStopSetWhileANotificationRunsEndsTheThreadBeforeAPendingNetworkEvent) {
  HeldInWrite c;
  ASSERT_NO_FATAL_FAILURE(c.OpenAndHold());
  ManualEvent& release = c.release;

  // Both events are set when the held notification returns and the thread
  // waits again.
  ASSERT_EQ(1, send(c.peer.get(), "x", 1, 0));
  ASSERT_TRUE(testsupport::WaitFor([&] { return IsSet(c.socket.NetworkEvent); }, 10000));
  base::KernelHandle thread = nettest::OpenThreadById(c.socket.ThreadId);
  ASSERT_TRUE(thread);
  WSASetEvent(c.socket.StopEvent);
  release.Set();

  ASSERT_TRUE(nettest::HasEnded(thread.get(), 10000));
  EXPECT_EQ(0, c.socket.Count("Read"));
  EXPECT_EQ("Write", c.socket.Names().back());
  // The thread did not enumerate: the FD_READ is still WinSock's to report.
  WSANETWORKEVENTS pending{};
  ASSERT_EQ(0, WSAEnumNetworkEvents(c.socket.SocketHandle, c.socket.NetworkEvent, &pending));
  EXPECT_TRUE(pending.lNetworkEvents & FD_READ);
  c.socket.Close();
  EXPECT_EQ(0, c.socket.Count("Read"));
}

TEST(EventThreadTest, CloseSelectsNoEventsBeforeItStopsTheThread) {
  HeldInWrite c;
  ASSERT_NO_FATAL_FAILURE(c.OpenAndHold());
  ManualEvent& release = c.release;
  const WSAEVENT stop = c.socket.StopEvent;
  const SOCKET socket = c.socket.SocketHandle;

  std::thread closer([&] { c.socket.Close(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return IsSet(stop); }, 10000));
  // From here on WinSock records nothing for the socket: data that arrives
  // now wakes nobody.
  ASSERT_EQ(1, send(c.peer.get(), "x", 1, 0));
  Sleep(200);
  WSANETWORKEVENTS pending{};
  ASSERT_EQ(0, WSAEnumNetworkEvents(socket, nullptr, &pending));
  EXPECT_EQ(0, pending.lNetworkEvents);
  release.Set();
  closer.join();
  EXPECT_EQ(0, c.socket.Count("Read"));
}

// Takes the socket away from the event thread for a while, from a
// notification (so on that thread, between two of its enumerations), so that
// the real WSAEnumNetworkEvents fails; and gives it back the same way.
class DetachableSocket : public RecordingSocket {
 public:
  enum Action { kNone, kDetach, kAttach };
  std::atomic<Action> OnNextWrite{kNone};

  void OnWrite(int error) override {
    switch (OnNextWrite.exchange(kNone)) {
      case kDetach:
        kept_ = SocketHandle;
        SocketHandle = INVALID_SOCKET;
        break;
      case kAttach:
        SocketHandle = kept_;
        break;
      case kNone:
        break;
    }
    RecordingSocket::OnWrite(error);
  }

 private:
  SOCKET kept_ = INVALID_SOCKET;
};

TEST(EventThreadTest, AFailedEnumerationDispatchesNothingFromTheOldRecordAndTheThreadKeepsServing) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  DetachableSocket s;
  ASSERT_EQ(1, s.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_EQ(SOCKET_ERROR, s.Connect("127.0.0.1", listener.port()));
  base::UniqueSocket peer = listener.AcceptOne(10000);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(s.WaitForCount("Write", 1));
  // The record of the last good enumeration now holds FD_READ.
  ASSERT_EQ(1, send(peer.get(), "a", 1, 0));
  ASSERT_TRUE(s.WaitForCount("Read", 1));

  s.OnNextWrite = DetachableSocket::kDetach;
  WSASetEvent(s.SendRequestEvent);
  ASSERT_TRUE(s.WaitForCount("Write", 2));
  const size_t notesBefore = s.Notes().size();

  // The enumeration for this wake-up fails (no socket): nothing may come of
  // the record that the last good one filled.
  WSASetEvent(s.NetworkEvent);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !IsSet(s.NetworkEvent); }, 5000));
  Sleep(300);
  EXPECT_FALSE(IsSet(s.NetworkEvent));
  EXPECT_EQ(notesBefore, s.Notes().size());

  // The thread still answers its wake-ups, and enumerates again once the
  // socket is back.
  s.OnNextWrite = DetachableSocket::kAttach;
  WSASetEvent(s.SendRequestEvent);
  ASSERT_TRUE(s.WaitForCount("Write", 3));
  ASSERT_EQ(1, send(peer.get(), "b", 1, 0));
  ASSERT_TRUE(s.WaitForCount("Read", 2));
  EXPECT_EQ("ab", s.Received());
  for (int n : s.ReceiveResults()) EXPECT_EQ(1, n);

  base::KernelHandle thread = nettest::OpenThreadById(s.ThreadId);
  ASSERT_TRUE(thread);
  s.Close();
  EXPECT_TRUE(nettest::HasEnded(thread.get()));
}

// Enumerates for real until armed; armed, it fails the way Windows fails:
// the record untouched and the event left set.
class FailingEnumeration : public testing::Test {
 protected:
  static int EnumerateOrFail(void* context, SOCKET s, WSAEVENT e, LPWSANETWORKEVENTS record) {
    auto& test = *static_cast<FailingEnumeration*>(context);
    if (!test.failEnumeration) return WSAEnumNetworkEvents(s, e, record);
    ++test.failedEnumerations;
    WSASetLastError(WSAENETDOWN);
    return SOCKET_ERROR;
  }
  void TearDown() override { c.socket.Close(); }

  std::atomic<bool> failEnumeration{false};
  std::atomic<int> failedEnumerations{0};
  Connected c{EventSocket::Hooks{&EnumerateOrFail, this}};
};

TEST_F(FailingEnumeration, AnEnumerationThatFailsAndLeavesTheEventSetIsNotRetriedInALoop) {
  ASSERT_NO_FATAL_FAILURE(c.Open());
  ASSERT_EQ(1, send(c.peer.get(), "a", 1, 0));
  ASSERT_TRUE(c.socket.WaitForCount("Read", 1));
  const size_t notesBefore = c.socket.Notes().size();

  failEnumeration = true;
  WSASetEvent(c.socket.NetworkEvent);
  ASSERT_TRUE(testsupport::WaitFor([&] { return failedEnumerations >= 1; }, 10000));
  Sleep(300);
  EXPECT_EQ(1, failedEnumerations.load());
  EXPECT_FALSE(IsSet(c.socket.NetworkEvent));
  EXPECT_EQ(notesBefore, c.socket.Notes().size());

  // Later network events are enumerated as usual.
  failEnumeration = false;
  ASSERT_EQ(1, send(c.peer.get(), "b", 1, 0));
  ASSERT_TRUE(c.socket.WaitForCount("Read", 2));
  EXPECT_EQ("ab", c.socket.Received());
}

TEST_F(FailingEnumeration, TheStopStillEndsTheThreadWhileEnumerationsFail) {
  ASSERT_NO_FATAL_FAILURE(c.Open());
  failEnumeration = true;
  ASSERT_EQ(1, send(c.peer.get(), "a", 1, 0));
  ASSERT_TRUE(testsupport::WaitFor([&] { return failedEnumerations >= 1; }, 10000));
  base::KernelHandle thread = nettest::OpenThreadById(c.socket.ThreadId);
  ASSERT_TRUE(thread);
  c.socket.Close();
  EXPECT_TRUE(nettest::HasEnded(thread.get()));
  EXPECT_EQ(0, c.socket.Count("Read"));
}

TEST(EventThreadTest, NotificationsOfTwoSocketsRunAtTheSameTimeEachOnItsOwnThread) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  ManualEvent entered, release;
  RecordingSocket slow, quick;
  slow.During = [&](const std::string& what) {
    if (what != "Connect") return;
    entered.Set();
    release.Wait(30000);
  };
  ASSERT_EQ(1, slow.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_EQ(1, quick.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr));
  ASSERT_EQ(SOCKET_ERROR, slow.Connect("127.0.0.1", listener.port()));
  ASSERT_TRUE(entered.Wait());

  ASSERT_EQ(SOCKET_ERROR, quick.Connect("127.0.0.1", listener.port()));
  EXPECT_TRUE(quick.WaitForCount("Connect", 1));
  EXPECT_EQ(0, slow.Count("Write"));
  release.Set();
  EXPECT_TRUE(slow.WaitForCount("Write", 1));

  EXPECT_NE(slow.ThreadId, quick.ThreadId);
  for (const Note& n : slow.Notes()) EXPECT_EQ(slow.ThreadId, n.thread);
  for (const Note& n : quick.Notes()) EXPECT_EQ(quick.ThreadId, n.thread);
}

}  // namespace
