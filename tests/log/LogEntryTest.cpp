#include "log/LogEntry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

struct HeadCase {
  LogTime Time;
  unsigned long Thread;
  const char* Head;
};

class LogEntryHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(LogEntryHeadTest, WrittenHeadsParseBackToTheirFields) {
  const HeadCase& c = GetParam();
  char head[64];
  const size_t stamp = FormatEntryStamp(head, sizeof head, c.Time);
  ASSERT_NE(0u, stamp);
  const size_t tag = FormatEntryTag(head + stamp, sizeof head - stamp, c.Thread);
  ASSERT_NE(0u, tag);
  EXPECT_EQ(c.Head, std::string(head, stamp + tag));

  const std::string line = std::string(head, stamp + tag) + "message";
  LogEntryHead parsed{};
  ASSERT_TRUE(ParseEntryHead(line.data(), line.size(), &parsed)) << line;
  EXPECT_EQ(c.Time.Hour, parsed.Hour);
  EXPECT_EQ(c.Time.Minute, parsed.Minute);
  EXPECT_EQ(c.Time.Second, parsed.Second);
  EXPECT_EQ(c.Time.Milliseconds, parsed.Milliseconds);
  EXPECT_EQ(c.Thread, parsed.ThreadId);
  EXPECT_EQ(stamp + tag, parsed.MessageAt);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, LogEntryHeadTest,
    testing::Values(HeadCase{{2024, 3, 15, 14, 7, 0, 45}, 492, "[14:07:00:45] (492) "},
                    HeadCase{{2024, 3, 15, 0, 0, 0, 0}, 0, "[00:00:00:0] (0) "},
                    HeadCase{{2024, 12, 31, 23, 59, 59, 999}, 4294967295ul, "[23:59:59:999] (4294967295) "},
                    HeadCase{{2024, 3, 15, 9, 5, 3, 7}, 12, "[09:05:03:7] (12) "}));

TEST(LogEntryTest, AHeadThatDoesNotFitWritesNothing) {
  char small[8];
  EXPECT_EQ(0u, FormatEntryStamp(small, sizeof small, LogTime{2024, 3, 15, 14, 7, 0, 45}));
  EXPECT_EQ(0u, FormatEntryTag(small, 4, 492));
  EXPECT_EQ(6u, FormatEntryTag(small, 7, 492));  // "(492) " and its NUL
}

TEST(LogEntryTest, LinesThatNoWriterMadeHaveNoHead) {
  for (const char* line :
       {"", "[", "14:07:00:45] (492) x", "[4:07:00:45] (492) x", "[14:7:00:45] (492) x", "[14:07:0:45] (492) x",
        "[14:07:00:] (492) x", "[14:07:00:1000] (492) x", "[24:07:00:45] (492) x", "[14:60:00:45] (492) x",
        "[14:07:60:45] (492) x", "[14:07:00:45](492) x", "[14:07:00:45] 492) x", "[14:07:00:45] () x",
        "[14:07:00:45] (4294967296) x", "[14:07:00:45] (12345678901) x", "[14:07:00:45] (492)x",
        "[14:07:00:45] (492", "[14-07-00-45] (492) x", "[14:07:00:45] (-1) x"}) {
    LogEntryHead head{};
    EXPECT_FALSE(ParseEntryHead(line, strlen(line), &head)) << line;
  }
}

TEST(LogEntryTest, TheHeadIsReadWithinTheGivenLengthOnly) {
  const char line[] = "[14:07:00:45] (492) x";
  LogEntryHead head{};
  EXPECT_TRUE(ParseEntryHead(line, 20, &head));  // up to the space after the tag
  EXPECT_FALSE(ParseEntryHead(line, 19, &head));
}

struct CutCase {
  std::string Bytes;
  size_t Whole;
};

void PrintTo(const CutCase& c, std::ostream* out) {
  for (unsigned char byte : c.Bytes) *out << std::hex << static_cast<int>(byte) << ' ';
}

class Cp949WholeLengthTest : public testing::TestWithParam<CutCase> {};

TEST_P(Cp949WholeLengthTest, KeepsWholeCharactersByTheWritersRule) {
  EXPECT_EQ(GetParam().Whole, Cp949WholeLength(GetParam().Bytes.data(), GetParam().Bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Cp949WholeLengthTest,
    testing::Values(CutCase{"", 0}, CutCase{"A", 1}, CutCase{"AB", 2},
                    CutCase{"\xc7\xd1", 2},          // one character, U+D55C
                    CutCase{"A\xc7", 1},              // its lead byte alone is left out
                    CutCase{"\xc7\xd1\xb1\xdb", 4},  // two characters, U+D55C U+AE00
                    CutCase{"\xc7\xd1\xb1", 2},      // the second's lead byte alone
                    CutCase{"\x81", 0}, CutCase{"\xfe", 0},  // the lead bytes' bounds
                    CutCase{"\x80", 1}, CutCase{"\xff", 1},  // no lead bytes: one byte each
                    CutCase{"A\xff", 2}, CutCase{"\xb0" "A", 2}));  // a lead byte takes what follows

}  // namespace
