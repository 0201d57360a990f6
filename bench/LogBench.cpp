// WriteLog against the plain WriteFile it ends in: the cost of formatting,
// stamping, tagging and the writer's lock on top of the one write per entry
// that any log must make. One thread, and sixteen at once (the most a sweep's
// four restarts and the schedule could ever be, with room to spare).
//
// The log call is the real one, into the process-wide writer started as the
// watchdog starts it, so its file lies beside this program. The baseline
// writes the same entry bytes, ready-made, to a file of its own in the same
// directory, opened as the writer opens its files; with sixteen threads it
// holds a lock around each write, as any writer must that keeps entries whole
// at the file position.

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/timeb.h>

#include <ctime>

#include "bench/BenchSupport.h"
#include "log/LogWriter.h"
#include "log/WriteLog.h"

namespace {

// The longest entry the watchdog writes in its normal course.
const char kRestartMessage[] = "* SUCCESS : %s 서비스가 정상적으로 재시작되었습니다.\r\n";
const char kServiceName[] = "VozurirErodevIzudeva40";

constexpr int kRepetitions = 7;
constexpr int kSingleThreadEntries = 40000;
constexpr int kThreads = 16;
constexpr int kEntriesPerThread = 4000;

struct PlainFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  CRITICAL_SECTION lock;
  std::string entry;
};

// Runs body(thread index) on the given number of threads, all released at
// once, and returns the nanoseconds from the release until the last ended.
template <typename Body>
double RunOnThreads(int threads, Body body) {
  if (threads == 1) {
    const double start = bench::NowNs();
    body(0);
    return bench::NowNs() - start;
  }
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      WaitForSingleObject(go, INFINITE);
      body(t);
    });
  }
  Sleep(50);  // all waiting at the gate
  const double start = bench::NowNs();
  SetEvent(go);
  for (std::thread& w : workers) w.join();
  const double elapsed = bench::NowNs() - start;
  CloseHandle(go);
  return elapsed;
}

void WriteLogEntries(int count) {
  for (int i = 0; i < count; ++i) WriteLog(kRestartMessage, kServiceName);
}

// The same entries through a writer of our own whose clock is GetLocalTime
// rather than the runtime's _ftime and localtime: what the writer costs
// apart from its clock reading.
void ReadLocalTimeBySystem(LogTime* now) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  *now = LogTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                 local.wMilliseconds};
}

void LogTo(LogWriter& writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogTo(writer, GetCurrentThreadId(), format, args);
  va_end(args);
}

void WritePlainEntries(PlainFile& file, int count, bool locked) {
  DWORD written = 0;
  for (int i = 0; i < count; ++i) {
    if (locked) EnterCriticalSection(&file.lock);
    WriteFile(file.handle, file.entry.data(), static_cast<DWORD>(file.entry.size()), &written, nullptr);
    if (locked) LeaveCriticalSection(&file.lock);
  }
}

// Nanoseconds per entry, median over the repetitions, the two sides taking
// turns so that both meet the same state of the machine.
void Compare(const char* name, PlainFile& plain, int threads, int perThread) {
  std::vector<double> logged, written;
  const double entries = static_cast<double>(threads) * perThread;
  for (int r = 0; r < kRepetitions; ++r) {
    logged.push_back(RunOnThreads(threads, [&](int) { WriteLogEntries(perThread); }) / entries);
    written.push_back(RunOnThreads(threads, [&](int) { WritePlainEntries(plain, perThread, threads > 1); }) /
                      entries);
  }
  bench::PrintRatioRow(name, bench::Median(logged), "WriteFile", bench::Median(written), 1.5);
}

}  // namespace

int main() {
  LogWriter& writer = TheLogWriter();
  if (!writer.Start("Vesk_NurvoD")) {
    std::printf("log bench: the log writer did not start (error %lu)\n", GetLastError());
    return 2;
  }
  for (int i = 0; i < 1000 && !writer.HasCurrentFile(); ++i) Sleep(10);
  if (!writer.HasCurrentFile()) {
    std::printf("log bench: no log file beside the program\n");
    return 2;
  }

  PlainFile plain;
  InitializeCriticalSection(&plain.lock);
  const std::string directory = writer.LogDirectoryPath().c_str();
  const std::string plainPath = directory + "\\plain_write_baseline.txt";
  plain.handle = CreateFileA(plainPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (plain.handle == INVALID_HANDLE_VALUE) {
    std::printf("log bench: cannot create %s\n", plainPath.c_str());
    return 2;
  }
  // The bytes the writer puts down for the same call.
  char message[256];
  snprintf(message, sizeof message, kRestartMessage, kServiceName);
  plain.entry = "[10:15:42:300] (" + std::to_string(GetCurrentThreadId()) + ") " + message + "\r\n";

  Compare("WriteLog, 1 thread", plain, 1, kSingleThreadEntries);
  Compare("WriteLog, 16 threads", plain, kThreads, kEntriesPerThread);

  // Where the time goes: the clock reading the writer makes for each entry.
  std::vector<double> readings;
  for (int r = 0; r < kRepetitions; ++r) {
    const double start = bench::NowNs();
    for (int i = 0; i < kSingleThreadEntries; ++i) {
      struct _timeb stamp;
      _ftime(&stamp);
      const time_t seconds = stamp.time;
      localtime(&seconds);
    }
    readings.push_back((bench::NowNs() - start) / kSingleThreadEntries);
  }
  char text[96];
  snprintf(text, sizeof text, "%.1f us per reading", bench::Median(readings) / 1000);
  bench::PrintNoteRow("(diagnosis) the writer's clock, _ftime + localtime", text);
  {
    LogWriter::Hooks hooks = LogWriter::RealHooks();
    hooks.ReadTime = &ReadLocalTimeBySystem;
    LogWriter systemClock(hooks);
    // Its own directory would be the same as the process-wide writer's; the
    // files it makes are removed with the others below.
    if (systemClock.Start("Vesk_NurvoD")) {
      for (int i = 0; i < 1000 && !systemClock.HasCurrentFile(); ++i) Sleep(10);
      std::vector<double> logged, written;
      for (int r = 0; r < kRepetitions; ++r) {
        double start = bench::NowNs();
        for (int i = 0; i < kSingleThreadEntries; ++i) LogTo(systemClock, kRestartMessage, kServiceName);
        logged.push_back((bench::NowNs() - start) / kSingleThreadEntries);
        start = bench::NowNs();
        WritePlainEntries(plain, kSingleThreadEntries, false);
        written.push_back((bench::NowNs() - start) / kSingleThreadEntries);
      }
      systemClock.Stop();
      const double ratio = bench::Median(logged) / bench::Median(written);
      snprintf(text, sizeof text, "%.1f us against WriteFile %.1f us, %.2fx", bench::Median(logged) / 1000,
               bench::Median(written) / 1000, ratio);
      bench::PrintNoteRow("(diagnosis) WriteLogTo, 1 thread, writer clock GetLocalTime", text);
    }
  }

  CloseHandle(plain.handle);
  DeleteCriticalSection(&plain.lock);
  writer.Stop();
  // The entries were only for timing: remove what this run wrote.
  DeleteFileA(plainPath.c_str());
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((directory + "\\*.txt").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do DeleteFileA((directory + "\\" + found.cFileName).c_str());
    while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(directory.c_str());
  return bench::AllTargetsMet() ? 0 : 1;
}
