// What one WriteLog costs its caller: the handover to the writer's queue, with
// a healthy file system and while a write hangs. Under 50 us a call (median)
// is the bound in both: the caller never waits for the disk. Each call is
// timed on its own. Healthy: one call, then (untimed) the wait until the
// writer has written it, so that every call meets an idle writer and an
// empty queue, as the watchdog's few entries a minute do. Hanging: the
// writer's write seam holds the first entry's write; the calls that fill the
// queue behind it, and then the calls that find it full behind the stalled
// writer and are dropped, are timed apart. Shown beside the plain WriteFile
// that a write ends in, and with sixteen threads at once whose bursts the
// writer paces, for information.
//
// The log call is the real one, into the process-wide writer started as the
// watchdog starts it, so its file lies beside this program; the hanging case
// uses a writer of its own with the seam, through the same call. The baseline
// writes the same entry bytes, ready-made, to a file of its own in the same
// directory, opened as the writer opens its files; with sixteen threads it
// holds a lock around each write, as any writer must that keeps entries whole
// at the file position.

#include <windows.h>
#include <sys/timeb.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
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
constexpr int kSingleThreadEntries = 40000;
constexpr int kHealthyCallsPerRound = 2000;
constexpr int kHangRounds = 5;
constexpr int kDroppedCallsPerRound = 2000;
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

constexpr double kCallBoundNs = 50000;

// "median 12.3 us (rounds' medians 10.1 to 15.2 us), slowest call 80.1 us".
std::string Spread(std::vector<double>& calls, std::vector<double>& roundMedians) {
  const double slowest = *std::max_element(calls.begin(), calls.end());
  std::sort(roundMedians.begin(), roundMedians.end());
  char text[160];
  snprintf(text, sizeof text, "%zu calls, rounds' medians %.1f to %.1f us, slowest call %.1f us", calls.size(),
           roundMedians.front() / 1000, roundMedians.back() / 1000, slowest / 1000);
  return text;
}

void PrintCallRow(const char* name, double medianNs, const std::string& spread) {
  char figure[32];
  snprintf(figure, sizeof figure, "%.1f us", medianNs / 1000);
  bench::PrintCheckRow(name, figure, "< 50 us (median); " + spread, medianNs < kCallBoundNs);
}

// Healthy: one call at a time into an idle writer, each timed alone.
void MeasureHealthyCalls(LogWriter& writer, PlainFile& plain) {
  std::vector<double> calls, medians, written;
  for (int r = 0; r < kRepetitions; ++r) {
    std::vector<double> round;
    for (int i = 0; i < kHealthyCallsPerRound; ++i) {
      const double start = bench::NowNs();
      LogTo(writer, kRestartMessage, kServiceName);
      round.push_back(bench::NowNs() - start);
      std::ignore = writer.WaitUntilWritten(10000);
    }
    calls.insert(calls.end(), round.begin(), round.end());
    medians.push_back(bench::Median(round));
    const double start = bench::NowNs();
    WritePlainEntries(plain, kHealthyCallsPerRound, false);
    written.push_back((bench::NowNs() - start) / kHealthyCallsPerRound);
  }
  const std::string spread = Spread(calls, medians);
  const double median = bench::Median(calls);
  bench::PrintInfoRatioRow("WriteLog, healthy disk: the call", median, "WriteFile", bench::Median(written),
                           "the caller does not pay the write");
  PrintCallRow("WriteLog, healthy disk, one call", median, spread);
}

// The entries were only for timing: removes a writer's files and folder.
void RemoveLogFiles(const std::string& directory) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((directory + "\\*.txt").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do DeleteFileA((directory + "\\" + found.cFileName).c_str());
    while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(directory.c_str());
}

// The seam's hang, for a writer of the bench's own.
HANDLE gReleased = nullptr;
bool HangingAppend(void* context, base::File& file, const void* bytes, DWORD size, DWORD* written) {
  WaitForSingleObject(gReleased, INFINITE);
  return LogWriter::AppendToRealFile(context, file, bytes, size, written);
}

// Hanging: per round a writer whose first write hangs; the calls that queue
// behind it, then (once the hang is a stall) the calls that are dropped.
bool MeasureHangingCalls() {
  std::vector<double> queued, queuedMedians, dropped, droppedMedians;
  gReleased = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (int r = 0; r < kHangRounds; ++r) {
    ResetEvent(gReleased);
    LogWriter::Hooks hooks = LogWriter::RealHooks();
    hooks.AppendToFile = &HangingAppend;
    LogWriter writer(hooks);
    if (!writer.Start("HalmoBenchHang") || !writer.WaitForFirstOpening(10000)) return false;
    LogTo(writer, kRestartMessage, kServiceName);  // its write hangs
    Sleep(50);
    std::vector<double> round;
    for (size_t i = 1; i < LogWriter::kQueueEntries; ++i) {
      const double start = bench::NowNs();
      LogTo(writer, kRestartMessage, kServiceName);
      round.push_back(bench::NowNs() - start);
    }
    queued.insert(queued.end(), round.begin(), round.end());
    queuedMedians.push_back(bench::Median(round));
    // Past kRoomWaitMs the held write is a stall: a full queue waits no more.
    Sleep(LogWriter::kRoomWaitMs + 100);
    round.clear();
    for (int i = 0; i < kDroppedCallsPerRound; ++i) {
      const double start = bench::NowNs();
      LogTo(writer, kRestartMessage, kServiceName);
      round.push_back(bench::NowNs() - start);
    }
    dropped.insert(dropped.end(), round.begin(), round.end());
    droppedMedians.push_back(bench::Median(round));
    const bool counted = writer.ReadBacklog().EntriesDropped == static_cast<DWORD>(kDroppedCallsPerRound);
    SetEvent(gReleased);
    writer.Stop();
    RemoveLogFiles(writer.LogDirectoryPath().c_str());
    if (!counted) {
      std::printf("log bench: the dropped calls were not counted\n");
      return false;
    }
  }
  CloseHandle(gReleased);
  std::string spread = Spread(queued, queuedMedians);
  PrintCallRow("WriteLog while a write hangs, queue filling, one call", bench::Median(queued), spread);
  spread = Spread(dropped, droppedMedians);
  PrintCallRow("WriteLog while a write hangs, queue full (dropped, counted), one call", bench::Median(dropped), spread);
  return true;
}

// Sixteen threads at once: the writer paces their bursts; per entry, for
// information.
void MeasureBurst(PlainFile& plain) {
  std::vector<double> logged, written;
  const double entries = static_cast<double>(kThreads) * kEntriesPerThread;
  for (int r = 0; r < kRepetitions; ++r) {
    logged.push_back(RunOnThreads(kThreads, [&](int) { WriteLogEntries(kEntriesPerThread); }) / entries);
    std::ignore = TheLogWriter().WaitUntilWritten(60000);
    written.push_back(RunOnThreads(kThreads, [&](int) { WritePlainEntries(plain, kEntriesPerThread, true); }) / entries);
  }
  const double log = bench::Median(logged);
  std::sort(logged.begin(), logged.end());
  char range[96];
  snprintf(range, sizeof range, "median of %zu rounds, %.1f to %.1f us", logged.size(), logged.front() / 1000,
           logged.back() / 1000);
  bench::PrintInfoRatioRow("WriteLog, 16 threads' bursts (per entry)", log, "WriteFile under a lock",
                           bench::Median(written), range);
}

// The hour's turn while sixteen threads log without pause: from the moment
// the turn puts the new file into the writer's slot until the writer's thread
// takes it up (a few milliseconds plus one write is the bound). Each round
// turns the writer of its own several times in the middle of the burst; the
// median and the worst of every turn of every round.
constexpr int kTurnRounds = 7;
constexpr int kTurnsPerRound = 10;
constexpr double kTurnBoundUs = 20000;

bool MeasureTurnDelay() {
  std::vector<double> delays, roundWorst;
  for (int r = 0; r < kTurnRounds; ++r) {
    LogWriter writer;
    if (!writer.Start("HalmoBenchTurn") || !writer.WaitForFirstOpening(10000)) return false;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!stop) LogTo(writer, kRestartMessage, kServiceName);
      });
    }
    Sleep(100);  // the burst is under way, the queue full
    double worst = 0;
    for (int n = 0; n < kTurnsPerRound; ++n) {
      const LONG turns = writer.TurnCountForTesting();
      writer.OpenLogFile();  // the same hour's file: the turn's work without a new name
      if (writer.TurnCountForTesting() == turns) {
        std::printf("log bench: a turn was not taken up within its wait\n");
        stop = true;
        for (std::thread& thread : threads) thread.join();
        return false;
      }
      const double delay = static_cast<double>(writer.LastHandOverMicrosecondsForTesting());
      delays.push_back(delay);
      worst = std::max(worst, delay);
      Sleep(20);
    }
    roundWorst.push_back(worst);
    stop = true;
    for (std::thread& thread : threads) thread.join();
    writer.Stop();
    RemoveLogFiles(writer.LogDirectoryPath().c_str());
  }
  const double median = bench::Median(delays);
  const double worst = *std::max_element(delays.begin(), delays.end());
  std::sort(roundWorst.begin(), roundWorst.end());
  char figure[64], spread[200];
  snprintf(figure, sizeof figure, "median %.0f us, worst %.0f us", median, worst);
  snprintf(spread, sizeof spread, "< 20 ms (worst); %zu turns in %d rounds, rounds' worst %.0f to %.0f us",
           delays.size(), kTurnRounds, roundWorst.front(), roundWorst.back());
  bench::PrintCheckRow("The hour's turn under 16 threads' burst: new file taken up", figure, spread,
                       worst < kTurnBoundUs);
  return true;
}

}  // namespace

int main() {
  LogWriter& writer = TheLogWriter();
  if (!writer.Start("Vesk_NurvoD")) {
    std::printf("log bench: the log writer did not start (error %lu)\n", GetLastError());
    return 2;
  }
  if (!writer.WaitForFirstOpening(10000) || !writer.HasCurrentFileForTesting()) {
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

  MeasureHealthyCalls(writer, plain);
  if (!MeasureHangingCalls()) return 2;
  MeasureBurst(plain);
  if (!MeasureTurnDelay()) return 2;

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
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\HalmoLogBenchMutex");
    const double appendLock = perCall([&](int) {
      WaitForSingleObject(mutex, 1000);
      ReleaseMutex(mutex);
    });
    CloseHandle(mutex);
    const double threadId = perCall([&](int) { sink = sink + GetCurrentThreadId(); });
    const LogWriter::Hooks real = LogWriter::RealHooks();
    const double stamped = perCall([&](int) {
      LogTime now;
      real.ReadLocalTime(real.Context, &now);
      sink = sink + now.Milliseconds;
    });
    const double written = perCall([&](int) { WritePlainEntries(plain, 1, false); });
    // A writer that never started takes no entry: the call's stamp and
    // formatting, without the queue.
    LogWriter fileless;
    const double allButWrite = perCall([&](int) { LogTo(fileless, kRestartMessage, kServiceName); });
    const double lineButWrite =
        perCall([&](int) { fileless.WriteLine(plain.entry.data() + 15, plain.entry.size() - 17); });
    char text[640];
    snprintf(text, sizeof text,
             "_ftime64 %.3f us, _localtime64_s %.3f us, GetLocalTime %.3f us, vsnprintf of the message %.3f us, "
             "lock and unlock %.3f us, named mutex taken and given back %.3f us, GetCurrentThreadId %.3f us; the writer's clock reading %.3f us, "
             "WriteFile %.3f us; WriteLog into a writer that never started %.3f us, of which WriteLine %.3f us",
             clock, conversion, win32Clock, format, locking, appendLock, threadId, stamped, written, allButWrite, lineButWrite);
    bench::PrintNoteRow("(diagnosis) the parts of an entry, per call", text);
  }

  plain.file.Close();
  DeleteCriticalSection(&plain.lock);
  writer.Stop();
  // The entries were only for timing: remove what this run wrote.
  DeleteFileA(plainPath.c_str());
  RemoveLogFiles(directory);
  return bench::AllTargetsMet() ? 0 : 1;
}
