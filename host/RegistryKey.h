#pragma once
// Holder of one open registry key. Results are Win32 error codes, as the
// registry functions return them. The key is closed when the holder ends.
// One owner at a time; not shared between threads.

#include <windows.h>

class RegistryKey {
 public:
  RegistryKey() = default;
  virtual ~RegistryKey();

  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Replaces the held key only when RegOpenKeyExA succeeds.
  [[nodiscard]] LONG Open(HKEY parent, const char* name, REGSAM access);
  // 0 when nothing is held.
  [[nodiscard]] LONG Close();
  // RegQueryValueExA into buffer; size is the buffer's size in bytes on entry
  // and the value's size on return. A value that does not fit gives
  // ERROR_MORE_DATA. The type is not examined and, as with RegQueryValueExA,
  // the text is not guaranteed to be terminated.
  [[nodiscard]] LONG QueryString(char* buffer, const char* valueName, DWORD* size);
  // REG_SZ, terminator included.
  [[nodiscard]] LONG SetString(const char* text, const char* valueName);

  HKEY get() const { return Key; }
  operator HKEY() const { return Key; }  // NOLINT: used where the API wants the key

  HKEY Key = nullptr;
};
