#include "base/File.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

using base::File;
using testsupport::ReadFileBytes;

namespace {

void PutFile(const std::string& path, const std::string& bytes) {
  base::FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

class FileTest : public testing::Test {
 protected:
  std::string Path(const char* name) const { return temp.path() + name; }
  testsupport::TempDirectory temp;
};

TEST_F(FileTest, OpenWithoutCreateNeedsAnExistingFile) {
  File file;
  EXPECT_FALSE(file.Open(Path("missing.txt").c_str(), File::modeReadWrite | File::shareDenyNone));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.Write("x", 1));
}

TEST_F(FileTest, CreateEmptiesAnExistingFileUnlessToldNotTo) {
  struct Case {
    unsigned flags;
    const char* left;
  } cases[] = {
      {File::modeCreate | File::modeReadWrite | File::shareDenyNone, ""},
      {File::modeCreate | File::modeNoTruncate | File::modeReadWrite | File::shareDenyNone, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    PutFile(Path("f.txt"), "old");
    File file;
    ASSERT_TRUE(file.Open(Path("f.txt").c_str(), c.flags));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    file.Close();
    EXPECT_EQ(c.left, ReadFileBytes(Path("f.txt")));
  }
  File created;
  ASSERT_TRUE(created.Open(Path("new.txt").c_str(), File::modeCreate | File::modeNoTruncate | File::modeReadWrite));
  created.Close();
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("new.txt").c_str()));
}

TEST_F(FileTest, WritesAfterASeekToTheEndAppend) {
  PutFile(Path("f.txt"), "abc");
  File file;
  ASSERT_TRUE(file.Open(Path("f.txt").c_str(), File::modeReadWrite | File::shareDenyNone));
  ULONGLONG position = 99;
  ASSERT_TRUE(file.Seek(0, File::end, &position));
  EXPECT_EQ(3u, position);
  ASSERT_TRUE(file.Write("de\0f", 4));
  EXPECT_EQ(std::string("abcde\0f", 7), ReadFileBytes(Path("f.txt")));
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.Write("x", 1));
  EXPECT_EQ(std::string("abcde\0f", 7), ReadFileBytes(Path("f.txt")));
}

TEST_F(FileTest, SharingDecidesWhetherOthersMayWriteMeanwhile) {
  PutFile(Path("f.txt"), "");
  struct Case {
    unsigned flags;
    bool othersMayWrite;
  } cases[] = {
      {File::modeReadWrite | File::shareDenyNone, true},
      {File::modeReadWrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    File file;
    ASSERT_TRUE(file.Open(Path("f.txt").c_str(), c.flags));
    base::FileHandle other(CreateFileA(Path("f.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(c.othersMayWrite, other.valid());
    if (!c.othersMayWrite) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    }
  }
}

TEST_F(FileTest, UnknownOrContradictoryFlagsAreRefused) {
  const unsigned cases[] = {File::modeCreate | 0x8000, File::modeCreate | File::modeWrite | File::modeReadWrite,
                            File::modeNoTruncate | File::modeReadWrite};
  for (unsigned flags : cases) {
    SCOPED_TRACE(flags);
    File file;
    EXPECT_FALSE(file.Open(Path("f.txt").c_str(), flags));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("f.txt").c_str()));
}

TEST_F(FileTest, WriteThatFindsTheDiskFullReportsFailure) {
  // Under Wine, Z:\dev\full is the Unix device that fails every write with
  // "no space left"; Windows has nothing like it.
  File file;
  if (!file.Open("Z:\\dev\\full", File::modeReadWrite | File::shareDenyNone)) GTEST_SKIP() << "no full device here";
  EXPECT_FALSE(file.Write("entry\r\n", 7));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
}

}  // namespace
