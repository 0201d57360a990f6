// What one WriteLog costs: under 50 us per entry on one thread is the bound
// (the watchdog writes a few entries a minute, and only when something
// fails). Shown beside the plain WriteFile that it ends in, and with sixteen
// threads at once (the most a sweep's four restarts and the schedule could
// ever be, with room to spare), for information.
//
// The log call is the real one, into the process-wide writer started as the
// watchdog starts it, so its file lies beside this program. The baseline
// writes the same entry bytes, ready-made, to a file of its own in the same
// directory, opened as the writer opens its files; with sixteen threads it
// holds a lock around each write, as any writer must that keeps entries whole
// at the file position.

#include <windows.h>
#include <sys/timeb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/File.h"
#include "bench/BenchSupport.h"
#include "log/LogWriter.h"
#include "log/WriteLog.h"

namespace {

// The longest entry the watchdog writes in its normal course.
const char kRestartMessage[] = "* SUCCESS : %s 서비스가 정상적으로 재시작되었습니다.\r\n";
const char kServiceName[] = "VozurirErodevIzudeva40";

// The two sides take turns often, so that both meet the same moments of a
// busy machine.
constexpr int kRepetitions = 7;
constexpr int kSingleThreadRounds = 41;
constexpr int kSingleThreadEntries = 40000;
constexpr int kThreads = 16;
constexpr int kEntriesPerThread = 4000;

struct PlainFile {
  base::File file;
  HANDLE handle = INVALID_HANDLE_VALUE;  // file's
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

void LogTo(LogWriter& writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogTo(writer, GetCurrentThreadId(), format, args);
  va_end(args);
}

// The plain writes of the ready-made entry.
void WritePlainEntries(PlainFile& file, int count, bool locked) {
  DWORD written = 0;
  for (int i = 0; i < count; ++i) {
    if (locked) EnterCriticalSection(&file.lock);
    WriteFile(file.handle, file.entry.data(), static_cast<DWORD>(file.entry.size()), &written, nullptr);
    if (locked) LeaveCriticalSection(&file.lock);
  }
}

constexpr double kEntryBoundNs = 50000;

// Nanoseconds per entry, median over the rounds, the two sides taking turns
// (and turns at going first) so that both meet the same state of the machine.
// With one thread the entry is held to its bound; the rest informs.
void Measure(const char* name, PlainFile& plain, int threads, int rounds, int perThread) {
  std::vector<double> logged, written;
  const double entries = static_cast<double>(threads) * perThread;
  auto logSide = [&] { logged.push_back(RunOnThreads(threads, [&](int) { WriteLogEntries(perThread); }) / entries); };
  auto plainSide = [&] {
    written.push_back(RunOnThreads(threads, [&](int) { WritePlainEntries(plain, perThread, threads > 1); }) /
                      entries);
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      logSide();
      plainSide();
    } else {
      plainSide();
      logSide();
    }
  }
  const double log = bench::Median(logged);
  std::sort(logged.begin(), logged.end());
  char range[96];
  snprintf(range, sizeof range, "median of %zu rounds, %.1f to %.1f us", logged.size(), logged.front() / 1000,
           logged.back() / 1000);
  bench::PrintInfoRatioRow(name, log, threads > 1 ? "WriteFile under a lock" : "WriteFile", bench::Median(written),
                           range);
  if (threads == 1) {
    char figure[32];
    snprintf(figure, sizeof figure, "%.1f us", log / 1000);
    bench::PrintCheckRow("WriteLog, 1 thread, one entry", figure, "< 50 us", log < kEntryBoundNs);
  }
}

}  // namespace

int main() {
  LogWriter& writer = TheLogWriter();
  if (!writer.Start("Vesk_NurvoD")) {
    std::printf("log bench: the log writer did not start (error %lu)\n", GetLastError());
    return 2;
  }
  for (int i = 0; i < 1000 && !writer.HasCurrentFileForTesting(); ++i) Sleep(10);
  if (!writer.HasCurrentFileForTesting()) {
    std::printf("log bench: no log file beside the program\n");
    return 2;
  }

  PlainFile plain;
  InitializeCriticalSection(&plain.lock);
  const std::string directory = writer.LogDirectoryPath().c_str();
  const std::string plainPath = directory + "\\plain_write_baseline.txt";
  // Opened as the writer opens the file of a new hour (the same flags as its
  // OpenLogFile, which must be followed here when that opening changes), so
  // that the write that both make is the same write.
  DeleteFileA(plainPath.c_str());
  if (!plain.file.Open(plainPath.c_str(), base::File::modeCreate | base::File::modeNoTruncate |
                                               base::File::modeWrite | base::File::modeAppend |
                                               base::File::shareDenyNone)) {
    std::printf("log bench: cannot create %s\n", plainPath.c_str());
    return 2;
  }
  plain.handle = plain.file.Handle.get();
  // The bytes the writer puts down for the same call.
  char message[256];
  snprintf(message, sizeof message, kRestartMessage, kServiceName);
  plain.entry = "[10:15:42:300] (" + std::to_string(GetCurrentThreadId()) + ") " + message + "\r\n";

  Measure("WriteLog, 1 thread", plain, 1, kSingleThreadRounds, kSingleThreadEntries / 5);
  Measure("WriteLog, 16 threads (per entry)", plain, kThreads, kRepetitions, kEntriesPerThread);

  // Where the time goes: each part of an entry's way on its own, per call.
  {
    auto perCall = [](auto part) {
      std::vector<double> samples;
      for (int r = 0; r < kRepetitions; ++r) {
        const double start = bench::NowNs();
        for (int i = 0; i < kSingleThreadEntries; ++i) part(i);
        samples.push_back((bench::NowNs() - start) / kSingleThreadEntries);
      }
      return bench::Median(samples) / 1000;
    };
    volatile unsigned sink = 0;
    const double clock = perCall([&](int) {
      __timeb64 now;
      _ftime64(&now);
      sink = sink + now.millitm;
    });
    const __time64_t base = _time64(nullptr);
    const double conversion = perCall([&](int i) {
      const __time64_t seconds = base + i % 7;
      struct tm local;
      _localtime64_s(&local, &seconds);
      sink = sink + local.tm_sec;
    });
    const double win32Clock = perCall([&](int) {
      SYSTEMTIME local;
      GetLocalTime(&local);
      sink = sink + local.wMilliseconds;
    });
    char formatted[1000];
    const double format = perCall([&](int) {
      sink = sink + snprintf(formatted, sizeof formatted, kRestartMessage, kServiceName);
    });
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    const double locking = perCall([&](int) {
      EnterCriticalSection(&lock);
      LeaveCriticalSection(&lock);
    });
    DeleteCriticalSection(&lock);
    // The cross-process append lock's part of an entry: a free named mutex
    // taken and given back.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\HalmoLogBenchMutex");
    const double appendLock = perCall([&](int) {
      WaitForSingleObject(mutex, 1000);
      ReleaseMutex(mutex);
    });
    CloseHandle(mutex);
    const double threadId = perCall([&](int) { sink = sink + GetCurrentThreadId(); });
    const LogWriter::Hooks real = LogWriter::RealHooks();
    const double stamped = perCall([&](int) {
      LogTime now;
      real.ReadTime(&now);
      sink = sink + now.Milliseconds;
    });
    const double line = perCall([&](int) { writer.WriteLine(plain.entry.data() + 15, plain.entry.size() - 17); });
    const double written = perCall([&](int) { WritePlainEntries(plain, 1, false); });
    // A writer that never started has no file: the entry's whole way but
    // the write.
    LogWriter fileless;
    const double allButWrite = perCall([&](int) { LogTo(fileless, kRestartMessage, kServiceName); });
    const double lineButWrite =
        perCall([&](int) { fileless.WriteLine(plain.entry.data() + 15, plain.entry.size() - 17); });
    char text[640];
    snprintf(text, sizeof text,
             "_ftime64 %.3f us, _localtime64_s %.3f us, GetLocalTime %.3f us, vsnprintf of the message %.3f us, "
             "lock and unlock %.3f us, named mutex taken and given back %.3f us, GetCurrentThreadId %.3f us; the writer's clock reading %.3f us, "
             "WriteLine of a tagged message %.3f us, WriteFile %.3f us; WriteLog with no file to write %.3f us, of which WriteLine %.3f us",
             clock, conversion, win32Clock, format, locking, appendLock, threadId, stamped, line, written, allButWrite, lineButWrite);
    bench::PrintNoteRow("(diagnosis) the parts of an entry, per call", text);
  }

  plain.file.Close();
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
