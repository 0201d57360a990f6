#pragma once
// The log writer's write seam as the tests use it: while held, every write of
// an entry waits until it is released, as a write into a file system that
// does not answer does (LogWriter::Hooks::AppendToFile).

#include <windows.h>

#include <atomic>

#include "base/File.h"
#include "base/UniqueHandle.h"
#include "log/LogWriter.h"

namespace logtest {

class HangingWrite {
 public:
  // The hook: waits while held, then writes as the real one does.
  static bool Append(void* context, base::File& file, const void* bytes, DWORD size, DWORD* written) {
    if (held_) {
      ++writesHeld_;
      WaitForSingleObject(released_.get(), INFINITE);
    }
    return LogWriter::AppendToRealFile(context, file, bytes, size, written);
  }
  // From now on every write waits.
  static void Hold() {
    ResetEvent(released_.get());
    writesHeld_ = 0;
    held_ = true;
  }
  // The writes waiting go on, and later ones do not wait.
  static void Release() {
    held_ = false;
    SetEvent(released_.get());
  }
  // Writes that met the hold since it began.
  static int WritesHeld() { return writesHeld_.load(); }

 private:
  static inline std::atomic<bool> held_{false};
  static inline std::atomic<int> writesHeld_{0};
  static inline base::KernelHandle released_{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

}  // namespace logtest
