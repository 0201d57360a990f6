/*
 * Gives socket tests both ends of a loopback connection and a log of what the socket's event
 * thread does. The listener binds port 0 and reads back the number the system chose, which tests
 * then connect to. The event thread appends notes and received bytes under one mutex, and test
 * threads poll or copy them under that same mutex. Socket helpers that fail hand back an empty
 * holder or 0 instead of asserting.
 */
#include "tests/net/SocketTestSupport.h"

#include <tlhelp32.h>

#include <cstring>

#include "tests/support/TestSupport.h"

namespace nettest {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True when the socket becomes readable (for a listener: a connection is
// pending) within the time.
bool Readable(SOCKET s, DWORD timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeoutMs / 1000);
  // The part below a second goes here in microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
  // WinSock ignores the first argument; a timeout (0) and an error (SOCKET_ERROR) both count as
  // not readable.
  return select(0, &set, nullptr, nullptr, &tv) == 1;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  socket_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket_) return;
  sockaddr_in a = Loopback(0);
  if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  if (listen(socket_.get(), SOMAXCONN) != 0) return;
  // Set last, so port_ stays 0 and ok() is false after any earlier failure.
  port_ = LocalPortOf(socket_.get());
}

LoopbackListener::~LoopbackListener() { StopDiscarding(); }

void LoopbackListener::StopDiscarding() {
  stop_ = true;
  // Not joinable when no thread was started or an earlier call joined it, so the destructor may
  // follow an explicit stop.
  if (discarder_.joinable()) discarder_.join();
}

base::UniqueSocket LoopbackListener::AcceptOne(DWORD timeoutMs) {
  // accept on this blocking socket has no time limit of its own; waiting for readability first
  // supplies one.
  if (!Readable(socket_.get(), timeoutMs)) return base::UniqueSocket();
  return base::UniqueSocket(accept(socket_.get(), nullptr, nullptr));
}

void LoopbackListener::StartDiscarding() {
  stop_ = false;
  discarder_ = std::thread([this] {
    while (!stop_) {
      // The short wait bounds how long StopDiscarding's join takes once stop_ is set: about 20 ms
      // when no client comes.
      if (!Readable(socket_.get(), 20)) continue;
      base::UniqueSocket peer(accept(socket_.get(), nullptr, nullptr));
      if (peer) ++discarded_;
    }
  });
}

int ClosedLoopbackPort() {
  base::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in a = Loopback(0);
  if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  return LocalPortOf(s.get());
}

int LocalPortOf(SOCKET s) {
  sockaddr_in a;
  int length = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

base::UniqueSocket ConnectClient(int port) {
  base::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in a = Loopback(port);
  if (!s || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::UniqueSocket();
  return s;
}

uintptr_t NextHandleValue() {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(h);
  return reinterpret_cast<uintptr_t>(h);
}

int ThreadCount() {
  base::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry;
  // Thread32First fails unless dwSize is filled in beforehand.
  entry.dwSize = sizeof entry;
  int count = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    // A thread snapshot spans the whole system, whatever process id was passed, so threads of
    // other processes are filtered out here.
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

base::KernelHandle OpenThreadById(DWORD threadId) {
  return base::KernelHandle(OpenThread(SYNCHRONIZE, FALSE, threadId));
}

bool HasEnded(HANDLE thread, DWORD timeoutMs) { return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0; }

RecordingSocket::~RecordingSocket() { Close(); }

void RecordingSocket::OnThreadStart() {
  if (IdleTimeoutOnStart) IdleTimeout = IdleTimeoutOnStart;
  Record("ThreadStart", 0);
}

void RecordingSocket::OnRead(int error) {
  if (ReadInOnRead) {
    char buffer[4096];
    int n = Receive(buffer, sizeof buffer);
    // Bytes are stored before the Read note is recorded, so a test that waited for the note finds
    // them in Received.
    std::lock_guard<std::mutex> hold(lock_);
    receiveResults_.push_back(n);
    if (n > 0) received_.append(buffer, static_cast<size_t>(n));
  }
  Record("Read", error);
}

void RecordingSocket::OnWrite(int error) { Record("Write", error); }

void RecordingSocket::Record(const char* what, int error) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    notes_.push_back(Note{what, error, GetCurrentThreadId(), Writable, ConnectNotified, GetTickCount64()});
  }
  // Called with lock_ released: During may block for long or call Count itself, and std::mutex is
  // not recursive.
  if (During) During(what);
}

std::vector<Note> RecordingSocket::Notes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return notes_;
}

std::vector<std::string> RecordingSocket::Names() const {
  std::vector<std::string> names;
  for (const Note& n : Notes()) names.push_back(n.what);
  return names;
}

int RecordingSocket::Count(const std::string& what) const {
  std::lock_guard<std::mutex> hold(lock_);
  int count = 0;
  for (const Note& n : notes_) count += n.what == what;
  return count;
}

bool RecordingSocket::WaitForCount(const std::string& what, int count, DWORD timeoutMs) const {
  return testsupport::WaitFor([&] { return Count(what) >= count; }, timeoutMs);
}

std::string RecordingSocket::Received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

std::vector<int> RecordingSocket::ReceiveResults() const {
  std::lock_guard<std::mutex> hold(lock_);
  return receiveResults_;
}

}  // namespace nettest
