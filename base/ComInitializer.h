#pragma once
// COM on the calling thread (apartment model) for the holder's lifetime:
// CoInitialize when made, CoUninitialize when it ends, but only after an
// initialisation that succeeded (S_FALSE, already initialised, counts: it
// too takes a reference). One thread: make and end it on the same thread.
// Users link ole32.

#include <objbase.h>

namespace base {

class ComInitializer {
 public:
  ComInitializer() : result_(CoInitialize(nullptr)) {}
  ~ComInitializer() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;

  // CoInitialize's result.
  [[nodiscard]] HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace base
