#pragma once
// Reads the watchdog's log folder back, read-only and bounded: finds the
// hourly files by their names, reads at most the last TailBytes of each,
// splits the entries, decodes them from code page 949 and names each message.
// From the files of the last day it counts each sibling's restarts.
//
// Times are local, as the log writes them, held as 100 ns ticks since 1601
// (the FILETIME scale) so that they compare and subtract. A stamp holds only
// the time of day; its day is the one (of the file's day, the day before and
// the day after) that puts it nearest its file's span: a file is named after
// the hour it was opened and is current for about an hour, so 00:05 in the
// file of 23:00 is the next day, and 09:59:59 in the file of 10:00 (a clock
// set back, or a stamp taken just before the turn) is the same day. No entry
// is dated after now: one that would be is dated now and said in Notes.
//
// Bad input never stops the scan: a missing or unreadable folder, a file in
// another encoding (a byte-order mark, zero bytes in alternating positions as
// UTF-16 text has them, or text that reads as UTF-8: such a file is not shown
// as mojibake but named and left out), a line that is no entry (one that
// holds a zero byte among them: zeros are what a crash leaves at a file's
// end), an entry cut off by the end of its file, bytes that are not code page
// 949. Each finding is one line of Notes.

#include <windows.h>

#include <string>
#include <vector>

#include "status/MessageCatalog.h"
#include "status/TimeText.h"
#include "watchdog/WatchedService.h"


struct LogEntryView {
  SYSTEMTIME Time;
  ULONGLONG Ticks;
  unsigned long ThreadId;
  std::string Bytes;   // the message as written, its line ends removed
  std::wstring Text;   // decoded from code page 949
  bool Cut;            // its file ends inside it (no line end after it)
  bool DatedNow;       // its stamp would date it after now (a clock set back)
  bool Undecodable;    // not valid code page 949: Text is a lossy reading
  KnownMessage Message;
  std::wstring File;   // the name of the file that holds it
};

// A sibling's restart attempts by their outcome, each attempt being the one
// entry of its start step.
struct RestartTally {
  int Restarted = 0;      // the start request was accepted
  int RestartFailed = 0;  // the start request failed (disabled, still stopping, ...)
  int NotInstalled = 0;   // OpenService failed: no such service (or access denied)
  int Attempts() const { return Restarted + RestartFailed + NotInstalled; }
};

struct SiblingRestarts {
  RestartTally Day;      // in the last 24 hours
  RestartTally Window;   // in the last WindowTicks
  bool HasLast = false;  // the last attempt of the day
  ULONGLONG LastTicks = 0;
  MessageKind LastKind = MessageKind::Unknown;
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
  ULONGLONG WindowTicks = kTicksPerHour;  // the recent window, at most a day
};

struct LogScanResult {
  bool FolderReadable = false;
  DWORD FolderError = 0;      // why not: ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...
  bool HasNewest = false;
  LogFileInfo Newest{};
  // The newest file (the current hour's) could not be read (another program
  // holds it, error 32): its restarts are unknown, as with an unreadable
  // folder.
  bool NewestUnreadable = false;
  DWORD NewestError = 0;
  size_t FilesFound = 0;      // log files in the folder, by name
  size_t FilesRead = 0;
  std::vector<LogEntryView> Entries;   // the last EntryCount, oldest first
  size_t OlderFilesLeft = 0;  // files older than a day not read: the limit was met
  ULONGLONG BytesRead = 0;
  SiblingRestarts Restarts[WatchedServiceCount] = {};
  // False when some file that may hold entries of the last day could not be
  // read whole (cut to its tail, another encoding, unreadable): the counts
  // are then lower bounds.
  bool CountsComplete = true;
  // Log files named for an hour after the next one: a clock set far back, or
  // files put there by hand. Left out of the entries and the counts, and a
  // finding of their own.
  std::vector<std::wstring> FutureFiles;
  std::vector<std::wstring> Notes;
};

class LogScan {
 public:
  explicit LogScan(const LogScanOptions& options) : Options(options) {}
  LogScanResult Run();

  // One file's bytes (the whole file, or its tail when fromMiddle) split
  // into entries, dated by the file's hour and never after nowLocal. Lines
  // that are no entry are counted in *malformed.
  static std::vector<LogEntryView> ParseEntries(const std::string& bytes, bool fromMiddle, const SYSTEMTIME& fileHour,
                                                ULONGLONG nowLocal, const std::wstring& fileName, size_t* malformed);
  // The ticks of a time of day in the file of fileHourStart: the day (of the
  // file's, the one before, the one after) that puts it nearest the file's
  // span; false when that is after nowLocal.
  static bool DateStamp(ULONGLONG fileHourStart, ULONGLONG timeOfDay, ULONGLONG nowLocal, ULONGLONG* ticks);
  // Null when the bytes can be code page 949 text; otherwise what they are.
  static const wchar_t* ForeignEncoding(const std::string& bytes, bool fromStart);

 private:
  // Reads one file's tail into *bytes, with the notes on it; false (and
  // noted) when it cannot be read or is in another encoding. lastDay: the
  // file holds some of the day's restarts, whose counts it then leaves
  // incomplete.
  bool ReadOneFile(const std::wstring& folder, const LogFileInfo& file, bool newest, bool lastDay, std::string* bytes,
                bool* fromMiddle, LogScanResult* result) const;
  // Reads the files, newest first: all of the last day's, then older ones
  // until EntryCount entries are found (a bounded number of them). Gives
  // each file's entries; their notes and restarts go into result.
  std::vector<std::vector<LogEntryView>> ReadFiles(const std::wstring& folder, const std::vector<LogFileInfo>& files,
                                                   LogScanResult* result) const;

  const LogScanOptions Options;
};
