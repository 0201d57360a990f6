// WriteLog against a plain WriteFile of the same 80-byte entry, in one process
// and one run: first on one thread, then on 16 threads at once. The plain
// file lies beside the log directory, on the same disk, and is opened the way
// the writer opens its files. Prints the time per entry, the entries per
// second and the ratios; the targets are WriteLog at most 1.5 times the plain
// write on one thread, and with 16 threads at least one thread's throughput.
//
//     log_bench.exe [entries per round]

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/LogWriter.h"
#include "log/WriteLog.h"

namespace {

const char RestartFormat[] = "* SUCCESS : %s 서비스가 정상적으로 재시작되었습니다.\r\n";
constexpr int Rounds = 5;

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds for `total` calls of body spread over `threads` threads that start
// together.
template <typename Body>
double Measure(int threads, int total, Body body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const int count = total / threads + (t < total % threads ? 1 : 0);
      ++ready;
      while (!go) Sleep(0);
      for (int i = 0; i < count; ++i) body();
    });
  }
  while (ready < threads) Sleep(0);
  const double start = Now();
  go = true;
  for (std::thread& thread : pool) thread.join();
  return Now() - start;
}

// The best of a few rounds of each, taken in turn, so that a busy moment of
// the machine does not fall on one side alone.
template <typename A, typename B>
void MeasureBoth(int threads, int total, A a, B b, double* bestA, double* bestB) {
  *bestA = *bestB = 1e30;
  for (int round = 0; round < Rounds; ++round) {
    *bestA = std::min(*bestA, Measure(threads, total, a));
    *bestB = std::min(*bestB, Measure(threads, total, b));
  }
}

std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length < MAX_PATH ? length : 0);
  return text.substr(0, text.find_last_of('\\') + 1);
}

ULONGLONG SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 50000;
  const std::string directory = ProgramDirectory();

  // The worked example's entry as the log holds it: 80 bytes.
  char example[128];
  char message[100];
  snprintf(message, sizeof message, RestartFormat, "VeskD");
  const int exampleSize = snprintf(example, sizeof example, "[14:07:00:45] (1532) %s\r\n", message);
  if (exampleSize != 80) {
    printf("the example entry has %d bytes, not 80\n", exampleSize);
    return 1;
  }

  const std::string plainPath = directory + "LogBench_plain.txt";
  HANDLE plain = CreateFileA(plainPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (plain == INVALID_HANDLE_VALUE) {
    printf("cannot create %s: %lu\n", plainPath.c_str(), GetLastError());
    return 1;
  }

  LogWriter& writer = TheLogWriter();
  if (!writer.Start("LogBench")) {
    printf("the log writer did not start: %lu\n", GetLastError());
    return 1;
  }
  for (int i = 0; i < 1000 && !writer.HasCurrentFile(); ++i) Sleep(10);
  if (!writer.HasCurrentFile()) {
    printf("no log file was opened in %s\n", writer.LogDirectoryPath().c_str());
    return 1;
  }

  auto writeLog = [] { WriteLog(RestartFormat, "VeskD"); };
  auto writePlain = [&] {
    DWORD written = 0;
    WriteFile(plain, example, 80, &written, nullptr);
  };
  // Warm both files and the code up before measuring.
  Measure(1, entries / 10, writeLog);
  Measure(1, entries / 10, writePlain);

  double logOne, plainOne, logMany, plainMany;
  MeasureBoth(1, entries, writeLog, writePlain, &logOne, &plainOne);
  MeasureBoth(16, entries, writeLog, writePlain, &logMany, &plainMany);
  writer.Stop();

  // Every entry must have reached the log file: with thread ids of three or
  // four digits, entries are 79 or 80 bytes.
  std::string logFile;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((std::string(writer.LogDirectoryPath()) + "\\*.txt").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    logFile = std::string(writer.LogDirectoryPath()) + "\\" + found.cFileName;
    FindClose(find);
  }
  const ULONGLONG logBytes = SizeOf(logFile);
  const double written = entries / 10 + 2.0 * Rounds * entries;

  auto perEntry = [&](double seconds) { return seconds * 1e6 / entries; };
  auto perSecond = [&](double seconds) { return entries / seconds; };
  printf("log_bench: %d entries a measurement, best of %d rounds\n", entries, Rounds);
  printf("1 thread:   WriteLog %.2f us/entry (%.0f/s), plain WriteFile %.2f us/entry (%.0f/s), ratio %.2f (target <= 1.5)\n",
         perEntry(logOne), perSecond(logOne), perEntry(plainOne), perSecond(plainOne), logOne / plainOne);
  printf("16 threads: WriteLog %.0f/s total, %.2f x one thread (target >= 1); plain WriteFile %.0f/s total, %.2f x one thread\n",
         perSecond(logMany), logOne / logMany, perSecond(plainMany), plainOne / plainMany);
  printf("log file: %llu bytes for %.0f entries (%.2f bytes an entry)\n", logBytes, written, logBytes / written);

  CloseHandle(plain);
  DeleteFileA(plainPath.c_str());
  DeleteFileA(logFile.c_str());
  RemoveDirectoryA(writer.LogDirectoryPath().c_str());
  return 0;
}
