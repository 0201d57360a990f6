#pragma once
// Fixtures of the event-socket tests: a loopback listener of the tests' own,
// a socket subclass that records its notifications, and probes of the
// process's handles and threads.

#include "base/UniqueHandle.h"
#include "net/EventSocket.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// A plain blocking TCP listener on 127.0.0.1 and a port the system chooses.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // The next pending connection, or an empty holder when none came in time.
  base::UniqueSocket AcceptOne(DWORD timeoutMs);
  // Accepts and closes every connection from now on, on a thread of its own,
  // so that many clients never fill the backlog.
  void StartDiscarding();
  void StopDiscarding();
  int discarded() const { return discarded_.load(); }

 private:
  base::UniqueSocket socket_;
  int port_ = 0;
  std::thread discarder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> discarded_{0};
};

// A loopback port where nothing listens (bound once, then released).
int ClosedLoopbackPort();
// The local port of a bound socket, 0 when it cannot be read.
int LocalPortOf(SOCKET s);
// A blocking client connected to 127.0.0.1:port, or an empty holder.
base::UniqueSocket ConnectClient(int port);

// The value of a handle made and closed at once: the lowest free slot of the
// handle table. It grows when handles leak.
uintptr_t NextHandleValue();
// Threads of this process, from a tool-help snapshot.
int ThreadCount();
// A handle of the thread with that id that outlives the socket's own, so that
// a test can see the thread's end after Close has released ThreadHandle.
base::KernelHandle OpenThreadById(DWORD threadId);
bool HasEnded(HANDLE thread, DWORD timeoutMs = 0);

struct Note {
  std::string what;        // "ThreadStart", "Read", "Write", ... without "On"
  int error;               // the notification's argument, 0 for the two without one
  DWORD thread;            // the thread it ran on
  LONG writable;           // Writable when it was called
  LONG connectNotified;    // ConnectNotified when it was called
  ULONGLONG tick;          // GetTickCount64 when it was called
};

// Records every notification under a lock. `During`, when set before Create,
// runs inside each notification after it has been recorded (on the event
// thread), for tests that hold a notification or act from one.
class RecordingSocket : public EventSocket {
 public:
  RecordingSocket() = default;
  explicit RecordingSocket(const EventSocket::Hooks& hooks) : EventSocket(hooks) {}
  ~RecordingSocket() override;  // closes first: the notifications use members

  void OnThreadStart() override;
  void OnRead(int error) override;
  void OnWrite(int error) override;
  void OnOob(int error) override { Record("Oob", error); }
  void OnAccept(int error) override { Record("Accept", error); }
  void OnConnect(int error) override { Record("Connect", error); }
  void OnClose(int error) override { Record("Close", error); }
  void OnQos(int error) override { Record("Qos", error); }
  void OnGroupQos(int error) override { Record("GroupQos", error); }
  void OnIdleTimeout() override { Record("IdleTimeout", 0); }

  std::vector<Note> Notes() const;
  std::vector<std::string> Names() const;  // the notes' names in order
  int Count(const std::string& what) const;
  // Waits until `what` has been recorded at least `count` times.
  bool WaitForCount(const std::string& what, int count, DWORD timeoutMs = 10000) const;
  std::string Received() const;

  // Set before Create; applied in OnThreadStart, on the event thread.
  DWORD IdleTimeoutOnStart = 0;
  std::function<void(const std::string& what)> During;
  // When set, OnRead takes what arrived with one Receive and keeps it.
  bool ReadInOnRead = true;
  // Results of the Receive calls made in OnRead, in order.
  std::vector<int> ReceiveResults() const;

 private:
  void Record(const char* what, int error);

  mutable std::mutex lock_;
  std::vector<Note> notes_;
  std::string received_;
  std::vector<int> receiveResults_;
};

}  // namespace nettest
