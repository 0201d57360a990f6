// The file system's facts as they cross from the helper process: every
// field comes back as it went, and a reply cut short, grown or out of range
// is refused rather than read.

#include "status/FileSystemFacts.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/status/StatusTestSupport.h"

namespace {

using namespace statustest;

// Both tests build on this one filled-in value. Answered, the entry's DatedNow and the entry's
// Message are left unset on purpose of the checks below, which tell what the decoder supplies
// itself from what it copies.
FileSystemFacts Sample() {
  FileSystemFacts facts;
  facts.ProgramExists = true;
  LogScanResult& log = facts.Log;
  log.FolderReadable = true;
  log.HasNewest = true;
  log.Newest.Name = L"Vesk_NurvoD_Log_2026031514.txt";
  log.Newest.Hour = Time(2026, 3, 15, 14, 0);
  log.Newest.LastWriteLocal = 133000000000000000ULL;
  log.Newest.Size = 4242;
  log.NewestUnreadable = true;
  log.NewestError = ERROR_SHARING_VIOLATION;
  log.FilesFound = 3;
  log.FilesRead = 2;
  // Bytes and Text carry the same message, one as code page 949 and one as wide text. The parsed
  // Message member stays empty, so a kind or service found after decoding cannot have been copied
  // from here.
  LogEntryView entry{};
  entry.Time = Time(2026, 3, 15, 14, 1, 2, 3);
  entry.Ticks = 133000000000000123ULL;
  entry.ThreadId = 77;
  entry.Bytes = Cp949(Message(kStartSucceeded, L"VeskD"));
  entry.Text = Message(kStartSucceeded, L"VeskD");
  entry.Cut = true;
  entry.Undecodable = true;
  entry.File = log.Newest.Name;
  log.Entries.push_back(entry);
  log.OlderFilesLeft = 5;
  log.BytesRead = 123456;
  // Day and Window get different counts (4 and 2) in different counters, so a decoder that swapped
  // the two would be noticed.
  log.Restarts[1].Day.Restarted = 4;
  log.Restarts[1].Window.RestartFailed = 2;
  log.Restarts[1].HasLast = true;
  log.Restarts[1].LastTicks = 99;
  log.Restarts[1].LastKind = MessageKind::StartFailed;
  log.CountsComplete = false;
  log.FutureFiles = {L"Vesk_NurvoD_Log_2099010100.txt"};
  log.Notes = {L"a note", L"\uD55C\uAE00 note"};
  return facts;
}

TEST(FileSystemFactsTest, FactsAndAskComeBackAsTheyWent) {
  const FileSystemFacts sent = Sample();
  FileSystemFacts got;
  ASSERT_TRUE(DecodeFacts(EncodeFacts(sent), &got));
  // Sample() never sets this flag; a successful decode has to raise it, and the refused replies in
  // the next test must leave it false.
  EXPECT_TRUE(got.Answered);
  EXPECT_TRUE(got.ProgramExists);
  const LogScanResult& a = sent.Log;
  const LogScanResult& b = got.Log;
  EXPECT_EQ(a.Newest.Name, b.Newest.Name);
  // SYSTEMTIME is eight WORDs with no padding, so comparing raw bytes compares exactly its fields.
  EXPECT_EQ(0, memcmp(&a.Newest.Hour, &b.Newest.Hour, sizeof a.Newest.Hour));
  EXPECT_EQ(a.Newest.LastWriteLocal, b.Newest.LastWriteLocal);
  EXPECT_EQ(a.Newest.Size, b.Newest.Size);
  EXPECT_EQ(a.NewestUnreadable, b.NewestUnreadable);
  EXPECT_EQ(a.NewestError, b.NewestError);
  EXPECT_EQ(a.FilesFound, b.FilesFound);
  EXPECT_EQ(a.FilesRead, b.FilesRead);
  ASSERT_EQ(1u, b.Entries.size());
  EXPECT_EQ(a.Entries[0].Ticks, b.Entries[0].Ticks);
  EXPECT_EQ(a.Entries[0].ThreadId, b.Entries[0].ThreadId);
  EXPECT_EQ(a.Entries[0].Bytes, b.Entries[0].Bytes);
  EXPECT_EQ(a.Entries[0].Text, b.Entries[0].Text);
  EXPECT_TRUE(b.Entries[0].Cut && b.Entries[0].Undecodable && !b.Entries[0].DatedNow);
  EXPECT_EQ(MessageKind::StartSucceeded, b.Entries[0].Message.Kind) << "named again from its bytes";
  ASSERT_NE(nullptr, b.Entries[0].Message.Service);
  EXPECT_STREQ("VeskD", b.Entries[0].Message.Service->ServiceName);
  EXPECT_EQ(a.OlderFilesLeft, b.OlderFilesLeft);
  EXPECT_EQ(a.BytesRead, b.BytesRead);
  EXPECT_EQ(4, b.Restarts[1].Day.Restarted);
  EXPECT_EQ(2, b.Restarts[1].Window.RestartFailed);
  EXPECT_TRUE(b.Restarts[1].HasLast);
  EXPECT_EQ(99u, b.Restarts[1].LastTicks);
  EXPECT_EQ(MessageKind::StartFailed, b.Restarts[1].LastKind);
  EXPECT_FALSE(b.CountsComplete);
  EXPECT_EQ(a.FutureFiles, b.FutureFiles);
  EXPECT_EQ(a.Notes, b.Notes);

  FileSystemAsk ask;
  ask.Scan.Directory = L"C:\\\uD55C\uAE00\\Log";
  ask.Scan.NowLocal = 1234;
  ask.Scan.EntryCount = 10;
  ask.Scan.TailBytes = 128 * 1024;
  ask.Scan.WindowTicks = 36000000000ULL;
  ask.Program = L"C:\\Halmo\\Halmo_01.exe";
  FileSystemAsk back;
  ASSERT_TRUE(DecodeAsk(EncodeAsk(ask), &back));
  EXPECT_EQ(ask.Scan.Directory, back.Scan.Directory);
  EXPECT_EQ(ask.Scan.NowLocal, back.Scan.NowLocal);
  EXPECT_EQ(ask.Scan.EntryCount, back.Scan.EntryCount);
  EXPECT_EQ(ask.Scan.TailBytes, back.Scan.TailBytes);
  EXPECT_EQ(ask.Scan.WindowTicks, back.Scan.WindowTicks);
  EXPECT_EQ(ask.Program, back.Program);
}

TEST(FileSystemFactsTest, AShortLongOrOutOfRangeReplyIsRefused) {
  const std::string bytes = EncodeFacts(Sample());
  // The loop stops one byte before the full length, which is the valid reply. Each cut gets a
  // fresh result, so nothing carries over from the cut before.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    FileSystemFacts got;
    EXPECT_FALSE(DecodeFacts(bytes.substr(0, cut), &got)) << "cut to " << cut;
  }
  FileSystemFacts got;
  // One surplus byte is enough for refusal: the decoder must end exactly where the reply does.
  EXPECT_FALSE(DecodeFacts(bytes + "x", &got));
  // A count far beyond what the bytes hold (the entries' count is the
  // ninth field, after 4 + 4 + 4 + the newest file + 4 + 4 + 8 + 8 bytes).
  std::string huge = bytes;
  // For the 30-character sample name this is 4 + 60 + 16 + 8 + 8 = 96 bytes, which puts the
  // entries' count at offset 12 + 96 + 24 = 132. A field added ahead of the entries must be added
  // to these sums, or the patch below hits another field.
  const size_t newestFile = 4 + Sample().Log.Newest.Name.size() * sizeof(wchar_t) + sizeof(SYSTEMTIME) + 8 + 8;
  const size_t entries = 4 + 4 + 4 + newestFile + 4 + 4 + 8 + 8;
  // Integers are little-endian, so offset 135 is the count's high byte: 1 becomes 0x7f000001, over
  // two billion entries.
  huge[entries + 3] = '\x7f';
  EXPECT_FALSE(DecodeFacts(huge, &got));
  EXPECT_FALSE(got.Answered);
  FileSystemAsk ask;
  EXPECT_FALSE(DecodeAsk(std::string(3, '\0'), &ask));
}

}  // namespace
