#pragma once
// The log writer's write and close seams as the tests use them: while held,
// every write of an entry waits until it is released, as a write into a file
// system that does not answer does (LogWriter::Hooks::AppendToFile); a held
// close waits likewise (LogWriter::Hooks::CloseFile).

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

// The close of a file that a turn gets back, held until released (a minute at
// most), as a close that a scanner or a share that stopped answering holds
// up: LogWriter::Hooks::CloseFile with this object as the hooks' Context.
struct HeldClose {
  base::KernelHandle Released{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> Held{0};
  static void Close(void* context, base::File& file) {
    auto* self = static_cast<HeldClose*>(context);
    ++self->Held;
    WaitForSingleObject(self->Released.get(), 60000);
    file.Close();
  }
};

}  // namespace logtest
