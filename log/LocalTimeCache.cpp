/*
 * Answers from one atomic word while queries stay in the same UTC minute, and otherwise converts
 * that minute's two ends and packs the outcome into the word. Local loads the word once, so
 * minute, flag and fields come from one store. Seconds outside the packable range go straight to
 * ConvertSecond.
 */
#include "log/LocalTimeCache.h"

namespace {

constexpr uint64_t kCachedBit = uint64_t{1} << 32;

bool SameMinute(const LogTime& a, const LogTime& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute;
}

// Guards PackFields: a year of 4096 would spill into kCachedBit, and a negative field would set
// the high bits.
bool FitsFields(const LogTime& t) {
  return t.Year >= 0 && t.Year < 4096 && t.Month >= 0 && t.Month < 16 && t.Day >= 0 && t.Day < 32 && t.Hour >= 0 &&
         t.Hour < 32 && t.Minute >= 0 && t.Minute < 64;
}

uint64_t PackFields(const LogTime& t) {
  return static_cast<uint64_t>(t.Year) << 20 | static_cast<uint64_t>(t.Month) << 16 |
         static_cast<uint64_t>(t.Day) << 11 | static_cast<uint64_t>(t.Hour) << 6 | static_cast<uint64_t>(t.Minute);
}

LogTime UnpackFields(uint64_t word, int second) {
  return LogTime{static_cast<int>(word >> 20 & 0xFFF), static_cast<int>(word >> 16 & 0xF),
                 static_cast<int>(word >> 11 & 0x1F),  static_cast<int>(word >> 6 & 0x1F),
                 static_cast<int>(word & 0x3F),        second,
                 0};
}

}  // namespace

bool LocalTimeCache::Local(long long utcSeconds, LogTime* local) {
  // Division truncates toward zero, so without this test second -1 would count as minute 0.
  if (utcSeconds < 0 || utcSeconds / 60 >= kMinutesThatFit) return ConvertSecond(utcSeconds, local);
  const long long minute = utcSeconds / 60;
  const int second = static_cast<int>(utcSeconds % 60);
  const uint64_t remembered = Remembered.load(std::memory_order_relaxed);
  if (static_cast<long long>(remembered >> 33) == minute) {
    if (!(remembered & kCachedBit)) return ConvertSecond(utcSeconds, local);
    *local = UnpackFields(remembered, second);
    return true;
  }

  // A minute not seen last: convert its two ends, and the second asked for
  // unless the ends show that the minute may be cached.
  LogTime first, last;
  // Second 125 lies in minute 2, so seconds 120 and 179 are converted; 125 then takes their shared
  // fields with second 5.
  const bool cacheable = ConvertSecond(minute * 60, &first) && ConvertSecond(minute * 60 + 59, &last) &&
                         first.Second == 0 && last.Second == 59 && SameMinute(first, last) && FitsFields(first);
  Remembered.store(static_cast<uint64_t>(minute) << 33 | (cacheable ? kCachedBit | PackFields(first) : 0),
                   std::memory_order_relaxed);
  if (!cacheable) return ConvertSecond(utcSeconds, local);
  *local = UnpackFields(PackFields(first), second);
  return true;
}
