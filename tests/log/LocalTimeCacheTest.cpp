// The conversion remembered per minute gives, for every second, exactly what
// the conversion itself gives: across hour changes, turns of daylight-saving
// time (at a minute boundary and in the middle of a minute), offsets in half
// hours and in odd seconds, and a clock set back. The zones are conversions of
// the test's own (a table of offsets by UTC second), so that every kind of
// turn can be shown; the runtime's own conversion is checked too, and the
// writer is shown putting the exact stamps and hour files on disk.

#include "log/LocalTimeCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/LogWriter.h"
#include "log/WriteLog.h"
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

// The zone that the test conversion follows, and how often it was asked.
const std::vector<OffsetFrom>* gZone = nullptr;
std::atomic<long> gConversions{0};

bool ConvertInZone(long long utcSeconds, LogTime* local) {
  ++gConversions;
  int offset = 0;
  for (const OffsetFrom& row : *gZone) {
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

bool Same(const LogTime& a, const LogTime& b) { return Text(a) == Text(b) && a.Milliseconds == b.Milliseconds; }

// Every second of the readings, converted through the cache and directly.
// Returns the first second that differs, as text, or "" when none does.
std::string FirstDifference(LocalTimeCache& cache, const std::vector<long long>& readings) {
  for (long long second : readings) {
    LogTime cached{}, direct{};
    if (!cache.Local(second, &cached) || !ConvertInZone(second, &direct)) return "no conversion at " + Text(direct);
    if (!Same(cached, direct)) return "UTC " + Text(CivilFromSeconds(second)) + ": " + Text(cached) + " instead of " +
                                      Text(direct);
  }
  return "";
}

std::vector<long long> EverySecond(long long from, long long to) {
  std::vector<long long> seconds;
  for (long long s = from; s < to; ++s) seconds.push_back(s);
  return seconds;
}

// US Pacific 2024: -8 h until 10 March 10:00 UTC, -7 h until 3 November
// 09:00 UTC, then -8 h again (local 01:00 to 02:00 happens twice).
const long long kSpringForward = Utc(2024, 3, 10, 10, 0, 0);
const long long kFallBack = Utc(2024, 11, 3, 9, 0, 0);
const std::vector<OffsetFrom> kPacific = {{0, -8 * 3600}, {kSpringForward, -7 * 3600}, {kFallBack, -8 * 3600}};

struct ZoneCase {
  const char* Name;
  std::vector<OffsetFrom> Zone;
  long long Around;  // the readings run two hours either side of it
};

TEST(LocalTimeCacheTest, EverySecondConvertsAsTheConversionItselfDoes) {
  const long long turnAt = Utc(2024, 3, 31, 1, 0, 0);
  const ZoneCase cases[] = {
      {"fixed offset, across hour and day changes", {{0, 9 * 3600}}, Utc(2024, 3, 15, 15, 0, 0)},
      {"daylight-saving time begins", kPacific, kSpringForward},
      {"daylight-saving time ends: a local hour twice", kPacific, kFallBack},
      {"a turn in the middle of a minute", {{0, 3600}, {turnAt + 29, 7200}}, turnAt},
      {"a turn of half an hour", {{0, 10 * 3600 + 1800}, {turnAt, 11 * 3600}}, turnAt},
      {"an offset in odd seconds, which no minute shares", {{0, 19 * 60 + 32}}, turnAt},
      {"a turn to an offset in odd seconds and back", {{0, 0}, {turnAt - 7, 1234}, {turnAt + 3600, 0}}, turnAt},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.Name);
    gZone = &c.Zone;
    LocalTimeCache cache(&ConvertInZone);
    EXPECT_EQ("", FirstDifference(cache, EverySecond(c.Around - 7200, c.Around + 7200)));
  }
}

TEST(LocalTimeCacheTest, ClockSetBackConvertsTheEarlierSecondsAfresh) {
  gZone = &kPacific;
  LocalTimeCache cache(&ConvertInZone);
  std::vector<long long> readings;
  // Back by 90 s within an hour, then by an hour and a half across the end of
  // daylight-saving time (into the first pass of the local hour that repeats),
  // then forward again past the turn; the first cached minute asked again
  // after others in between.
  auto run = [&](long long from, long long count) {
    for (long long s = from; s < from + count; ++s) readings.push_back(s);
  };
  run(kFallBack + 1800, 300);
  run(kFallBack + 1800 + 210, 200);
  run(kFallBack - 3600 + 1800, 7200);
  run(kFallBack + 1800, 5);
  run(kSpringForward - 1, 3);
  run(kFallBack + 1800, 5);
  EXPECT_EQ("", FirstDifference(cache, readings));
}

TEST(LocalTimeCacheTest, AMinuteWhoseOffsetHoldsCostsTwoConversions) {
  const std::vector<OffsetFrom> zone = {{0, 3600}, {Utc(2024, 6, 1, 12, 0, 30), 7200}};
  gZone = &zone;
  LocalTimeCache cache(&ConvertInZone);
  const long long from = Utc(2024, 6, 1, 11, 50, 0);
  LogTime local{};
  gConversions = 0;
  for (long long s = from; s < from + 600; ++s) ASSERT_TRUE(cache.Local(s, &local));
  EXPECT_EQ(10 * 2, gConversions.load()) << "ten minutes, each converted at its two ends";

  // The minute of the turn is converted second by second: 60 readings, plus
  // its two ends once.
  gConversions = 0;
  for (long long s = from + 600; s < from + 660; ++s) ASSERT_TRUE(cache.Local(s, &local));
  EXPECT_EQ(60 + 2, gConversions.load());
}

TEST(LocalTimeCacheTest, SecondsOutsideWhatIsRememberedAndFailedConversionsPassThrough) {
  gZone = &kPacific;
  LocalTimeCache cache(&ConvertInZone);
  EXPECT_EQ("", FirstDifference(cache, {-1, -61, -86400 * 365, 0, 59, 60, (1LL << 31) * 60 + 5, 0}));

  LocalTimeCache none([](long long, LogTime*) { return false; });
  LogTime local = At(2024, 1, 2, 3, 4, 5, 6);
  EXPECT_FALSE(none.Local(Utc(2024, 1, 1, 0, 0, 0), &local));
  EXPECT_FALSE(none.Local(Utc(2024, 1, 1, 0, 0, 1), &local));
  EXPECT_TRUE(Same(At(2024, 1, 2, 3, 4, 5, 6), local)) << "left as it was";
}

// Threads that read different minutes at once keep taking the remembered
// minute from each other; each must still see only whole conversions.
TEST(LocalTimeCacheTest, ThreadsReadingDifferentMinutesAtOnceGetExactResults) {
  gZone = &kPacific;
  LocalTimeCache cache(&ConvertInZone);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const long long base = kFallBack - 1800 + t * 977;
      for (int i = 0; i < 20000; ++i) {
        const long long second = base + (i % 2 ? i % 4000 : -(i % 3000));
        LogTime cached{}, direct{};
        if (!cache.Local(second, &cached) || !ConvertInZone(second, &direct) || !Same(cached, direct)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// The runtime's own localtime, which the writer's clock uses: the zone of
// this machine, whatever it is, over a year of seconds in steps that meet
// every second of the minute.
TEST(LocalTimeCacheTest, TheRuntimesConversionIsMetExactly) {
  auto runtime = [](long long utcSeconds, LogTime* local) {
    const time_t seconds = static_cast<time_t>(utcSeconds);
    const struct tm* converted = localtime(&seconds);
    if (!converted) return false;
    *local = LogTime{converted->tm_year + 1900, converted->tm_mon + 1, converted->tm_mday, converted->tm_hour,
                     converted->tm_min, converted->tm_sec, 0};
    return true;
  };
  LocalTimeCache cache(runtime);
  int wrong = 0;
  for (long long s = Utc(2024, 1, 1, 0, 0, 0); s < Utc(2025, 1, 1, 0, 0, 0); s += 3607) {
    for (long long second = s; second < s + 3; ++second) {
      LogTime cached{}, direct{};
      const bool converted = runtime(second, &direct);
      if (cache.Local(second, &cached) != converted || (converted && !Same(cached, direct))) ++wrong;
    }
  }
  EXPECT_EQ(0, wrong);
}

// The writer with a clock that converts the test's UTC seconds through the
// cache in the Pacific zone: stamps and hour files on disk across the end of
// daylight-saving time, and after the clock is set back.
long long gUtcNow = 0;
LocalTimeCache gPacificCache(&ConvertInZone);

void ReadPacificTime(LogTime* now) {
  if (!gPacificCache.Local(gUtcNow, now)) *now = At(1970, 1, 1, 0, 0, 0, 0);
  now->Milliseconds = 5;
}

TEST(LocalTimeCacheTest, WriterPutsTheExactStampsAndHourFilesOnDiskAcrossTurnsAndSetBacks) {
  gZone = &kPacific;
  testsupport::TempDirectory temp;
  ASSERT_FALSE(temp.path().empty());
  SetModulePath(temp.path() + "Halmo_01.exe");
  LogWriter::Hooks hooks = FakeHooks();
  hooks.ReadTime = &ReadPacificTime;
  // Local 00:59:58 daylight time; 09:00 UTC is 01:00 standard time again.
  gUtcNow = kFallBack - 3600 - 2;
  LogWriter writer(hooks);
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));

  std::string expected[2];  // the files of local hours 00 and 01
  auto logAt = [&](long long utc, int file) {
    gUtcNow = utc;
    LogTime local{};
    ASSERT_TRUE(ConvertInZone(utc, &local));
    local.Milliseconds = 5;
    Log(writer, 7, "%s\r\n", Text(local).c_str());
    expected[file] += Stamp(local) + "(7) " + Text(local) + "\r\n\r\n";
  };
  auto turnTo = [&](long long utc) {
    gUtcNow = utc;
    writer.OpenLogFile();
  };
  logAt(kFallBack - 3600 - 2, 0);
  logAt(kFallBack - 3600 - 1, 0);
  turnTo(kFallBack - 3600);  // 01:00 daylight time
  for (long long s : {kFallBack - 3600, kFallBack - 1800 + 31, kFallBack - 1}) logAt(s, 1);
  turnTo(kFallBack);  // 01:00 standard time: the same local hour, the same file
  for (long long s : {kFallBack, kFallBack + 59, kFallBack + 60, kFallBack + 1799}) logAt(s, 1);
  // The clock set back by an hour and a half: 00:30 daylight time.
  turnTo(kFallBack - 5400);
  for (long long s : {kFallBack - 5400, kFallBack - 5399}) logAt(s, 0);
  writer.Stop();

  const std::string directory = temp.path() + "Log_Vesk_NurvoDServer\\";
  EXPECT_EQ(expected[0], ReadFileBytes(directory + "Vesk_NurvoD_Log_2024110300.txt"));
  EXPECT_EQ(expected[1], ReadFileBytes(directory + "Vesk_NurvoD_Log_2024110301.txt"));
  EXPECT_EQ(2u, FilesIn(directory).size());
}

}  // namespace
