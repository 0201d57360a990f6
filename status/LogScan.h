#pragma once
// Reads the watchdog's log folder back, read-only and bounded: finds the
// hourly files by their names, reads at most the last TailBytes of each,
// splits the entries, decodes them from code page 949 and names each message.
// From the files of the last day it counts each sibling's restarts.
//
// Times are local, as the log writes them, held as 100 ns ticks since 1601
// (the FILETIME scale) so that they compare and subtract. An entry's date is
// its file's: a file is named after the hour it was opened and is current
// for about an hour, so a stamp earlier in the day than that hour belongs to
// the next day.
//
// Bad input never stops the scan: a missing or unreadable folder, a file in
// another encoding (a byte-order mark, zero bytes, or text that reads as
// UTF-8: such a file is not shown as mojibake but named and left out), a
// line that is no entry, an entry cut off by the end of its file, bytes that
// are not code page 949. Each finding is one line of Notes.

#include <windows.h>

#include <string>
#include <vector>

#include "status/MessageCatalog.h"
#include "watchdog/WatchedService.h"

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerHour = 3600ULL * kTicksPerSecond;

// SYSTEMTIME to ticks and back; false for a time that is no date.
bool TimeToTicks(const SYSTEMTIME& time, ULONGLONG* ticks);
SYSTEMTIME TicksToTime(ULONGLONG ticks);

struct LogEntryView {
  SYSTEMTIME Time;
  ULONGLONG Ticks;
  unsigned long ThreadId;
  std::string Bytes;   // the message as written, its line ends removed
  std::wstring Text;   // decoded from code page 949
  bool Cut;            // its file ends inside it (no line end after it)
  bool Undecodable;    // not valid code page 949: Text is a lossy reading
  KnownMessage Message;
  std::wstring File;   // the name of the file that holds it
};

struct RestartCount {
  int Attempts;   // in the last 24 hours
  int Succeeded;  // of these, the start request accepted
  int LastHour;   // attempts in the last hour
};

struct LogFileInfo {
  std::wstring Name;
  SYSTEMTIME Hour;            // the hour named by the file
  ULONGLONG LastWriteLocal;   // ticks
  ULONGLONG Size;
};

struct LogScanOptions {
  std::wstring Directory;     // the log folder
  ULONGLONG NowLocal;         // ticks
  size_t EntryCount;          // how many of the last entries to keep
  size_t TailBytes;           // at most this much of each file is read
};

struct LogScanResult {
  bool FolderReadable = false;
  DWORD FolderError = 0;      // why not: ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...
  bool HasNewest = false;
  LogFileInfo Newest{};
  size_t FilesFound = 0;      // log files in the folder, by name
  size_t FilesRead = 0;
  std::vector<LogEntryView> Entries;   // the last EntryCount, oldest first
  RestartCount Restarts[WatchedServiceCount] = {};
  // False when some file that may hold entries of the last day could not be
  // read whole (cut to its tail, another encoding, unreadable): the counts
  // are then lower bounds.
  bool CountsComplete = true;
  std::vector<std::wstring> Notes;
};

class LogScan {
 public:
  explicit LogScan(const LogScanOptions& options) : Options(options) {}
  LogScanResult Run();

  // One file's bytes (the whole file, or its tail when fromMiddle) split
  // into entries, dated by the file's hour. Lines that are no entry are
  // counted in *malformed; appends a note per finding.
  static std::vector<LogEntryView> ParseEntries(const std::string& bytes, bool fromMiddle, const SYSTEMTIME& fileHour,
                                                const std::wstring& fileName, size_t* malformed);
  // Null when the bytes can be code page 949 text; otherwise what they are.
  static const wchar_t* ForeignEncoding(const std::string& bytes, bool fromStart);

 private:
  const LogScanOptions Options;
};
