// The stamps and hour files that the writer puts on disk while the local
// clock turns: hour changes, the start and the end of daylight-saving time,
// and a clock set back. The zone is a conversion of the test's own (a table
// of offsets by UTC second), so that every kind of turn can be shown.

#include "log/LogWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/log/LogTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace logtest;
using testsupport::ReadFileBytes;

namespace {

// From this UTC second on (until the next row), local time is UTC + offset.
struct OffsetFrom {
  long long UtcSecond;
  int OffsetSeconds;
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long DaysFromCivil(int year, int month, int day) {
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yearOfEra = year - era * 400;
  const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

LogTime CivilFromSeconds(long long seconds) {
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2));
  return LogTime{year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                 static_cast<int>(rest % 60), 0};
}

long long Utc(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

bool ConvertInZone(const std::vector<OffsetFrom>& zone, long long utcSeconds, LogTime* local) {
  int offset = 0;
  for (const OffsetFrom& row : zone) {
    if (utcSeconds >= row.UtcSecond) offset = row.OffsetSeconds;
  }
  *local = CivilFromSeconds(utcSeconds + offset);
  return true;
}

std::string Text(const LogTime& t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return text;
}

// US Pacific 2024: -8 h until 10 March 10:00 UTC, -7 h until 3 November
// 09:00 UTC, then -8 h again (local 01:00 to 02:00 happens twice).
const long long kSpringForward = Utc(2024, 3, 10, 10, 0, 0);
const long long kFallBack = Utc(2024, 11, 3, 9, 0, 0);
const std::vector<OffsetFrom> kPacific = {{0, -8 * 3600}, {kSpringForward, -7 * 3600}, {kFallBack, -8 * 3600}};

// A writer in a fresh directory whose clock is utcNow in the Pacific zone,
// 5 ms into the second; each entry's expected bytes are kept by the local
// hour of its file.
class LogWriterClockTest : public testing::Test {
 protected:
  FakeLog fake;  // first, so that it outlives the writers
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fake.SetModulePath(temp.path() + "Halmo_01.exe");
  }
  static void ReadZoneTime(void* context, LogTime* now) {
    const auto& test = FakeLog::SeamOf<const LogWriterClockTest>(context);
    if (!ConvertInZone(test.zone, test.utcNow, now)) *now = At(1970, 1, 1, 0, 0, 0, 0);
    now->Milliseconds = 5;
  }
  void StartAt(long long utc) {
    LogWriter::Hooks hooks = fake.Hooks();
    hooks.ReadLocalTime = &ReadZoneTime;
    fake.Seam = this;
    utcNow = utc;
    writer.reset(new LogWriter(hooks));
    ASSERT_TRUE(StartAndWaitForFirstOpening(*writer));
  }
  // An entry at that second, expected in the file of the given local hour.
  void LogAt(long long utc, const std::string& fileHour) {
    utcNow = utc;
    LogTime local{};
    ASSERT_TRUE(ConvertInZone(zone, utc, &local));
    local.Milliseconds = 5;
    fake.Log(*writer, 7, "%s\r\n", Text(local).c_str());
    expected[fileHour] += Stamp(local) + "(7) " + Text(local) + "\r\n\r\n";
  }
  // The next turn of the rotation thread, at that second.
  void TurnTo(long long utc) {
    utcNow = utc;
    writer->OpenLogFile();
  }
  void ExpectFiles() {
    writer->Stop();
    const std::string directory = temp.path() + "Log_Vesk_NurvoDServer\\";
    std::vector<std::string> names;
    for (const auto& file : expected) {
      const std::string name = "Vesk_NurvoD_Log_" + file.first + ".txt";
      names.push_back(name);
      EXPECT_EQ(file.second, ReadFileBytes(directory + name)) << name;
    }
    EXPECT_EQ(names, FilesIn(directory));
  }

  const std::vector<OffsetFrom>& zone = kPacific;
  std::atomic<long long> utcNow{0};  // read on the writer's threads
  testsupport::TempDirectory temp;
  std::unique_ptr<LogWriter> writer;
  std::map<std::string, std::string> expected;  // by YYYYMMDDHH
};

TEST_F(LogWriterClockTest, EndOfDaylightSavingTimeAndAClockSetBackAppendToTheHoursFile) {
  // Local 00:59:58 daylight time; 09:00 UTC is 01:00 standard time again.
  StartAt(kFallBack - 3600 - 2);
  LogAt(kFallBack - 3600 - 2, "2024110300");
  LogAt(kFallBack - 3600 - 1, "2024110300");
  TurnTo(kFallBack - 3600);  // 01:00 daylight time
  for (long long s : {kFallBack - 3600, kFallBack - 1800 + 31, kFallBack - 1}) LogAt(s, "2024110301");
  TurnTo(kFallBack);  // 01:00 standard time: the same local hour, the same file
  for (long long s : {kFallBack, kFallBack + 59, kFallBack + 60, kFallBack + 1799}) LogAt(s, "2024110301");
  // The clock set back by an hour and a half: 00:30 daylight time.
  TurnTo(kFallBack - 5400);
  for (long long s : {kFallBack - 5400, kFallBack - 5399}) LogAt(s, "2024110300");
  ExpectFiles();
}

TEST_F(LogWriterClockTest, StartOfDaylightSavingTimeSkipsTheMissingHour) {
  // Local 01:59:59 standard time; the next second is 03:00 daylight time.
  StartAt(kSpringForward - 3600);
  LogAt(kSpringForward - 3600, "2024031001");
  LogAt(kSpringForward - 1, "2024031001");
  LogAt(kSpringForward, "2024031001");  // 03:00 local, still in the file opened at 01:00
  TurnTo(kSpringForward + 1);
  LogAt(kSpringForward + 1, "2024031003");
  LogAt(kSpringForward + 3599, "2024031003");
  // Past midnight: the next day's file.
  TurnTo(kSpringForward + 3600 * 21);
  LogAt(kSpringForward + 3600 * 21 + 59, "2024031100");
  ExpectFiles();
}

}  // namespace
