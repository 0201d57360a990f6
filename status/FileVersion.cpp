/*
 * Loads a file's version resource into one buffer and takes two independent answers from it, the
 * fixed numbers and the version string. VerQueryValueW returns pointers into that buffer, so both
 * are copied out before it is released. Read says only that the resource was loaded: either answer
 * may still be absent, leaving zeros or an empty string.
 */
#include "status/FileVersion.h"

#include <cstdio>
#include <vector>

FileVersionFacts ReadFileVersion(const std::wstring& path) {
  FileVersionFacts facts;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) {
    facts.Error = GetLastError();
    return facts;
  }
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) {
    facts.Error = GetLastError();
    return facts;
  }
  facts.Read = true;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    // Each DWORD packs two parts, the higher one first: 0x000A0002 gives 10 and 2.
    facts.Numbers[0] = HIWORD(fixed->dwFileVersionMS);
    facts.Numbers[1] = LOWORD(fixed->dwFileVersionMS);
    facts.Numbers[2] = HIWORD(fixed->dwFileVersionLS);
    facts.Numbers[3] = LOWORD(fixed->dwFileVersionLS);
  }
  // The string block is named after a language and code page; the first
  // translation the resource lists is the one Explorer shows.
  struct Translation {
    WORD Language;
    WORD CodePage;
  }* translations = nullptr;
  // Used as it stands when the resource lists no translation.
  wchar_t block[64] = L"\\StringFileInfo\\040904b0\\FileVersion";
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) &&
      translations && length >= sizeof(Translation)) {
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[0].Language, translations[0].CodePage);
  }
  wchar_t* text = nullptr;
  if (VerQueryValueW(data.data(), block, reinterpret_cast<void**>(&text), &length) && text && length > 0) {
    // The length can include the terminating null; wcsnlen stops before it and never reads past
    // the value.
    facts.FileVersion.assign(text, wcsnlen(text, length));
  }
  return facts;
}
