#pragma once
// The log writer's write and close seams as the tests use them: while held,
// every write of an entry waits until it is released, as a write into a file
// system that does not answer does (LogWriter::Hooks::AppendToFile); a held
// close waits likewise (LogWriter::Hooks::CloseFile). Each is a test's own
// object, which its hook reaches through the hooks' Context (the fixture, or
// the fake log's Seam) and which must outlive the writer's threads.

#include <windows.h>

#include <atomic>

#include "base/File.h"
#include "base/UniqueHandle.h"
#include "log/LogWriter.h"

namespace logtest {

class HangingWrite {
 public:
  // The write: waits while held, then writes as the real hook does.
  bool Append(base::File& file, const void* bytes, DWORD size, DWORD* written) {
    if (held_) {
      ++writesHeld_;
      WaitForSingleObject(released_.get(), INFINITE);
    }
    return LogWriter::AppendToRealFile(nullptr, file, bytes, size, written);
  }
  // From now on every write waits.
  void Hold() {
    ResetEvent(released_.get());
    writesHeld_ = 0;
    held_ = true;
  }
  // The writes waiting go on, and later ones do not wait.
  void Release() {
    held_ = false;
    SetEvent(released_.get());
  }
  // Writes that met the hold since it began.
  int WritesHeld() const { return writesHeld_.load(); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<int> writesHeld_{0};
  base::KernelHandle released_{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

// The close of a file that a turn gets back, held until released (a minute at
// most), as a close that a scanner or a share that stopped answering holds
// up.
struct HeldClose {
  base::KernelHandle Released{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> Held{0};
  std::atomic<int> Closed{0};
  void Close(base::File& file) {
    ++Held;
    WaitForSingleObject(Released.get(), 60000);
    file.Close();
    ++Closed;
  }
};

}  // namespace logtest
