#pragma once
// The local time of a second of the system clock, as the runtime's localtime
// gives it, converted twice a minute (at the minute's two ends) instead of
// once an entry.
//
// A conversion is remembered for the minute (of UTC) that it fell in, and
// only when the minute's first and last seconds both convert to one local
// minute, second 0 and second 59: the offset to local time then holds for
// the whole minute, and every second of it is that local minute with its own
// second. A minute in which the offset changes (a turn of daylight-saving
// time at any second of it) or in which local seconds do not start with the
// minute (an offset in odd seconds) is remembered as one that is not cached,
// and each of its seconds is converted on its own. Any other minute, earlier
// ones included (a clock set back), converts afresh. So the result is always
// the conversion's own result for that very second; the one assumption is
// that the offset does not change and change back within one minute, which
// no time zone does.
//
// Any thread may call Local at any time, also during static initialisation
// (the object is constant-initialised); the remembered minute is one atomic
// word, so threads never see half of another thread's conversion.

#include <atomic>
#include <cstdint>

#include "log/LogWriter.h"

class LocalTimeCache {
 public:
  // The conversion of one second since 1970 (UTC) to local time, milliseconds
  // aside; false when there is none (the runtime's localtime gave null).
  using Convert = bool (*)(long long utcSeconds, LogTime* local);

  constexpr explicit LocalTimeCache(Convert convert) : ConvertSecond(convert), Remembered(kNothing) {}

  LocalTimeCache(const LocalTimeCache&) = delete;
  LocalTimeCache& operator=(const LocalTimeCache&) = delete;

  // The local time of that second, Milliseconds 0; false, with *local
  // unchanged, where the conversion has none.
  bool Local(long long utcSeconds, LogTime* local);

 private:
  // Bits 63-33: the minute since 1970; bit 32: whether it is cached; bits
  // 31-0: year (12 bits), month (4), day (5), hour (5) and minute (6) of its
  // second 0. A minute that does not fit is never remembered.
  static constexpr uint64_t kNothing = ~uint64_t{0};
  static constexpr long long kMinutesThatFit = (1LL << 31) - 1;  // kNothing's minute excluded

  const Convert ConvertSecond;
  std::atomic<uint64_t> Remembered;
};
