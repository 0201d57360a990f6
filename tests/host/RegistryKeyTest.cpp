/*
 * Checks on a real key that the holder keeps its key when an open fails, stores strings with their
 * terminator and closes the key when it ends. SetUp creates the key and closes its own handle, so
 * each case opens path_ again through RegistryKey. The process id in the path keeps runs at the
 * same time apart.
 */
#include "host/RegistryKey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A key of the test's own below HKEY_CURRENT_USER, removed afterwards.
class RegistryKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = "Software\\HalmoRegistryKeyTest-" + std::to_string(GetCurrentProcessId());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    RegCloseKey(key);
  }
  void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str()), RegDeleteKeyA(HKEY_CURRENT_USER, path_.c_str()); }
  std::string path_;
};

TEST_F(RegistryKeyTest, FailedOpenKeepsTheHeldKeyAndGivesTheError) {
  RegistryKey key;
  EXPECT_EQ(ERROR_SUCCESS, key.Close()) << "nothing held";
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS));
  HKEY held = key.get();
  ASSERT_NE(nullptr, held);
  // Opened while a key is held: the failure must neither close nor replace it, which the next two
  // checks show.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_CURRENT_USER, (path_ + "\\missing").c_str(), KEY_READ));
  EXPECT_EQ(held, key.get());
  EXPECT_EQ(ERROR_SUCCESS, key.SetString("still usable", "v"));
  EXPECT_EQ(ERROR_SUCCESS, key.Close());
  EXPECT_EQ(nullptr, key.get());
}

TEST_F(RegistryKeyTest, SetStringWritesTheTerminatorAndQueryStringReadsIt) {
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, key.SetString("NurvoD", "LocalService"));

  DWORD type = 0;
  BYTE raw[32] = {};
  DWORD rawSize = sizeof raw;
  // Read without QueryString, so that an error shared by writing and reading cannot hide.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "LocalService", nullptr, &type, raw, &rawSize));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(7u, rawSize) << "six characters and the terminator";

  char buffer[16] = {};
  DWORD size = sizeof buffer;
  EXPECT_EQ(ERROR_SUCCESS, key.QueryString(buffer, "LocalService", &size));
  EXPECT_STREQ("NurvoD", buffer);
  EXPECT_EQ(7u, size);

  // Four bytes cannot hold the seven that are stored.
  char small[4];
  // The size goes in as the buffer's capacity and comes back changed, so it is set again before
  // every call.
  size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA, key.QueryString(small, "LocalService", &size));
  size = sizeof buffer;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.QueryString(buffer, "Absent", &size));
}

TEST_F(RegistryKeyTest, TheKeyIsClosedWhenTheHolderEnds) {
  HKEY raw = nullptr;
  {
    RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, path_.c_str(), KEY_READ));
    raw = key.get();
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size,
                                              nullptr, nullptr, nullptr, nullptr));
  }
  DWORD size = 0;
  // No key is opened in between, so the old handle value cannot have been given out again.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryInfoKeyA(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size,
                                                   nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
