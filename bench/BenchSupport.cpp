/*
 * Turns performance-counter ticks into nanoseconds, reduces samples to a median and prints each
 * result as one table row, flushed at once so that finished rows survive a later crash. Rows with
 * a verdict also fold it into one shared flag, which a single miss turns false for good, so
 * AllTargetsMet is to be asked after the last row. The flag is a plain bool without a lock.
 */
#include "bench/BenchSupport.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {
bool gAllMet = true;
}

double NowNs() {
  // The counter's frequency is fixed while the system runs, so one query serves every call; at 10
  // MHz a tick is 100 ns.
  static const double nsPerTick = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e9 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * nsPerTick;
}

double Median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t mid = samples.size() / 2;
  // Samples 4, 1, 3, 2 sort to 1, 2, 3, 4; mid is 2, giving (2 + 3) / 2 = 2.5.
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

void PrintRatioRow(const std::string& name, double figureNs, const std::string& baselineName, double baselineNs,
                   double targetRatio) {
  const double ratio = baselineNs > 0 ? figureNs / baselineNs : 0;
  // Without a positive baseline the ratio prints as 0.00x, yet the row counts as missed.
  const bool met = baselineNs > 0 && ratio <= targetRatio;
  gAllMet = gAllMet && met;
  std::printf("| %s | %.1f us | %s %.1f us | %.2fx | <= %.1fx | %s |\n", name.c_str(), figureNs / 1000,
              baselineName.c_str(), baselineNs / 1000, ratio, targetRatio, met ? "met" : "MISSED");
  std::fflush(stdout);
}

void PrintInfoRatioRow(const std::string& name, double figureNs, const std::string& baselineName, double baselineNs,
                       const std::string& note) {
  const double ratio = baselineNs > 0 ? figureNs / baselineNs : 0;
  std::printf("| %s | %.1f us | %s %.1f us | %.2fx | %s | |\n", name.c_str(), figureNs / 1000, baselineName.c_str(),
              baselineNs / 1000, ratio, note.c_str());
  std::fflush(stdout);
}

void PrintGrowthRow(const std::string& name, double after, double warm, double allowedGrowth,
                    const std::string& unit) {
  const double growth = after - warm;
  // Growth is signed: going from 120 to 115 gives -5, which meets an allowance of 0.
  const bool met = growth <= allowedGrowth;
  gAllMet = gAllMet && met;
  std::printf("| %s | %.1f %s | after warm-up %.1f %s | %+.1f %s | <= %+.1f %s | %s |\n", name.c_str(), after,
              unit.c_str(), warm, unit.c_str(), growth, unit.c_str(), allowedGrowth, unit.c_str(),
              met ? "met" : "MISSED");
  std::fflush(stdout);
}

void PrintCheckRow(const std::string& name, const std::string& figure, const std::string& expected, bool met) {
  gAllMet = gAllMet && met;
  std::printf("| %s | %s | | | %s | %s |\n", name.c_str(), figure.c_str(), expected.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
}

void PrintNoteRow(const std::string& name, const std::string& text) {
  std::printf("| %s | %s | | | | |\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

bool AllTargetsMet() { return gAllMet; }

}  // namespace bench
