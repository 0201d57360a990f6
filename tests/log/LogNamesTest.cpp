/*
 * Checks the log's naming in both directions on plain strings, with no file made: the Append
 * functions build a path piece by piece in one string, and ParseLogFileName reads the hour back
 * out of a file name.
 */
#include "log/LogNames.h"

#include <gtest/gtest.h>

namespace {

// Both functions add to what the string already holds, so the caller puts the backslash between
// directory and file.
TEST(LogNamesTest, NamesAreTheDirectoryAndTheHoursFile) {
  base::String path("D:\\Service\\");
  ASSERT_TRUE(AppendLogDirectoryName(path, "Vesk_NurvoD"));
  ASSERT_TRUE(path.Append("\\"));
  ASSERT_TRUE(AppendLogFileName(path, "Vesk_NurvoD", 2024, 3, 15, 10));
  EXPECT_STREQ("D:\\Service\\Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2024031510.txt", path.c_str());
  base::String early;
  // Year 987 comes out as 0987: the date and hour always fill ten digits.
  ASSERT_TRUE(AppendLogFileName(early, "X", 987, 1, 2, 0));
  EXPECT_STREQ("X_Log_0987010200.txt", early.c_str());
}

TEST(LogNamesTest, ParsingTakesBackOnlyWhatTheWriterMakes) {
  LogFileHour hour{};
  ASSERT_TRUE(ParseLogFileName("Vesk_NurvoD_Log_2024031510.txt", "Vesk_NurvoD", &hour));
  EXPECT_EQ(2024, hour.Year);
  EXPECT_EQ(3, hour.Month);
  EXPECT_EQ(15, hour.Day);
  EXPECT_EQ(10, hour.Hour);
  // Each name breaks one rule, such as nine or eleven digits, month 00 or 13, day 00 or 32, hour
  // 24, or an extension in capitals.
  for (const char* name : {"Vesk_NurvoD_Log_2024031510.txt.old", "Vesk_NurvoD_Log_202403151.txt", "Vesk_NurvoD_Log_20240315100.txt",
                           "Vesk_NurvoD_Log_2024001510.txt", "Vesk_NurvoD_Log_2024131510.txt", "Vesk_NurvoD_Log_2024030010.txt",
                           "Vesk_NurvoD_Log_2024033210.txt", "Vesk_NurvoD_Log_2024031524.txt", "Vesk_NurvoD_Log_2024-31510.txt",
                           "Other_Log_2024031510.txt", "Vesk_NurvoD_Log_2024031510.TXT", "Vesk_NurvoDLog_2024031510.txt", ""}) {
    EXPECT_FALSE(ParseLogFileName(name, "Vesk_NurvoD", &hour)) << name;
  }
}

}  // namespace
