#pragma once
// The module's two fixed identities, written here once. The code parses the
// text forms below at compile time; CMake reads the same two lines to write
// the AppID registrar script and the type library's IDL, so keep each
// definition on one line in exactly this form.
//
// HALMO_APPID_TEXT: the AppID, braces included, as the registry spells it.
// HALMO_LIBID_TEXT: the type library's LIBID, braces included.

#define HALMO_APPID_TEXT "{FCF3B8A2-D7E3-4725-8AF6-13D6A2B09611}"
#define HALMO_LIBID_TEXT "{34F6F34E-1C68-405F-975D-27F9966EA0B2}"

#ifndef RC_INVOKED
#include <guiddef.h>

namespace guids {

constexpr unsigned HexDigit(char c) {
  return c >= '0' && c <= '9' ? unsigned(c - '0')
       : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
       : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
       : 0u;
}

constexpr unsigned long HexValue(const char* text, int first, int count) {
  unsigned long value = 0;
  for (int i = 0; i < count; ++i) value = value * 16 + HexDigit(text[first + i]);
  return value;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to a GUID.
constexpr GUID Parse(const char* t) {
  GUID g{};
  g.Data1 = HexValue(t, 1, 8);
  g.Data2 = static_cast<unsigned short>(HexValue(t, 10, 4));
  g.Data3 = static_cast<unsigned short>(HexValue(t, 15, 4));
  g.Data4[0] = static_cast<unsigned char>(HexValue(t, 20, 2));
  g.Data4[1] = static_cast<unsigned char>(HexValue(t, 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(HexValue(t, 25 + 2 * i, 2));
  return g;
}

}  // namespace guids

constexpr GUID AppIdGuid = guids::Parse(HALMO_APPID_TEXT);
constexpr GUID LibIdGuid = guids::Parse(HALMO_LIBID_TEXT);

// The text must have the shape that Parse and the build rely on.
static_assert(sizeof(HALMO_APPID_TEXT) == 39 && sizeof(HALMO_LIBID_TEXT) == 39, "GUID text in braces");
#endif
