// What Halmo_01.exe carries, read back the way the system reads it.
#include <windows.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ComInitializer.h"
#include "base/UniqueHandle.h"
#include "host/Guids.h"
#include "tests/host/HostTestSupport.h"

namespace {

std::string ProductPath() { return testsupport::ProgramDirectory() + "Halmo_01.exe"; }

// The product's resources, without running any of its code.
base::ModuleHandle LoadProductData() {
  return base::ModuleHandle(LoadLibraryExA(ProductPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
}

// A string that the OLE Automation allocator made, freed when done.
struct OwnedBstr {
  BSTR Text = nullptr;
  // SysFreeString accepts null, so an unused holder is fine. A holder must not be copied, as both
  // copies would free the same string.
  ~OwnedBstr() { SysFreeString(Text); }
  std::wstring Value() const { return Text ? Text : L""; }
};

// Converts from the ANSI code page. A character takes at least as many bytes there as it takes
// UTF-16 units, so the byte count is room enough and the result is cut to the units written. Empty
// text makes the call return 0 and gives an empty string.
std::wstring Wide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0],
                              static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(ResourcesTest, StringTableHoldsTheServiceName) {
  base::ModuleHandle product = LoadProductData();
  ASSERT_TRUE(product);
  char name[256] = {};
  // The count leaves out the terminator: "Vesk_NurvoD" has 11 characters.
  EXPECT_EQ(11, LoadStringA(product.get(), 100, name, sizeof name));
  EXPECT_STREQ("Vesk_NurvoD", name);
}

TEST(ResourcesTest, RegistrarScriptKeepsAppIdAndRegistersOnlyTheProductsAppIdEntries) {
  base::ModuleHandle product = LoadProductData();
  ASSERT_TRUE(product);
  HRSRC found = FindResourceA(product.get(), MAKEINTRESOURCEA(100), "REGISTRY");
  ASSERT_NE(nullptr, found);
  // Resource data has no terminator, so the length comes from SizeofResource. The copy is
  // independent of the module.
  std::string script(static_cast<const char*>(LockResource(LoadResource(product.get(), found))),
                     SizeofResource(product.get(), found));
  const std::string appId = HALMO_APPID_TEXT;
  // Compared byte for byte, tabs and line ends included. NoRemove keeps the shared AppID key when
  // the script is run to unregister; the product's two keys lack it and are removed.
  const std::string expected =
      "HKCR\r\n"
      "{\r\n"
      "\tNoRemove AppID\r\n"
      "\t{\r\n"
      "\t\t" + appId + " = s 'Halmo_01'\r\n"
      "\t\t'Halmo_01.EXE'\r\n"
      "\t\t{\r\n"
      "\t\t\tval AppID = s " + appId + "\r\n"
      "\t\t}\r\n"
      "\t}\r\n"
      "}\r\n";
  EXPECT_EQ(expected, script);
}

TEST(ResourcesTest, TypeLibraryIsAnEmptyWin32LibraryWithTheFixedLibId) {
  // Declared before library, so that COM is still initialized when the library is released.
  base::ComInitializer com;
  ASSERT_TRUE(SUCCEEDED(com.result()));
  Microsoft::WRL::ComPtr<ITypeLib> library;
  ASSERT_EQ(S_OK, LoadTypeLib(Wide(ProductPath()).c_str(), library.GetAddressOf()));
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
  EXPECT_TRUE(IsEqualGUID(LibIdGuid, attributes->guid));
  EXPECT_EQ(SYS_WIN32, attributes->syskind);
  EXPECT_EQ(1, attributes->wMajorVerNum);
  EXPECT_EQ(0, attributes->wMinorVerNum);
  EXPECT_EQ(0u, attributes->lcid);
  // The library owns the structure, which must not be read after this call.
  library->ReleaseTLibAttr(attributes);
  EXPECT_EQ(0u, library->GetTypeInfoCount());

  OwnedBstr name, help, helpFile;
  // The index -1 asks about the library itself and not about one of its types.
  ASSERT_EQ(S_OK, library->GetDocumentation(-1, &name.Text, &help.Text, nullptr, &helpFile.Text));
  EXPECT_EQ(std::wstring(L"NURVODLib"), name.Value());
  EXPECT_EQ(std::wstring(L"NurvoD 1.0 Type Library"), help.Value());
  // Checks the pointer because Value() turns null into an empty string and would hide the
  // difference.
  EXPECT_EQ(nullptr, helpFile.Text);
}

TEST(ResourcesTest, VersionResourceReadsBackAsWritten) {
  std::string path = ProductPath();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_NE(0u, size);
  std::vector<BYTE> data(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));

  // The pointers that VerQueryValueA gives lead into data, which must stay unchanged while they
  // are used.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(VS_FFI_SIGNATURE, fixed->dwSignature);
  // The high word is 4 and the low word 0x32, which is 50. With 1 and 0 from the next field this
  // is the "4, 50, 1, 0" of the string entries.
  EXPECT_EQ(0x00040032u, fixed->dwFileVersionMS);  // 4.50
  EXPECT_EQ(0x00010000u, fixed->dwFileVersionLS);  // 1.0
  EXPECT_EQ(0x00040032u, fixed->dwProductVersionMS);
  EXPECT_EQ(0x00010000u, fixed->dwProductVersionLS);
  EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
  EXPECT_EQ(static_cast<DWORD>(VFT_APP), fixed->dwFileType);
  // A flag bit counts only where the mask has it set.
  EXPECT_EQ(0u, fixed->dwFileFlags & fixed->dwFileFlagsMask);

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                             &length));
  // One translation is two 16-bit words, language and code page. In hexadecimal 1200 is 04b0, so
  // the pair 0409 and 04b0 gives the block name "040904b0" used below.
  ASSERT_EQ(4u, length) << "one translation";
  EXPECT_EQ(0x0409, translation[0]);
  EXPECT_EQ(1200, translation[1]);

  struct Entry {
    const char* Key;
    const char* Value;
  };
  const Entry entries[] = {
      {"FileDescription", "Halmo_01 Module"}, {"FileVersion", "4, 50, 1, 0"},
      {"InternalName", "Halmo_01"},           {"OriginalFilename", "Halmo_01.EXE"},
      {"ProductName", "Halmo_01 Module"},     {"ProductVersion", "4, 50, 1, 0"},
      {"OLESelfRegister", ""},                {"Comments", ""},
      {"CompanyName", ""},                    {"LegalTrademarks", ""},
      {"PrivateBuild", ""},                   {"SpecialBuild", ""},
  };
  for (const Entry& e : entries) {
    char* value = nullptr;
    std::string key = std::string("\\StringFileInfo\\040904b0\\") + e.Key;
    // The entry must exist even where its text is empty; a null value pointer is then read as
    // empty text.
    ASSERT_TRUE(VerQueryValueA(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) << e.Key;
    EXPECT_EQ(std::string(e.Value), std::string(value ? value : "")) << e.Key;
  }
  char* value = nullptr;
  EXPECT_FALSE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\NoSuchKey", reinterpret_cast<void**>(&value),
                              &length))
      << "a key that is not there is not found";
}

// The registrar's %MODULE% replacement for an executable whose path holds a
// single quote: the quote is doubled inside the script's quoted string, so
// that the value written is the path itself. (The probe carries a script of
// its own that stores %MODULE%; the product's script does not use it.)
TEST(ResourcesTest, ModuleReplacementSurvivesASingleQuoteInThePath) {
  const char kKey[] = "Software\\HalmoRegistrarProbe";
  RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
  RegDeleteKeyA(HKEY_CURRENT_USER, kKey);
  // The second directory, q'x, is short enough to serve as its own 8.3 name, so a quote remains
  // even in the short form of the path.
  hosttest::ExecutableCopy copy("host_probe.exe", "it's here\\q'x");
  char shortPath[MAX_PATH] = {};
  DWORD n = GetShortPathNameA(copy.Path().c_str(), shortPath, MAX_PATH);
  // The value stored is the short path where there is one. GetShortPathNameA returns 0 on failure
  // and the size needed when the buffer is too small, so the long path is expected in both cases.
  std::string expected = n > 0 && n < MAX_PATH ? std::string(shortPath, n) : copy.Path();
  ASSERT_NE(std::string::npos, expected.find('\'')) << expected << ": the path must hold a quote to test anything";

  hosttest::RunResult registered = hosttest::RunToEnd(copy.Path(), "registrar register");
  EXPECT_EQ(0u, registered.ExitCode);
  EXPECT_EQ(expected, hosttest::ReadString(HKEY_CURRENT_USER, kKey, "Module"));

  hosttest::RunResult unregistered = hosttest::RunToEnd(copy.Path(), "registrar unregister");
  EXPECT_EQ(0u, unregistered.ExitCode);
  EXPECT_FALSE(hosttest::KeyExists(HKEY_CURRENT_USER, kKey));
  // Runs again because the checks above do not end the test, and a failed unregistration would
  // leave the key behind.
  RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
  RegDeleteKeyA(HKEY_CURRENT_USER, kKey);
}

}  // namespace
