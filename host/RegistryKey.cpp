#include "host/RegistryKey.h"

#include <cstring>
#include <tuple>

// Nothing is left to tell a failed close to.
RegistryKey::~RegistryKey() { std::ignore = Close(); }

LONG RegistryKey::Open(HKEY parent, const char* name, REGSAM access) {
  HKEY opened = nullptr;
  LONG error = RegOpenKeyExA(parent, name, 0, access, &opened);
  if (error == ERROR_SUCCESS) {
    // The old key goes either way; a failure to close it changes nothing
    // for the new one.
    std::ignore = Close();
    Key = opened;
  }
  return error;
}

LONG RegistryKey::Close() {
  if (!Key) return ERROR_SUCCESS;
  LONG error = RegCloseKey(Key);
  Key = nullptr;
  return error;
}

LONG RegistryKey::QueryString(char* buffer, const char* valueName, DWORD* size) {
  return RegQueryValueExA(Key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), size);
}

LONG RegistryKey::SetString(const char* text, const char* valueName) {
  size_t length = strlen(text) + 1;
  if (length > MAXDWORD) return ERROR_INVALID_PARAMETER;
  return RegSetValueExA(Key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(length));
}
