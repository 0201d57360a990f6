#include "host/RegistryKey.h"

#include <cstring>

RegistryKey::~RegistryKey() { Close(); }

LONG RegistryKey::Open(HKEY parent, const char* name, REGSAM access) {
  HKEY opened = nullptr;
  LONG error = RegOpenKeyExA(parent, name, 0, access, &opened);
  if (error == ERROR_SUCCESS) {
    Close();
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
