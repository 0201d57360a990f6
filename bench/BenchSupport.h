#pragma once
// What the benchmarks share: a clock, the statistics of a run of samples, and
// the one line each figure is printed as, a row of the table that
// scripts/bench shows and docs/benchmarks.md keeps:
//   | benchmark | figure | baseline | ratio | target | verdict |

#include <windows.h>

#include <string>
#include <vector>

namespace bench {

// Nanoseconds since some fixed point, from the performance counter.
double NowNs();

// The median of the samples (which it sorts).
double Median(std::vector<double>& samples);

// A timing row: figure and baseline in nanoseconds, shown in microseconds;
// the ratio figure/baseline against the largest ratio allowed.
void PrintRatioRow(const std::string& name, double figureNs, const std::string& baselineName, double baselineNs,
                   double targetRatio);

// A ratio row that only informs: the same figures, no target and no verdict
// (what the design itself costs, against the plainest code that could do the
// job at all).
void PrintInfoRatioRow(const std::string& name, double figureNs, const std::string& baselineName, double baselineNs,
                       const std::string& note);

// A resource row: the value after the long run against the value after the
// warm-up, and the growth allowed.
void PrintGrowthRow(const std::string& name, double after, double warm, double allowedGrowth,
                    const std::string& unit);

// A row for a plain condition, such as a count that must come out exact.
void PrintCheckRow(const std::string& name, const std::string& figure, const std::string& expected, bool met);

// A row that only informs (no target).
void PrintNoteRow(const std::string& name, const std::string& text);

// Whether every row printed so far met its target.
bool AllTargetsMet();

}  // namespace bench
