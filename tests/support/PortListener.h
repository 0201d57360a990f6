#pragma once
// A listener of the test's own on a loopback port, standing in for a sibling
// where no Service Control Manager is needed. It runs its own thread and
// counts what it sees. Its behaviour can be switched while it runs, so that
// one listener can stand for a sibling that changes from sweep to sweep.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace testsupport {

class PortListener {
 public:
  enum class Mode {
    Hold,            // accept and keep the connection, reading and discarding
    CloseAtOnce,     // accept, then close at once
    SendBurst,       // accept, then send BurstBytes and keep the connection
    NeverAccept,     // listen, but never accept (a hung sibling)
    Refuse,          // no listening socket at all: connections are refused
  };

  PortListener(int port, Mode mode, int burstBytes = 0);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  bool ok() const { return ok_; }
  int Accepted() const { return accepted_.load(); }
  // Held connections whose peer (the probe) has closed them.
  int PeerClosed() const { return peerClosed_.load(); }
  int Open() const { return Accepted() - PeerClosed(); }
  // Connections the listener holds right now (Hold and SendBurst keep them
  // until the peer closes; CloseAtOnce keeps none).
  int Held() const { return held_.load(); }

  // Switches the behaviour; any thread may call it. Among the accepting
  // modes the new one applies to every connection accepted after the call
  // returns. Into and out of Refuse, the listening socket is closed or bound
  // and listening again before the call returns; false when it could not be
  // bound again (the port taken by someone else), the listener then refusing.
  bool SetMode(Mode mode);
  Mode mode() const { return mode_.load(); }

 private:
  static DWORD WINAPI Thread(LPVOID self);
  void Loop();
  bool OpenListeningSocket();
  void ApplyListeningChange();

  int port_;
  std::atomic<Mode> mode_;
  int burstBytes_;
  bool ok_ = false;
  SOCKET listener_ = INVALID_SOCKET;  // touched by the listener's thread once it runs
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<int> accepted_{0};
  std::atomic<int> peerClosed_{0};
  std::atomic<int> held_{0};

  // A change into or out of Refuse, handed to the listener's thread, which
  // alone opens and closes the listening socket while it runs.
  std::mutex changeMutex_;
  std::atomic<bool> changePending_{false};
  Mode requestedMode_ = Mode::Hold;
  bool changeResult_ = false;
  HANDLE changeDone_ = nullptr;
};

}  // namespace testsupport
