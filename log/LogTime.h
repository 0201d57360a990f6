#pragma once
// One reading of the local clock, as the log's stamps and file names use it,
// and the one way the product reads it (the log writer's clock and the
// schedule's): _ftime64, so that the seconds and their milliseconds come from
// one look, turned into local time by the runtime's _localtime64_s.

// A reading of the local clock.
struct LogTime {
  int Year;          // four digits
  int Month;         // 1 to 12
  int Day;           // 1 to 31
  int Hour;          // 0 to 23
  int Minute;
  int Second;        // 0 to 59 (60 in a leap second, should the runtime give one)
  unsigned short Milliseconds;  // 0 to 999
};

// The local time now. A clock beyond the runtime's range reads as midnight
// of 1970-01-01 (with the milliseconds of the reading), never as garbage.
void ReadLocalTime(LogTime* now);
