#pragma once
// An object that is made once and never destroyed: for the process-wide
// objects that a thread may still touch while, or after, static destruction
// runs (a thread that a bounded stop left behind, a late log call). Its
// memory lives as long as the process and its destructor never runs; the
// operating system takes back what it holds at process end.
//     HostModule& TheHostModule() {
//       static base::NoDestructor<HostModule> module;
//       return *module;
//     }
// A function-local static is made on first use, under the compiler's
// thread-safe guard, so a static constructor of another translation unit may
// use it before this one's statics exist.

#include <new>
#include <utility>

namespace base {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (Storage) T(std::forward<Args>(args)...);
  }
  // Deliberately leaves the object alive.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(Storage)); }

 private:
  alignas(T) unsigned char Storage[sizeof(T)];
};

}  // namespace base
