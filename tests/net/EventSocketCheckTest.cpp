// EventSocket's checked rules, each broken in a death test.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <tuple>

#include "base/UniqueHandle.h"
#include "net/EventSocket.h"
#include "tests/support/CheckedRule.h"

namespace {

using testsupport::CheckedRule;
using testsupport::EndBreak;

// Closes itself from the OnWrite that a send request asks for.
class SelfClosingSocket : public EventSocket {
 public:
  // Closing here ends the event thread while Closed and the OnWrite override still exist; the base
  // destructor runs only after both are gone.
  ~SelfClosingSocket() override { Close(); }
  void OnWrite(int) override {
    // This runs on the event thread, whose end Close waits for, so the SetEvent below is reached
    // only if Close returns.
    Close();
    SetEvent(Closed.get());
  }
  // Manual reset keeps the signal, so a Close that finishes before the wait begins is still seen.
  base::KernelHandle Closed{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

void CloseOnEventThread() {
  SelfClosingSocket socket;
  if (!socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) EndBreak(2, "no socket");
  // The event thread answers this event with OnWrite even though the socket was never connected.
  WSASetEvent(socket.SendRequestEvent);
  // Unchecked, the event thread waits for itself and Closed is never set.
  if (WaitForSingleObject(socket.Closed.get(), 10000) != WAIT_OBJECT_0) EndBreak(3, "the event thread hung");
}

// Closes itself from the very first notification, which may run before
// CreateThread has returned in the thread that created the socket.
class ClosingAtThreadStart : public EventSocket {
 public:
  ~ClosingAtThreadStart() override { Close(); }
  void OnThreadStart() override {
    Close();
    SetEvent(Closed.get());
  }
  base::KernelHandle Closed{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

void CloseOnThreadStart() {
  ClosingAtThreadStart socket;
  // Checked before Create because the new thread may use Closed at once; a wait on a null handle
  // would fail and pass for a hang.
  if (!socket.Closed) EndBreak(2, "no event");
  // The result is ignored because Close may already run on the new thread; Closed alone decides.
  std::ignore = socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
  if (WaitForSingleObject(socket.Closed.get(), 10000) != WAIT_OBJECT_0) EndBreak(3, "the event thread hung");
}

void CreateWhenOpen() {
  EventSocket socket;
  if (!socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) EndBreak(2, "no socket");
  // The first Create must have succeeded, since Create on a closed object is allowed.
  std::ignore = socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
}

void AcceptIntoOpen() {
  EventSocket listener;
  if (!listener.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, "127.0.0.1")) EndBreak(2, "no listener");
  if (listen(listener.SocketHandle, SOMAXCONN) != 0) EndBreak(2, "listen failed");
  EventSocket target;
  if (!target.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) EndBreak(2, "no target");
  // No client has connected, so with an idle target this would merely fail with WSAEWOULDBLOCK;
  // the open target is the only rule broken.
  std::ignore = listener.Accept(target, nullptr, nullptr);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
class EventSocketDeathTest : public testing::TestWithParam<CheckedRule> {};

TEST_P(EventSocketDeathTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops(GetParam(), "EventSocket.cpp");
}

// The first two rows expect the same text, as they break one rule at different moments of the
// thread's life.
INSTANTIATE_TEST_SUITE_P(
    Rules, EventSocketDeathTest,
    testing::Values(
        CheckedRule{"close_on_event_thread", &CloseOnEventThread, "Close on the socket's own event thread",
                    "the event thread would wait for its own end for ever"},
        CheckedRule{"close_on_thread_start", &CloseOnThreadStart, "Close on the socket's own event thread",
                    "the same, from the first notification, before the thread's creator knows its id"},
        CheckedRule{"create_when_open", &CreateWhenOpen, "Create on an open socket",
                    "the open socket, its events and its thread would be abandoned"},
        CheckedRule{"accept_into_open", &AcceptIntoOpen, "Accept into an open target",
                    "the target's socket, events and thread would be abandoned"}),
    testsupport::CheckedRuleName);

}  // namespace
