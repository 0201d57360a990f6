#include "tests/status/StatusTestSupport.h"

#include <tlhelp32.h>

#include <cstdio>

#include "base/UniqueHandle.h"
#include "tests/support/Program.h"
#include "tests/support/TestSupport.h"

namespace statustest {

const wchar_t kStopSucceeded[] = L"* SUCCESS : %s 서비스가 정상적으로 중단되었습니다.";
const wchar_t kStopFailed[] = L"* ERROR : %s 서비스가 이미 중단되었거나 중단에 실패하였습니다.";
// Unlike in the other four texts, no blank follows %s, so the name runs straight into the next
// word.
const wchar_t kOpenFailed[] = L"* ERROR : %s서비스의 OpenService 에러입니다.";
const wchar_t kStartSucceeded[] = L"* SUCCESS : %s 서비스가 정상적으로 재시작되었습니다.";
const wchar_t kStartFailed[] = L"* ERROR : %s 서비스가 시작되지 못했습니다.";

// Plain text replacement, not printf formatting: only the first %s is filled in, and a format
// without one comes back unchanged.
std::wstring Message(const wchar_t* format, const wchar_t* name) {
  std::wstring text = format;
  const size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, name);
  return text;
}

std::string Cp949(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The first call only measures. The length is passed explicitly, so no terminating null is
  // counted or written; a Hangul syllable takes two bytes here, so 서비스 gives 6.
  const int size = WideCharToMultiByte(949, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(949, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr, nullptr);
  return bytes;
}

std::wstring FromUtf8(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  // The flag makes malformed bytes fail instead of turning into replacement characters, so a wrong
  // encoding shows up as the marker text below.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return L"<not UTF-8>";
  std::wstring text(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), &text[0], size);
  return text;
}

std::string Entry(const SYSTEMTIME& at, unsigned long thread, const std::wstring& message) {
  char stamp[64];
  // Milliseconds are not padded: 09:05:07 and 8 ms on thread 1532 gives "[09:05:07:8] (1532) ".
  snprintf(stamp, sizeof stamp, "[%02u:%02u:%02u:%u] (%lu) ", at.wHour, at.wMinute, at.wSecond, at.wMilliseconds,
           thread);
  return stamp + Cp949(message) + "\r\n\r\n";
}

std::string LogFileName(const SYSTEMTIME& hour) {
  char name[64];
  snprintf(name, sizeof name, "Vesk_NurvoD_Log_%04u%02u%02u%02u.txt", hour.wYear, hour.wMonth, hour.wDay, hour.wHour);
  return name;
}

SYSTEMTIME Time(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  // wDayOfWeek stays 0, which does no harm in Shifted because SystemTimeToFileTime ignores it.
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDay = static_cast<WORD>(day);
  time.wHour = static_cast<WORD>(hour);
  time.wMinute = static_cast<WORD>(minute);
  time.wSecond = static_cast<WORD>(second);
  time.wMilliseconds = static_cast<WORD>(milliseconds);
  return time;
}

SYSTEMTIME Shifted(const SYSTEMTIME& time, long long minutes) {
  FILETIME file;
  SystemTimeToFileTime(&time, &file);
  ULARGE_INTEGER ticks;
  ticks.LowPart = file.dwLowDateTime;
  ticks.HighPart = file.dwHighDateTime;
  // FILETIME counts 100 ns ticks, 10,000,000 to the second. For -90 minutes the product is
  // -54,000,000,000; the cast wraps it modulo 2^64, so the unsigned addition moves the time back,
  // across midnight or a month's end if need be.
  ticks.QuadPart += static_cast<ULONGLONG>(minutes * 60LL * 10000000LL);
  file.dwLowDateTime = ticks.LowPart;
  file.dwHighDateTime = ticks.HighPart;
  SYSTEMTIME shifted{};
  FileTimeToSystemTime(&file, &shifted);
  return shifted;
}

namespace {
bool Put(const std::string& path, const std::string& bytes, DWORD disposition) {
  const base::FileHandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, nullptr));
  if (!file) return false;
  // GENERIC_WRITE opens the file with its pointer at 0, so without this move an append would
  // overwrite the start.
  if (disposition == OPEN_ALWAYS) SetFilePointer(file.get(), 0, nullptr, FILE_END);
  DWORD written = 0;
  // Empty input succeeds once the file is open, which has already created or emptied it under
  // CREATE_ALWAYS. A short write counts as failure.
  return bytes.empty() ||
         (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
          written == bytes.size());
}
}  // namespace

bool WriteBytes(const std::string& path, const std::string& bytes) { return Put(path, bytes, CREATE_ALWAYS); }
bool AppendBytes(const std::string& path, const std::string& bytes) { return Put(path, bytes, OPEN_ALWAYS); }

void WriteLog(const std::string& directory, const std::vector<std::pair<SYSTEMTIME, std::wstring>>& entries) {
  for (const auto& entry : entries) {
    // The directory must end in a separator, as the name is joined on directly. Entries are
    // appended in the order given, so a second call adds to the same files.
    AppendBytes(directory + LogFileName(entry.first), Entry(entry.first, 1532, entry.second));
  }
}

std::vector<std::wstring> StatusRun::Lines() const {
  std::vector<std::wstring> lines;
  size_t at = 0;
  // A final line end adds no empty line, but blank lines inside are kept: "a\r\n\r\nb" gives "a",
  // "" and "b".
  while (at < Output.size()) {
    size_t end = Output.find(L'\n', at);
    if (end == std::wstring::npos) end = Output.size();
    std::wstring line = Output.substr(at, end - at);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

const char kShortStaleStatus[] = "status_short_stale.exe";
const char kFrozenStaleStatus[] = "status_frozen_stale.exe";

StatusRun RunStatus(const std::wstring& arguments, DWORD timeoutMs, const char* programName) {
  // This exit code remains if the child cannot be started; 0xFFFFFFFE marks one stopped at the
  // timeout.
  StatusRun run{0xFFFFFFFF, L"", L""};
  testsupport::TempDirectory temp;
  const std::string outPath = temp.path() + "out.txt", errPath = temp.path() + "err.txt";
  // The TRUE makes both file handles inheritable, which the child needs in order to write to them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  base::FileHandle out(CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  base::FileHandle err(CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  const std::string program = testsupport::ProgramDirectory() + programName;
  std::wstring line = L"\"" + std::wstring(program.begin(), program.end()) + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line, so it gets a writable buffer.
  if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    const base::KernelHandle thread(process.hThread);
    const base::KernelHandle child(process.hProcess);
    if (WaitForSingleObject(child.get(), timeoutMs) == WAIT_OBJECT_0) {
      GetExitCodeProcess(child.get(), &run.ExitCode);
    } else {
      TerminateProcess(child.get(), 0xFFFFFFFE);
      // TerminateProcess returns before the process has ended, hence the wait before its output is
      // read.
      WaitForSingleObject(child.get(), 5000);
      run.ExitCode = 0xFFFFFFFE;
    }
  } else {
    // The system's reason, for whoever reads a failed test.
    std::fprintf(stderr, "Halmo_Status.exe could not be started: error %lu\n", GetLastError());
  }
  // Closed before they are read, so that everything written is in them.
  out.reset();
  err.reset();
  run.Output = FromUtf8(testsupport::ReadFileBytes(outPath));
  run.Errors = FromUtf8(testsupport::ReadFileBytes(errPath));
  return run;
}

// Only spaces are skipped, not tabs; the first match wins and is returned without its leading
// spaces.
std::wstring LineStartingWith(const StatusRun& run, const std::wstring& start) {
  for (const std::wstring& line : run.Lines()) {
    const size_t first = line.find_first_not_of(L' ');
    if (first != std::wstring::npos && line.compare(first, start.size(), start) == 0) return line.substr(first);
  }
  return std::wstring();
}

FrozenProcess::FrozenProcess(DWORD processId) {
  if (processId == 0) return;
  const base::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  // A thread snapshot covers the whole system whatever process id is passed, so the owner is
  // checked for each entry.
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != processId) continue;
    base::KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    // SuspendThread returns the previous suspend count, or -1 on failure. Only threads really
    // suspended are kept, so the destructor's resumes match the suspends one for one.
    if (thread && SuspendThread(thread.get()) != static_cast<DWORD>(-1)) threads_.push_back(std::move(thread));
  }
}

FrozenProcess::~FrozenProcess() {
  // Each call lowers the suspend count by one, so a thread that was already suspended before the
  // freeze stays so.
  for (const base::KernelHandle& thread : threads_) ResumeThread(thread.get());
}

DWORD ProcessIdOf(const wchar_t* imageName) {
  const base::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // The comparison ignores case, and the first match in the snapshot is taken when several
    // processes share the name.
    if (lstrcmpiW(entry.szExeFile, imageName) == 0) return entry.th32ProcessID;
  }
  return 0;
}

RunningWatchdog::RunningWatchdog() : exe_(dir_.path() + "Halmo_01.exe") {
  copied_ = CopyFileA((testsupport::ProgramDirectory() + "Halmo_01.exe").c_str(), exe_.c_str(), FALSE) != 0;
  if (!copied_ || testsupport::RunToEnd(exe_, "-Service").ExitCode != 0) return;
  const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager) service_.reset(OpenServiceA(manager.get(), "Vesk_NurvoD", SERVICE_START | SERVICE_QUERY_STATUS));
  started_ = service_ && StartServiceA(service_.get(), 0, nullptr) &&
             testsupport::WaitFor([this] { return Status().dwCurrentState == SERVICE_RUNNING; }, 30000);
}

RunningWatchdog::~RunningWatchdog() {
  service_.reset();
  if (copied_) testsupport::RunToEnd(exe_, "-UnregServer");
}

SERVICE_STATUS_PROCESS RunningWatchdog::Status() const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (service_) {
    QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                         &needed);
  }
  return status;
}

}  // namespace statustest
