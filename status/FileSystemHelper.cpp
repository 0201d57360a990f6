// The helper process of status/FileSystemFacts.h: both ends of its pipe.

#include <windows.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "base/UniqueHandle.h"
#include "status/FileSystemFacts.h"

namespace {

constexpr DWORD kMaxMessageBytes = 64u * 1024 * 1024;

std::wstring ThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) return path.substr(0, length);
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

DWORD MillisecondsUntil(ULONGLONG deadlineTick) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadlineTick ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadlineTick - now, INFINITE - 1));
}

// One overlapped read or write on the caller's end, bounded by the deadline.
// At the deadline the transfer is cancelled (a pipe's cancellation completes
// at once) and the last error is ERROR_TIMEOUT.
bool Transfer(HANDLE pipe, bool write, char* data, DWORD size, ULONGLONG deadlineTick, DWORD* done) {
  const base::KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL started = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                             : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(event.get(), MillisecondsUntil(deadlineTick)) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, done, FALSE) != FALSE;
}

bool TransferAll(HANDLE pipe, bool write, char* data, DWORD size, ULONGLONG deadlineTick) {
  DWORD at = 0;
  while (at < size) {
    DWORD done = 0;
    if (!Transfer(pipe, write, data + at, size - at, deadlineTick, &done)) return false;
    if (done == 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return false;
    }
    at += done;
  }
  return true;
}

// A message is its length (four bytes) and its bytes.
std::string Framed(std::string message) {
  const DWORD size = static_cast<DWORD>(message.size());
  message.insert(0, reinterpret_cast<const char*>(&size), sizeof size);
  return message;
}

bool Send(HANDLE pipe, const std::string& message, ULONGLONG deadlineTick) {
  std::string framed = Framed(message);
  return TransferAll(pipe, true, &framed[0], static_cast<DWORD>(framed.size()), deadlineTick);
}

bool Receive(HANDLE pipe, std::string* message, ULONGLONG deadlineTick) {
  DWORD size = 0;
  if (!TransferAll(pipe, false, reinterpret_cast<char*>(&size), sizeof size, deadlineTick)) return false;
  if (size > kMaxMessageBytes) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  message->resize(size);
  return size == 0 || TransferAll(pipe, false, &(*message)[0], size, deadlineTick);
}

// The helper's end is synchronous: it has nothing else to do.
bool ReadExactly(HANDLE file, char* data, DWORD size) {
  DWORD at = 0;
  while (at < size) {
    DWORD read = 0;
    if (!ReadFile(file, data + at, size - at, &read, nullptr) || read == 0) return false;
    at += read;
  }
  return true;
}

bool WriteExactly(HANDLE file, const char* data, DWORD size) {
  DWORD at = 0;
  while (at < size) {
    DWORD written = 0;
    if (!WriteFile(file, data + at, size - at, &written, nullptr) || written == 0) return false;
    at += written;
  }
  return true;
}

// A job that ends the helper when its last handle closes: at the caller's
// return, or with the caller's process, however that ends.
base::KernelHandle KillOnCloseJob() {
  base::KernelHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// Starts the helper suspended with the pipe's client end as its standard
// input and output and errors as its standard error, inheriting those two
// handles alone: a helper that a file system holds must not hold the
// caller's own output open.
bool StartHelper(HANDLE client, HANDLE errors, PROCESS_INFORMATION* process) {
  const std::wstring program = ThisProgram();
  if (program.empty()) return false;
  std::wstring commandLine = L"\"" + program + L"\" " + kFileSystemHelperSwitch;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  HANDLE inherited[] = {client, errors};
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = client;
  startup.StartupInfo.hStdOutput = client;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = attributes;
  const bool started =
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr) &&
      CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                     &startup.StartupInfo, process);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  SetLastError(error);
  return started;
}

// The facts of a helper that did not answer, by the last error: a time-out,
// or why it could not be asked.
FileSystemFacts Unanswered() {
  FileSystemFacts facts;
  facts.TimedOut = GetLastError() == ERROR_TIMEOUT;
  facts.HelperError = facts.TimedOut ? 0 : GetLastError();
  if (!facts.TimedOut && facts.HelperError == 0) facts.HelperError = ERROR_INVALID_DATA;
  return facts;
}

// The helper once started: its process, in the job that ends it when the
// job's handle closes.
struct RunningHelper {
  base::KernelHandle Job;
  base::KernelHandle Process;
};

// Starts the helper on the pipe's client end and lets it run.
bool LaunchHelper(HANDLE client, RunningHelper* helper) {
  // Its standard error is a pipe that nobody reads (its reading end closes
  // once the helper has started): NUL has no Unix descriptor under Wine, which
  // then leaves the helper this process's own standard error.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE errorRead = nullptr, errorWrite = nullptr;
  if (!CreatePipe(&errorRead, &errorWrite, &inheritable, 0)) return false;
  base::KernelHandle errorReadHolder(errorRead);
  const base::KernelHandle errorWriteHolder(errorWrite);
  SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
  helper->Job = KillOnCloseJob();
  PROCESS_INFORMATION started{};
  if (!StartHelper(client, errorWrite, &started)) return false;
  errorReadHolder.reset();
  helper->Process.reset(started.hProcess);
  const base::KernelHandle thread(started.hThread);
  // Without a job (the caller's own job may refuse one) the helper is still
  // ended by the caller; only the caller's own abrupt end would leave it to
  // finish.
  if (helper->Job) std::ignore = AssignProcessToJobObject(helper->Job.get(), helper->Process.get());
  ResumeThread(thread.get());
  return true;
}

}  // namespace

FileSystemFacts GatherFileSystemFactsInHelper(const FileSystemAsk& ask, ULONGLONG deadlineTick) {
  const std::wstring name = L"\\\\.\\pipe\\Halmo_Status-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
  const base::FileHandle pipe(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0, nullptr));
  if (!pipe) return Unanswered();
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const base::FileHandle client(
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!client) return Unanswered();
  RunningHelper helper;
  if (!LaunchHelper(client.get(), &helper)) return Unanswered();

  std::string reply;
  const bool answered = Send(pipe.get(), EncodeAsk(ask), deadlineTick) && Receive(pipe.get(), &reply, deadlineTick);
  const DWORD error = GetLastError();
  // Whatever came back, the helper has nothing more to do: a helper that a
  // file system holds ends when it lets go.
  TerminateProcess(helper.Process.get(), 1);
  if (!answered) {
    SetLastError(error);
    return Unanswered();
  }
  FileSystemFacts facts;
  if (!DecodeFacts(reply, &facts)) {
    SetLastError(ERROR_INVALID_DATA);
    return Unanswered();
  }
  return facts;
}

int RunFileSystemHelper() {
  const HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  // Started by hand at a prompt, it would wait for an ask that never comes.
  if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE || GetFileType(pipe) != FILE_TYPE_PIPE) return 3;
  DWORD size = 0;
  if (!ReadExactly(pipe, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxMessageBytes) return 3;
  std::string message(size, '\0');
  FileSystemAsk ask;
  if ((size > 0 && !ReadExactly(pipe, &message[0], size)) || !DecodeAsk(message, &ask)) return 3;
  const std::string reply = Framed(EncodeFacts(GatherFileSystemFacts(ask)));
  return WriteExactly(pipe, reply.data(), static_cast<DWORD>(reply.size())) ? 0 : 3;
}
