#pragma once
// A listener of the test's own on a loopback port, standing in for a sibling
// where no Service Control Manager is needed. It runs its own thread and
// counts what it sees.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <vector>

namespace testsupport {

class PortListener {
 public:
  enum class Mode {
    Hold,            // accept and keep the connection, reading and discarding
    CloseAtOnce,     // accept, then close at once
    SendBurst,       // accept, then send BurstBytes and keep the connection
    NeverAccept,     // listen, but never accept (a hung sibling)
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

 private:
  static DWORD WINAPI Thread(LPVOID self);
  void Loop();

  int port_;
  Mode mode_;
  int burstBytes_;
  bool ok_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<int> accepted_{0};
  std::atomic<int> peerClosed_{0};
};

}  // namespace testsupport
