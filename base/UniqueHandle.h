#pragma once
// Move-only owners for the handle kinds the system uses. Each kind knows its
// invalid value and its close call. Closing keeps the thread's last error,
// because callers read it after a failed step whose clean-up closes handles.
// An out-parameter fills a holder through put(), which first closes what the
// holder had.

#include <winsock2.h>
#include <windows.h>

namespace base {

template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type value) : value_(value) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Type get() const { return value_; }
  bool valid() const { return value_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }

  void reset(Type value = Traits::Invalid()) {
    Type old = value_;
    value_ = value;
    if (old != Traits::Invalid()) {
      DWORD saved = GetLastError();
      Traits::Close(old);
      SetLastError(saved);
    }
  }

  // The address of the (now empty) value, for a call that writes a handle
  // through a pointer.
  Type* put() {
    reset();
    return &value_;
  }

  [[nodiscard]] Type release() {
    Type old = value_;
    value_ = Traits::Invalid();
    return old;
  }

 private:
  Type value_ = Traits::Invalid();
};

struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { CloseHandle(h); }
};

struct FileHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type h) { CloseHandle(h); }
};

struct SocketTraits {
  using Type = SOCKET;
  static Type Invalid() { return INVALID_SOCKET; }
  static void Close(Type s) { closesocket(s); }
};

struct WsaEventTraits {
  using Type = WSAEVENT;
  static Type Invalid() { return WSA_INVALID_EVENT; }
  static void Close(Type e) { WSACloseEvent(e); }
};

struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { CloseServiceHandle(h); }
};

struct EventSourceTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { DeregisterEventSource(h); }
};

struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static void Close(Type m) { FreeLibrary(m); }
};

// A directory search of FindFirstFile.
struct FindTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type h) { FindClose(h); }
};

// A registry key that was opened or created (never a predefined root key).
struct RegistryKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static void Close(Type key) { RegCloseKey(key); }
};

using KernelHandle = UniqueHandle<KernelHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;
using UniqueSocket = UniqueHandle<SocketTraits>;
using WsaEvent = UniqueHandle<WsaEventTraits>;
using ServiceHandle = UniqueHandle<ServiceHandleTraits>;
using EventSourceHandle = UniqueHandle<EventSourceTraits>;
using ModuleHandle = UniqueHandle<ModuleTraits>;
using FindHandle = UniqueHandle<FindTraits>;
using KeyHandle = UniqueHandle<RegistryKeyTraits>;

}  // namespace base
