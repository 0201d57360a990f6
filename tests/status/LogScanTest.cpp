// The log read back from real files in a folder of the test's own, with the
// clock fixed, so that hours, days and midnight can be placed at will.

#include "status/LogScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace statustest;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

LogScanResult Scan(const std::string& directory, const SYSTEMTIME& now, size_t entries = 10,
                   size_t tailBytes = 128 * 1024, ULONGLONG windowMinutes = 60) {
  LogScanOptions options;
  options.WindowTicks = windowMinutes * 60 * kTicksPerSecond;
  options.Directory = Wide(directory);
  EXPECT_TRUE(TimeToTicks(now, &options.NowLocal));
  options.EntryCount = entries;
  options.TailBytes = tailBytes;
  return LogScan(options).Run();
}

int Row(const char* name) {
  for (int i = 0; i < WatchedServiceCount; ++i) {
    if (std::string(WatchedServices[i].ServiceName) == name) return i;
  }
  return -1;
}

bool HasNote(const LogScanResult& result, const std::wstring& part) {
  for (const std::wstring& note : result.Notes) {
    if (note.find(part) != std::wstring::npos) return true;
  }
  return false;
}

std::wstring Notes(const LogScanResult& result) {
  std::wstring all;
  for (const std::wstring& note : result.Notes) all += note + L"\n";
  return all;
}

// Half past midnight: the file of 23:00 was current until about 00:10, so it
// holds entries stamped after midnight, which belong to the next day.
TEST(LogScanTest, CountsEachSiblingsRestartsOverTheLastDayAcrossMidnight) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 0, 30);
  const std::string late = dir.path() + LogFileName(Time(2026, 3, 14, 23, 0));
  // Two restarts at once (MarnD and VozurirErodevIzudeva40), their entries
  // alternating, as two event threads write them.
  ASSERT_TRUE(WriteBytes(late, Entry(Time(2026, 3, 14, 23, 40, 0, 45), 11, Message(kStopFailed, L"MarnD")) +
                                   Entry(Time(2026, 3, 14, 23, 40, 0, 47), 12, Message(kStopFailed, L"VozurirErodevIzudeva40")) +
                                   Entry(Time(2026, 3, 14, 23, 40, 1, 50), 11, Message(kStartSucceeded, L"MarnD")) +
                                   Entry(Time(2026, 3, 14, 23, 40, 1, 52), 12, Message(kStartFailed, L"VozurirErodevIzudeva40")) +
                                   Entry(Time(2026, 3, 15, 0, 5, 1, 7), 13, Message(kStartSucceeded, L"MarnD"))));
  // The hour after: opened at 00:10, healthy, empty.
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 0, 0)), ""));
  // Twenty hours ago: a sibling that was not installed, two minutes running.
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 14, 4, 0)),
                         Entry(Time(2026, 3, 14, 4, 31, 1), 20, Message(kOpenFailed, L"Vesk_VididE")) +
                             Entry(Time(2026, 3, 14, 4, 32, 1), 21, Message(kOpenFailed, L"Vesk_VididE"))));
  // Two days ago: outside the day.
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 13, 1, 0)),
                         Entry(Time(2026, 3, 13, 1, 0, 1), 30, Message(kStartSucceeded, L"VeskD"))));

  const LogScanResult result = Scan(dir.path(), now, 3);
  ASSERT_TRUE(result.FolderReadable);
  EXPECT_TRUE(result.CountsComplete) << Notes(result);
  EXPECT_TRUE(result.Notes.empty()) << Notes(result);
  EXPECT_EQ(4u, result.FilesFound);
  ASSERT_TRUE(result.HasNewest);
  EXPECT_EQ(Wide(LogFileName(Time(2026, 3, 15, 0, 0))), result.Newest.Name);
  EXPECT_EQ(0u, result.Newest.Size);

  const SiblingRestarts& veskd = result.Restarts[Row("VeskD")];
  const SiblingRestarts& marnd = result.Restarts[Row("MarnD")];
  const SiblingRestarts& box = result.Restarts[Row("VozurirErodevIzudeva40")];
  const SiblingRestarts& vidid = result.Restarts[Row("Vesk_VididE")];
  EXPECT_EQ(0, veskd.Day.Attempts());
  EXPECT_EQ(2, marnd.Day.Attempts());
  EXPECT_EQ(2, marnd.Day.Restarted);
  EXPECT_EQ(2, marnd.Window.Attempts());
  EXPECT_EQ(1, box.Day.Attempts());
  EXPECT_EQ(0, box.Day.Restarted);
  EXPECT_EQ(1, box.Window.Attempts());
  EXPECT_EQ(2, vidid.Day.Attempts());
  EXPECT_EQ(0, vidid.Window.Attempts());

  // The last three entries, oldest first, dated by their file; the one after
  // midnight on the 15th.
  ASSERT_EQ(3u, result.Entries.size());
  const LogEntryView& last = result.Entries[2];
  EXPECT_EQ(15, last.Time.wDay);
  EXPECT_EQ(0, last.Time.wHour);
  EXPECT_EQ(5, last.Time.wMinute);
  EXPECT_EQ(7, last.Time.wMilliseconds);
  EXPECT_EQ(13u, last.ThreadId);
  EXPECT_EQ(L"* SUCCESS : MarnD 서비스가 정상적으로 재시작되었습니다.", last.Text);
  EXPECT_EQ(MessageKind::StartSucceeded, last.Message.Kind);
  EXPECT_EQ(&WatchedServices[Row("MarnD")], last.Message.Service);
  EXPECT_FALSE(last.Cut);
  EXPECT_FALSE(last.Undecodable);
  EXPECT_EQ(14, result.Entries[0].Time.wDay);
  EXPECT_EQ(L"* SUCCESS : MarnD 서비스가 정상적으로 재시작되었습니다.", result.Entries[0].Text);
  EXPECT_EQ(L"* ERROR : VozurirErodevIzudeva40 서비스가 시작되지 못했습니다.", result.Entries[1].Text);
  EXPECT_EQ(MessageKind::StartFailed, result.Entries[1].Message.Kind);
}

// A quiet watchdog: the newest files are empty, the last entries come from
// older files, even older than a day.
TEST(LogScanTest, LastEntriesComeFromOlderFilesWhenTheNewestAreEmpty) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 12, 20);
  for (int hour = 0; hour <= 12; ++hour) ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, hour, 0)), ""));
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 12, 9, 0)),
                         Entry(Time(2026, 3, 12, 9, 1, 0), 5, Message(kStopFailed, L"VeskD")) +
                             Entry(Time(2026, 3, 12, 9, 1, 1), 5, Message(kStartSucceeded, L"VeskD"))));
  const LogScanResult result = Scan(dir.path(), now);
  ASSERT_EQ(2u, result.Entries.size());
  EXPECT_EQ(12, result.Entries[0].Time.wDay);
  EXPECT_EQ(MessageKind::StopFailed, result.Entries[0].Message.Kind);
  EXPECT_EQ(0, result.Restarts[Row("VeskD")].Day.Attempts());
  EXPECT_EQ(Wide(LogFileName(Time(2026, 3, 15, 12, 0))), result.Newest.Name);

  const LogScanResult none = Scan(dir.path(), now, 0);
  EXPECT_TRUE(none.Entries.empty());
}

// The file ends inside an entry: inside a Korean character, inside the
// message, inside the stamp. What is whole is read; the cut entry is shown as
// far as it goes and is not counted as a restart.
TEST(LogScanTest, TornLastEntryIsShownCutAndNotCounted) {
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 30);
  const SYSTEMTIME at = Time(2026, 3, 15, 14, 7, 0, 45);
  const std::string whole = Entry(at, 1532, Message(kStopFailed, L"MarnD"));
  const std::string started = Entry(Time(2026, 3, 15, 14, 7, 1, 50), 1532, Message(kStartSucceeded, L"MarnD"));
  const std::string prefix = "[14:07:01:50] (1532) ";
  // "* SUCCESS : MarnD 서비스가 정상적으로 재" and half of "시".
  const std::string halfCharacter = prefix + Cp949(L"* SUCCESS : MarnD 서비스가 정상적으로 재") + Cp949(L"시").substr(0, 1);
  ASSERT_EQ(0, started.compare(0, halfCharacter.size() - 1, halfCharacter.substr(0, halfCharacter.size() - 1)));

  struct Case {
    const char* Name;
    std::string Tail;
    bool EntryShown;
    std::wstring Text;
  } cases[] = {
      {"inside a character", halfCharacter, true, L"* SUCCESS : MarnD 서비스가 정상적으로 재"},
      {"before the line end", started.substr(0, started.size() - 4), true,
       L"* SUCCESS : MarnD 서비스가 정상적으로 재시작되었습니다."},
      {"inside the stamp", "[14:07:0", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDirectory dir;
    ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(at), whole + c.Tail));
    const LogScanResult result = Scan(dir.path(), now);
    EXPECT_TRUE(HasNote(result, L"ends inside an entry")) << Notes(result);
    ASSERT_EQ(c.EntryShown ? 2u : 1u, result.Entries.size());
    EXPECT_EQ(L"* ERROR : MarnD 서비스가 이미 중단되었거나 중단에 실패하였습니다.", result.Entries[0].Text);
    EXPECT_FALSE(result.Entries[0].Cut);
    if (c.EntryShown) {
      const LogEntryView& cut = result.Entries[1];
      EXPECT_TRUE(cut.Cut);
      EXPECT_EQ(c.Text, cut.Text);
      EXPECT_FALSE(cut.Undecodable);
    }
    // Only the start step's entry makes a restart; a cut one is not known.
    const int expected = c.Text == L"* SUCCESS : MarnD 서비스가 정상적으로 재시작되었습니다." ? 1 : 0;
    EXPECT_EQ(expected, result.Restarts[Row("MarnD")].Day.Attempts());
  }
}

// Files that another program wrote in another encoding are named, not shown
// as mojibake, and the counts say they are incomplete; a good file beside
// them is still read.
TEST(LogScanTest, FilesInAnotherEncodingAreNamedAndLeftOut) {
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 30);
  const std::wstring text = L"[14:07:01:50] (1532) " + Message(kStartSucceeded, L"MarnD") + L"\r\n\r\n";
  std::string utf8;
  {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], size, nullptr, nullptr);
  }
  const std::string utf16(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  struct Case {
    const char* Name;
    std::string Bytes;
    const wchar_t* Said;
  } cases[] = {
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8, L"UTF-8 (it begins with a UTF-8 byte-order mark)"},
      {"UTF-8 without one", utf8, L"but UTF-8;"},
      {"UTF-16 with a byte-order mark", "\xFF\xFE" + utf16, L"UTF-16 (it begins with a UTF-16 byte-order mark)"},
      {"UTF-16 without one", utf16, L"zero bytes in alternating positions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDirectory dir;
    ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0)), c.Bytes));
    ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 13, 0)),
                           Entry(Time(2026, 3, 15, 13, 50, 1), 7, Message(kStartSucceeded, L"VeskD"))));
    const LogScanResult result = Scan(dir.path(), now);
    EXPECT_TRUE(HasNote(result, c.Said)) << Notes(result);
    EXPECT_TRUE(HasNote(result, Wide(LogFileName(Time(2026, 3, 15, 14, 0))) + L" is not in code page 949")) << Notes(result);
    EXPECT_FALSE(result.CountsComplete);
    ASSERT_EQ(1u, result.Entries.size());
    EXPECT_EQ(L"* SUCCESS : VeskD 서비스가 정상적으로 재시작되었습니다.", result.Entries[0].Text);
    EXPECT_EQ(1, result.Restarts[Row("VeskD")].Day.Attempts());
    EXPECT_EQ(0, result.Restarts[Row("MarnD")].Day.Attempts());
  }
}

// Lines that are no entries are counted and left out; bytes that are not
// code page 949 are shown as far as they read and said so; a message of no
// one known is shown as unknown.
TEST(LogScanTest, MalformedLinesAndBadBytesAreReportedNotFatal) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 30);
  const std::string bytes = "garbage without a stamp\r\n" + Entry(Time(2026, 3, 15, 14, 1), 1, Message(kStopFailed, L"VeskD")) +
                            "[25:00:00:0] (1) an hour that is none\r\n" + "[14:02:00:1000] (1) four digits of ms\r\n" +
                            "[14:02:00:5] (x) no thread\r\n" + "[14:03:00:5] (2) \x80\xFF bad\r\n\r\n" +
                            "[14:04:00:5] (3) something else\r\n\r\n" +
                            Entry(Time(2026, 3, 15, 14, 5), 4, Message(kStartSucceeded, L"VeskD"));
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0)), bytes));
  const LogScanResult result = Scan(dir.path(), now);
  EXPECT_TRUE(HasNote(result, L"4 lines are not a log entry")) << Notes(result);
  EXPECT_TRUE(HasNote(result, L"1 entry is not valid code page 949")) << Notes(result);
  ASSERT_EQ(4u, result.Entries.size());
  EXPECT_TRUE(result.Entries[1].Undecodable);
  EXPECT_EQ(MessageKind::Unknown, result.Entries[1].Message.Kind);
  EXPECT_EQ(L"something else", result.Entries[2].Text);
  EXPECT_EQ(MessageKind::Unknown, result.Entries[2].Message.Kind);
  EXPECT_EQ(nullptr, result.Entries[2].Message.Service);
  EXPECT_EQ(1, result.Restarts[Row("VeskD")].Day.Attempts());
}

// A file of several megabytes is read only at its tail: the restart at its
// start is not seen, the last entries are, and the counts say so.
TEST(LogScanTest, HugeFileIsReadOnlyAtItsTail) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 50);
  std::string bytes = Entry(Time(2026, 3, 15, 14, 0, 1), 9, Message(kStartSucceeded, L"MarnD"));
  const std::string filler = Entry(Time(2026, 3, 15, 14, 10), 8, L"* ERROR : VeskD용 소켓 Create실패");
  while (bytes.size() < 4 * 1024 * 1024) bytes += filler;
  bytes += Entry(Time(2026, 3, 15, 14, 40, 1), 10, Message(kStartSucceeded, L"Vesk_VididE"));
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0)), bytes));
  const LogScanResult result = Scan(dir.path(), now, 10, 64 * 1024);
  EXPECT_TRUE(HasNote(result, L"only its last 64 KiB were read")) << Notes(result);
  EXPECT_FALSE(result.CountsComplete);
  EXPECT_EQ(0, result.Restarts[Row("MarnD")].Day.Attempts());
  EXPECT_EQ(1, result.Restarts[Row("Vesk_VididE")].Day.Attempts());
  ASSERT_EQ(10u, result.Entries.size());
  EXPECT_EQ(MessageKind::ProbeCreate, result.Entries[0].Message.Kind);
  EXPECT_EQ(L"* SUCCESS : Vesk_VididE 서비스가 정상적으로 재시작되었습니다.", result.Entries[9].Text);
  EXPECT_EQ(0u, Notes(result).find(Wide(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0))))) << Notes(result);
}

TEST(LogScanTest, MissingFolderOrAFileInItsPlaceIsReported) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 50);
  const LogScanResult missing = Scan(dir.path() + "Log_Vesk_NurvoDServer", now);
  EXPECT_FALSE(missing.FolderReadable);
  EXPECT_TRUE(missing.FolderError == ERROR_FILE_NOT_FOUND || missing.FolderError == ERROR_PATH_NOT_FOUND)
      << missing.FolderError;
  // Read-only: the folder was not made.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((dir.path() + "Log_Vesk_NurvoDServer").c_str()));

  ASSERT_TRUE(WriteBytes(dir.path() + "notafolder", "x"));
  const LogScanResult file = Scan(dir.path() + "notafolder", now);
  EXPECT_FALSE(file.FolderReadable);
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), file.FolderError);

  const LogScanResult empty = Scan(dir.path(), now);
  EXPECT_TRUE(empty.FolderReadable);
  EXPECT_FALSE(empty.HasNewest);
  EXPECT_EQ(0u, empty.FilesFound);
}

// The current hour's file held by a program that shares nothing: its
// restarts are unknown (a note alone would leave the counts looking whole);
// an older file held so only makes the counts lower bounds.
TEST(LogScanTest, ACurrentFileThatCannotBeReadMakesTheRestartsUnknown) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 50);
  const SYSTEMTIME earlier = Time(2026, 3, 15, 13, 20);
  WriteLog(dir.path(), {{earlier, Message(kStartSucceeded, L"MarnD")}, {Time(2026, 3, 15, 14, 5), Message(kStartSucceeded, L"VeskD")}});
  for (const SYSTEMTIME& held : {Time(2026, 3, 15, 14, 5), earlier}) {
    SCOPED_TRACE(held.wHour);
    const base::FileHandle holder(CreateFileA((dir.path() + LogFileName(held)).c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.valid());
    const LogScanResult result = Scan(dir.path(), now);
    EXPECT_TRUE(result.FolderReadable);
    EXPECT_FALSE(result.CountsComplete);
    EXPECT_TRUE(HasNote(result, L"could not be read (error 32")) << Cp949(Notes(result));
    EXPECT_EQ(held.wHour == 14, result.NewestUnreadable);
    if (held.wHour == 14) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), result.NewestError);
    }
  }
}

// Only the watchdog's own names count; a name that is no date is said.
TEST(LogScanTest, OnlyTheWatchdogsFileNamesCount) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 50);
  const std::string entry = Entry(Time(2026, 3, 15, 14, 1), 1, Message(kStartSucceeded, L"VeskD"));
  for (const char* name : {"Other_Log_2026031514.txt", "Vesk_NurvoD_Log_202603151.txt", "Vesk_NurvoD_Log_2026031514.log",
                           "Vesk_NurvoD_Log_2026131514.txt", "Vesk_NurvoD_Log_2026031524.txt", "vesk_nurvod_Log_2026031514.txt.bak"}) {
    ASSERT_TRUE(WriteBytes(dir.path() + name, entry)) << name;
  }
  ASSERT_TRUE(WriteBytes(dir.path() + "Vesk_NurvoD_Log_2026023014.txt", entry));
  CreateDirectoryA((dir.path() + "Vesk_NurvoD_Log_2026031513.txt").c_str(), nullptr);
  const LogScanResult result = Scan(dir.path(), now);
  EXPECT_EQ(0u, result.FilesFound);
  EXPECT_FALSE(result.HasNewest);
  EXPECT_TRUE(HasNote(result, L"Vesk_NurvoD_Log_2026023014.txt names no real date")) << Notes(result);
  EXPECT_EQ(0, result.Restarts[Row("VeskD")].Day.Attempts());
}

// A stamp earlier than its file's hour (a clock set back, or a stamp taken
// just before the turn and written into the new file) is dated the day that
// puts it nearest the file, never the next day: 09:59:59 in the file of
// 10:00 is two hours old at noon, not in the last hour for a day to come.
TEST(LogScanTest, StampBeforeItsFilesHourIsDatedNearestTheFileNeverInTheFuture) {
  struct Case {
    const char* Name;
    SYSTEMTIME FileHour;
    SYSTEMTIME Stamp;  // the stamp's time of day; its date is the one expected
    SYSTEMTIME Now;
    int InWindow;      // of the 60 min window
    bool DatedNow;
  } cases[] = {
      {"a second before the hour, read two hours later", Time(2026, 3, 15, 10, 0), Time(2026, 3, 15, 9, 59, 59),
       Time(2026, 3, 15, 12, 0), 0, false},
      {"a second before the hour, read at once", Time(2026, 3, 15, 10, 0), Time(2026, 3, 15, 9, 59, 59),
       Time(2026, 3, 15, 10, 0, 30), 1, false},
      {"a clock set back by three hours", Time(2026, 3, 15, 10, 0), Time(2026, 3, 15, 7, 10),
       Time(2026, 3, 15, 11, 30), 0, false},
      {"after midnight in the file of 23:00", Time(2026, 3, 14, 23, 0), Time(2026, 3, 15, 0, 5),
       Time(2026, 3, 15, 0, 30), 1, false},
      {"before midnight in the file of 00:00", Time(2026, 3, 15, 0, 0), Time(2026, 3, 14, 23, 59, 58),
       Time(2026, 3, 15, 0, 20), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDirectory dir;
    ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(c.FileHour), Entry(c.Stamp, 3, Message(kStartSucceeded, L"VeskD"))));
    const LogScanResult result = Scan(dir.path(), c.Now);
    ASSERT_EQ(1u, result.Entries.size()) << Notes(result);
    const SYSTEMTIME& dated = result.Entries[0].Time;
    EXPECT_EQ(c.Stamp.wDay, dated.wDay);
    EXPECT_EQ(c.Stamp.wHour, dated.wHour);
    EXPECT_EQ(c.Stamp.wSecond, dated.wSecond);
    EXPECT_EQ(c.DatedNow, result.Entries[0].DatedNow);
    EXPECT_EQ(1, result.Restarts[Row("VeskD")].Day.Restarted);
    EXPECT_EQ(c.InWindow, result.Restarts[Row("VeskD")].Window.Restarted);
  }

  // Stamped after now in the current file (the clock went back after it was
  // written): dated now, said, counted as recent.
  testsupport::TempDirectory dir;
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0)),
                         Entry(Time(2026, 3, 15, 14, 50), 3, Message(kStartSucceeded, L"VeskD"))));
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 20);
  const LogScanResult result = Scan(dir.path(), now);
  ASSERT_EQ(1u, result.Entries.size());
  EXPECT_TRUE(result.Entries[0].DatedNow);
  EXPECT_EQ(14, result.Entries[0].Time.wHour);
  EXPECT_EQ(20, result.Entries[0].Time.wMinute);
  EXPECT_EQ(15, result.Entries[0].Time.wDay);
  EXPECT_TRUE(HasNote(result, L"1 entry is stamped after now (the clock was set back) and dated now")) << Notes(result);
  EXPECT_EQ(1, result.Restarts[Row("VeskD")].Window.Restarted);
}

// The three outcomes of a restart attempt are counted apart: a sibling that
// is not installed (OpenService errors) and one that is disabled (its start
// fails every minute) are never counted as restarted.
TEST(LogScanTest, RestartOutcomesAreCountedApartInTheWindowAndTheDay) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 30);
  std::string bytes;
  for (int minute = 0; minute < 30; ++minute) {
    bytes += Entry(Time(2026, 3, 15, 14, minute, 1), 40, Message(kOpenFailed, L"Vesk_VididE"));
    bytes += Entry(Time(2026, 3, 15, 14, minute, 1, 5), 41, Message(kStopFailed, L"VozurirErodevIzudeva40"));
    bytes += Entry(Time(2026, 3, 15, 14, minute, 2), 41, Message(kStartFailed, L"VozurirErodevIzudeva40"));
  }
  bytes += Entry(Time(2026, 3, 15, 14, 10, 3), 42, Message(kStartSucceeded, L"MarnD"));
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0)), bytes));
  ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 9, 0)),
                         Entry(Time(2026, 3, 15, 9, 10, 3), 43, Message(kStartSucceeded, L"MarnD")) +
                             Entry(Time(2026, 3, 15, 9, 20, 3), 43, Message(kStartFailed, L"MarnD"))));
  // A window of 15 min: from 14:15 on.
  const LogScanResult result = Scan(dir.path(), now, 10, 128 * 1024, 15);
  const SiblingRestarts& vidid = result.Restarts[Row("Vesk_VididE")];
  const SiblingRestarts& box = result.Restarts[Row("VozurirErodevIzudeva40")];
  const SiblingRestarts& marnd = result.Restarts[Row("MarnD")];
  EXPECT_EQ(0, vidid.Day.Restarted);
  EXPECT_EQ(30, vidid.Day.NotInstalled);
  EXPECT_EQ(15, vidid.Window.NotInstalled);
  EXPECT_EQ(0, vidid.Window.Restarted);
  EXPECT_EQ(MessageKind::OpenFailed, vidid.LastKind);
  EXPECT_EQ(0, box.Day.Restarted);
  EXPECT_EQ(30, box.Day.RestartFailed);
  EXPECT_EQ(15, box.Window.RestartFailed);
  EXPECT_EQ(MessageKind::StartFailed, box.LastKind);
  EXPECT_EQ(2, marnd.Day.Restarted);
  EXPECT_EQ(1, marnd.Day.RestartFailed);
  EXPECT_EQ(0, marnd.Window.Attempts());
  ASSERT_TRUE(marnd.HasLast);
  EXPECT_EQ(MessageKind::StartSucceeded, marnd.LastKind);
  EXPECT_EQ(10, TicksToTime(marnd.LastTicks).wMinute);
  EXPECT_EQ(14, TicksToTime(marnd.LastTicks).wHour);
  EXPECT_FALSE(result.Restarts[Row("VeskD")].HasLast);
}

// Zeros that a crash leaves in a file do not make it "UTF-16": only the lines
// that hold them are malformed, and the restarts around them still count.
TEST(LogScanTest, ZeroBytesMakeOnlyTheirLinesMalformed) {
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 30);
  const std::string before = Entry(Time(2026, 3, 15, 14, 1), 1, Message(kStartSucceeded, L"VeskD"));
  const std::string after = Entry(Time(2026, 3, 15, 14, 2), 1, Message(kStartSucceeded, L"MarnD"));
  struct Case {
    const char* Name;
    std::string Bytes;
    int MarnD;
    const wchar_t* Note;
  } cases[] = {
      {"a run of zeros at the end", before + after + std::string(4096, '\0'), 1, L"1 line is not a log entry"},
      {"an odd run of zeros at the end", before + after + std::string(7, '\0'), 1, L"1 line is not a log entry"},
      {"one zero inside an entry", before + after.substr(0, 30) + std::string(1, '\0') + after.substr(31), 0,
       L"1 line is not a log entry"},
      {"a single zero after a torn entry", before + after + "[14:03:00:0] (1) * SUCC" + std::string(1, '\0'), 1,
       L"1 line is not a log entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDirectory dir;
    ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Time(2026, 3, 15, 14, 0)), c.Bytes));
    const LogScanResult result = Scan(dir.path(), now);
    EXPECT_FALSE(HasNote(result, L"not in code page 949")) << Notes(result);
    EXPECT_TRUE(HasNote(result, c.Note)) << Notes(result);
    EXPECT_FALSE(HasNote(result, L"ends inside an entry")) << Notes(result);
    EXPECT_EQ(1, result.Restarts[Row("VeskD")].Day.Restarted);
    EXPECT_EQ(c.MarnD, result.Restarts[Row("MarnD")].Day.Restarted);
  }
}

// Beyond the day, at most 48 older files are read for the last entries; the
// rest are said to be left.
TEST(LogScanTest, OlderFilesBeyondTheLimitAreSaid) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 30);
  for (int hour = 0; hour < 60; ++hour) {
    ASSERT_TRUE(WriteBytes(dir.path() + LogFileName(Shifted(Time(2026, 3, 13, 12, 0), -60LL * hour)), ""));
  }
  const LogScanResult result = Scan(dir.path(), now);
  EXPECT_EQ(12u, result.OlderFilesLeft);
  EXPECT_TRUE(HasNote(result, L"only 48 files older than a day were read for the last entries; 12 older ones were not"))
      << Notes(result);
}

}  // namespace

namespace {

// Files named for a future hour (2099, 9999, or two hours ahead) are no
// restarts "0 min ago": left out of the entries and the counts, and named;
// the next hour's file (a clock set back a little) still counts.
TEST(LogScanTest, FilesNamedForAFutureHourAreNamedApartAndNotCounted) {
  testsupport::TempDirectory dir;
  const SYSTEMTIME now = Time(2026, 3, 15, 14, 50);
  const std::wstring restarted = Message(kStartSucceeded, L"VeskD");
  for (const char* name : {"Vesk_NurvoD_Log_2099010100.txt", "Vesk_NurvoD_Log_9999123123.txt",
                           "Vesk_NurvoD_Log_2026031516.txt"}) {
    ASSERT_TRUE(WriteBytes(dir.path() + name, Entry(Time(2026, 3, 15, 14, 10), 1, restarted))) << name;
  }
  ASSERT_TRUE(WriteBytes(dir.path() + "Vesk_NurvoD_Log_2026031515.txt", Entry(Time(2026, 3, 15, 14, 40), 1, restarted)));
  const LogScanResult result = Scan(dir.path(), now);
  std::vector<std::wstring> future = result.FutureFiles;
  std::sort(future.begin(), future.end());
  EXPECT_EQ((std::vector<std::wstring>{L"Vesk_NurvoD_Log_2026031516.txt", L"Vesk_NurvoD_Log_2099010100.txt",
                                       L"Vesk_NurvoD_Log_9999123123.txt"}),
            future);
  EXPECT_EQ(1u, result.FilesFound);
  EXPECT_EQ(L"Vesk_NurvoD_Log_2026031515.txt", result.Newest.Name);
  EXPECT_EQ(1, result.Restarts[Row("VeskD")].Day.Restarted);
  EXPECT_EQ(1u, result.Entries.size());
}

}  // namespace
