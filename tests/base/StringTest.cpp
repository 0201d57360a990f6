/*
 * Checks that the string class keeps exact bytes and lengths through construction, formatting,
 * appending, copying and moving.
 */
#include "base/String.h"

#include <gtest/gtest.h>

#include <string>

using base::String;

TEST(StringTest, NewAndNullTextsAreEmpty) {
  String a;
  String b(static_cast<const char*>(nullptr));
  EXPECT_TRUE(a.empty());
  EXPECT_STREQ("", a.c_str());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a, b);
}

TEST(StringTest, KeepsBytesIncludingHighAndEmbeddedZero) {
  const char bytes[] = {'\xbc', '\xad', '\0', 'x'};
  // The length is passed explicitly, as a scan for a terminator would stop after two bytes.
  String s(bytes, sizeof bytes);
  ASSERT_EQ(4u, s.size());
  EXPECT_EQ(std::string(bytes, 4), std::string(s.c_str(), s.size()));
}

TEST(StringTest, FormatInsertsArgumentsOnce) {
  String s;
  // The percent signs in the argument must come out as they are; a second formatting pass would
  // interpret them.
  ASSERT_TRUE(s.Format("(%lu) %s", 1532ul, "100% %s %n"));
  EXPECT_STREQ("(1532) 100% %s %n", s.c_str());
}

TEST(StringTest, FormatsTextsLongerThanAnyFixedBuffer) {
  std::string big(70000, 'a');
  String s;
  ASSERT_TRUE(s.Format("[%s]", big.c_str()));
  EXPECT_EQ(big.size() + 2, s.size());
  EXPECT_EQ('[', s.c_str()[0]);
  EXPECT_EQ(']', s.c_str()[s.size() - 1]);
}

TEST(StringTest, AppendGrowsAndMayAppendItself) {
  String s("ab");
  // Each pass doubles the text while reading from the very string being grown, so ten passes turn
  // 2 bytes into 2 * 1024 = 2048.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.Append(s));
  EXPECT_EQ(2048u, s.size());
  std::string expected;
  for (int i = 0; i < 1024; ++i) expected += "ab";
  EXPECT_EQ(expected, std::string(s.c_str(), s.size()));
  EXPECT_TRUE(s.Append("\r\n"));
  EXPECT_EQ(2050u, s.size());
  EXPECT_STREQ("\r\n", s.c_str() + 2048);
}

TEST(StringTest, CopiesAndMovesAreIndependent) {
  String a("one");
  String b = a;
  ASSERT_TRUE(b.Append("two"));
  EXPECT_STREQ("one", a.c_str());
  EXPECT_STREQ("onetwo", b.c_str());
  String c = std::move(b);
  EXPECT_STREQ("onetwo", c.c_str());
  a = c;
  EXPECT_EQ(a, c);
  // Self-assignment must not lose the text before it is copied.
  a = a;
  EXPECT_STREQ("onetwo", a.c_str());
}
