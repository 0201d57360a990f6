/*
 * Runs base::File against real files in a temporary directory and compares return values,
 * last-error codes and the bytes on disk. FileTest supplies the directory and the paths.
 * AppendTest builds on it with a second, independent handle to the same file, so that a test can
 * lengthen or cut the file between two appends. Most error codes come from GetLastError, which
 * holds only the latest call's result, so those checks must stay close behind the call they judge.
 */
#include "base/File.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/log/LogTestSupport.h"
#include "tests/support/TestSupport.h"

using base::File;
using logtest::OpenOther;
using logtest::PutFile;
using logtest::WriteAt;
using testsupport::ReadFileBytes;

namespace {

class FileTest : public testing::Test {
 protected:
  // The name is joined on as it stands, so temp.path() has to end in a separator.
  std::string Path(const char* name) const { return temp.path() + name; }
  testsupport::TempDirectory temp;
};

TEST_F(FileTest, OpenWithoutCreateNeedsAnExistingFile) {
  File file;
  EXPECT_FALSE(file.Open(Path("missing.txt").c_str(), File::modeReadWrite | File::shareDenyNone));
  // Checked before IsOpen and Write run, since a later call may replace the thread's last error.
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
    // Put back for each case: the first one leaves the file empty, and the second expects to find
    // "old".
    PutFile(Path("f.txt"), "old");
    File file;
    ASSERT_TRUE(file.Open(Path("f.txt").c_str(), c.flags));
    // Windows reports ERROR_ALREADY_EXISTS even when creating over an existing file succeeds; a
    // successful Open must not let that show through.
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
  // A value the seek cannot yield for a file of three bytes, so reading 3 afterwards proves that
  // Seek stored it.
  ULONGLONG position = 99;
  ASSERT_TRUE(file.Seek(0, File::end, &position));
  EXPECT_EQ(3u, position);
  // The zero byte inside shows that the length counts and not a terminator: 3 bytes plus 4 make 7.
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
      {File::modeWrite | File::modeAppend | File::shareDenyNone, true},  // as the log holds its file
      {File::modeWrite | File::modeAppend, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    File file;
    ASSERT_TRUE(file.Open(Path("f.txt").c_str(), c.flags));
    // Asks for reading and writing and itself shares both, so only the sharing chosen by File can
    // turn it away.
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
                            File::modeNoTruncate | File::modeReadWrite,
                            // appending is a kind of writing only, and never empties a file
                            File::modeAppend, File::modeAppend | File::modeReadWrite,
                            File::modeCreate | File::modeAppend | File::modeWrite};
  for (unsigned flags : cases) {
    SCOPED_TRACE(flags);
    File file;
    EXPECT_FALSE(file.Open(Path("f.txt").c_str(), flags));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  // Several of the cases carry modeCreate, so a missing file shows that the refusal comes before
  // anything is created.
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

// SetEndOfFile cuts at the handle's current position, so the position is moved first; it stays
// there afterwards.
bool CutAt(HANDLE file, LONGLONG size) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

constexpr unsigned kAppending = File::modeWrite | File::modeAppend | File::shareDenyNone;

// f.txt, held by us for appending and by another holder for writing.
class AppendTest : public FileTest {
 protected:
  // The file is put in place first because kAppending lacks modeCreate and would not open a
  // missing one.
  void Hold(const std::string& bytes) {
    PutFile(Path("f.txt"), bytes);
    ASSERT_TRUE(file.Open(Path("f.txt").c_str(), kAppending));
    other = OpenOther(Path("f.txt"));
    ASSERT_TRUE(other.valid());
  }
  // Both members are destroyed before temp, which belongs to the base class.
  File file;
  base::FileHandle other;
};

TEST_F(AppendTest, AppendGoesToTheCurrentEndWhateverMovedIt) {
  Hold("ab");

  // Our own position does not count ...
  ASSERT_TRUE(file.Seek(0, File::begin));
  ASSERT_TRUE(file.Append("cd", 2));
  EXPECT_EQ("abcd", ReadFileBytes(Path("f.txt")));
  // ... nor does what another holder wrote after our last run ...
  ASSERT_TRUE(WriteAt(other.get(), 4, "XYZ"));
  // "XYZ" written at 4 made the file 7 bytes long, so "ef" belongs at 7, not at 4 where our last
  // run ended.
  ASSERT_TRUE(file.Append("ef", 2));
  EXPECT_EQ("abcdXYZef", ReadFileBytes(Path("f.txt")));
  // ... nor a cut below it: no run of zeros where the cut-off bytes were.
  ASSERT_TRUE(CutAt(other.get(), 3));
  // Our last run ended at 9 and the file is now 3 bytes long, so "gh" must land at 3.
  ASSERT_TRUE(file.Append("gh", 2));
  EXPECT_EQ("abcgh", ReadFileBytes(Path("f.txt")));
  ASSERT_TRUE(CutAt(other.get(), 0));
  ASSERT_TRUE(file.Append("ij", 2));
  EXPECT_EQ("ij", ReadFileBytes(Path("f.txt")));
  // The handle can never write anywhere but at the end.
  ASSERT_TRUE(file.Seek(0, File::begin));
  // Plain Write after a seek to the start: overwriting would give "kj", appending gives "ijk".
  ASSERT_TRUE(file.Write("k", 1));
  EXPECT_EQ("ijk", ReadFileBytes(Path("f.txt")));

  // Created when missing; a file that is there keeps its bytes.
  File created;
  for (const char* bytes : {"n", "o"}) {
    // The second round opens the same File with no Close in between; modeNoTruncate keeps the "n"
    // that "o" is then added to.
    ASSERT_TRUE(created.Open(Path("new.txt").c_str(), File::modeCreate | File::modeNoTruncate | kAppending));
    ASSERT_TRUE(created.Append(bytes, 1));
  }
  EXPECT_EQ("no", ReadFileBytes(Path("new.txt")));
}

}  // namespace
