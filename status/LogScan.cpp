#include "status/LogScan.h"

#include <algorithm>

#include "base/UniqueHandle.h"
#include "host/Resource.h"
#include "log/LogEntry.h"
#include "log/LogNames.h"
#include "status/SystemMessage.h"
#include "status/TimeText.h"

namespace {

constexpr ULONGLONG kTicksPerDay = 24 * kTicksPerHour;
// A file is current for an hour from its opening (a little more, as each
// turn comes an hour after the previous one ended), so its entries lie
// within two hours from the start of the hour it is named after.
constexpr ULONGLONG kFileSpan = 2 * kTicksPerHour;
// Beyond the files of the last day, how many older ones may be read to find
// the last entries: a watchdog quiet for longer shows fewer.
constexpr size_t kMaxOlderFiles = 48;

std::wstring Decode(const std::string& bytes, UINT codePage, bool* valid) {
  *valid = true;
  if (bytes.empty()) return std::wstring();
  const int size = static_cast<int>(bytes.size());
  int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  DWORD flags = MB_ERR_INVALID_CHARS;
  if (length <= 0) {
    *valid = false;
    flags = 0;
    length = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0) return std::wstring();
  }
  std::wstring text(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(codePage, flags, bytes.data(), size, &text[0], length);
  return text;
}

// The ASCII name, or empty when the name holds anything else.
std::string Narrow(const wchar_t* name) {
  std::string text;
  for (; *name; ++name) {
    if (*name > 0x7F) return std::string();
    text += static_cast<char>(*name);
  }
  return text;
}

// At most limit bytes from the end of the file; fromMiddle when more was there.
bool ReadTail(const std::wstring& path, size_t limit, std::string* bytes, bool* fromMiddle, ULONGLONG* size) {
  base::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return false;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file.get(), &length) || length.QuadPart < 0) return false;
  *size = static_cast<ULONGLONG>(length.QuadPart);
  *fromMiddle = *size > limit;
  if (*fromMiddle) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(*size - limit);
    if (!SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN)) return false;
  }
  bytes->assign(static_cast<size_t>(std::min<ULONGLONG>(*size, limit)), '\0');
  size_t got = 0;
  while (got < bytes->size()) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes->size() - got, 1 << 20));
    if (!ReadFile(file.get(), &(*bytes)[got], want, &read, nullptr)) return false;
    if (read == 0) break;  // the file shrank meanwhile
    got += read;
  }
  bytes->resize(got);
  return true;
}

// The hourly files of the folder, by the names the writer gives them, and
// the notes on those left out; false when the folder cannot be listed.
bool ListLogFiles(const std::wstring& folder, ULONGLONG nowLocal, std::vector<LogFileInfo>* files, LogScanResult* result) {
  WIN32_FIND_DATAW found;
  const base::FindHandle find(FindFirstFileW((folder + L"*").c_str(), &found));
  if (!find) {
    result->FolderError = GetLastError();
    if (result->FolderError != ERROR_FILE_NOT_FOUND) return false;
    result->FolderError = 0;
    return true;
  }
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    LogFileHour hour;
    const std::string name = Narrow(found.cFileName);
    if (name.empty() || !ParseLogFileName(name.c_str(), HALMO_SERVICE_NAME, &hour)) continue;
    LogFileInfo file{};
    file.Name = found.cFileName;
    file.Hour.wYear = static_cast<WORD>(hour.Year);
    file.Hour.wMonth = static_cast<WORD>(hour.Month);
    file.Hour.wDay = static_cast<WORD>(hour.Day);
    file.Hour.wHour = static_cast<WORD>(hour.Hour);
    ULONGLONG check;
    if (!TimeToTicks(file.Hour, &check)) {
      result->Notes.push_back(folder + file.Name + L" names no real date; it is left out");
      continue;
    }
    // The file of the current hour may be named a little ahead of a
    // clock set back; one named beyond the next hour holds no restart of
    // now, and its entries would be dated now.
    if (check > nowLocal + kTicksPerHour) {
      result->FutureFiles.push_back(file.Name);
      continue;
    }
    FILETIME local;
    file.LastWriteLocal = FileTimeToLocalFileTime(&found.ftLastWriteTime, &local) ? FileTimeTicks(local) : 0;
    file.Size = (static_cast<ULONGLONG>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    files->push_back(file);
  } while (FindNextFileW(find.get(), &found));
  return true;
}

// The notes on one file's entries: lines that are none, a cut last entry,
// stamps after now, bytes that are not code page 949.
void NoteEntries(const std::wstring& path, const std::string& bytes, const std::vector<LogEntryView>& entries,
                 size_t malformed, std::vector<std::wstring>* notes) {
  if (malformed > 0) {
    notes->push_back(path + L": " + std::to_wstring(malformed) +
                           (malformed == 1 ? L" line is" : L" lines are") + L" not a log entry and left out");
  }
  // A file that ends without a line end was cut inside its last entry,
  // unless that last line is a crash's zeros.
  const size_t lastLine = bytes.find_last_of('\n');
  const std::string tail = bytes.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  if (!tail.empty() && tail.find('\0') == std::string::npos) {
    notes->push_back(path + L" ends inside an entry: its last entry is cut off");
  }
  // "N entries are ...", for the entries that have the property.
  auto noteEntriesThat = [&](bool LogEntryView::*property, const wchar_t* what) {
    const size_t count = static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const LogEntryView& e) { return e.*property; }));
    if (count == 0) return;
    notes->push_back(path + L": " + std::to_wstring(count) + (count == 1 ? L" entry is" : L" entries are") + what);
  };
  noteEntriesThat(&LogEntryView::DatedNow, L" stamped after now (the clock was set back) and dated now");
  noteEntriesThat(&LogEntryView::Undecodable, L" not valid code page 949 and shown as far as it reads");
}

// The restart attempts among one file's entries, counted by sibling for
// the day and the window, and the last of each.
void CountRestarts(const std::vector<LogEntryView>& entries, ULONGLONG dayAgo, ULONGLONG windowStart,
                   SiblingRestarts (&restartsOf)[WatchedServiceCount]) {
  for (const LogEntryView& entry : entries) {
    if (!IsRestartAttempt(entry.Message.Kind) || !entry.Message.Service) continue;
    if (entry.Ticks <= dayAgo) continue;
    SiblingRestarts& restarts = restartsOf[entry.Message.Service - WatchedServices];
    auto add = [&](RestartTally& tally) {
      if (entry.Message.Kind == MessageKind::StartSucceeded) ++tally.Restarted;
      if (entry.Message.Kind == MessageKind::StartFailed) ++tally.RestartFailed;
      if (entry.Message.Kind == MessageKind::OpenFailed) ++tally.NotInstalled;
    };
    add(restarts.Day);
    if (entry.Ticks > windowStart) add(restarts.Window);
    // Of two attempts stamped alike, the one written later in a file wins.
    if (!restarts.HasLast || entry.Ticks >= restarts.LastTicks) {
      restarts.HasLast = true;
      restarts.LastTicks = entry.Ticks;
      restarts.LastKind = entry.Message.Kind;
    }
  }
}

ULONGLONG HourTicks(const LogFileInfo& file) {
  ULONGLONG ticks = 0;
  TimeToTicks(file.Hour, &ticks);
  return ticks;
}

// The folder's path with one separator at its end, for the files' names.
std::wstring WithSeparator(const std::wstring& directory) {
  const bool endsInSeparator = !directory.empty() && (directory.back() == L'\\' || directory.back() == L'/');
  return endsInSeparator ? directory : directory + L"\\";
}

// False (with the error in result) when the path is no folder that exists.
bool IsFolder(const std::wstring& directory, LogScanResult* result) {
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  result->FolderError = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
  return false;
}

// The last count entries of the files read newest first, oldest first.
std::vector<LogEntryView> LastEntries(std::vector<std::vector<LogEntryView>> newestFirst, size_t count) {
  std::vector<LogEntryView> entries;
  for (auto file = newestFirst.rbegin(); file != newestFirst.rend(); ++file) {
    for (LogEntryView& entry : *file) entries.push_back(std::move(entry));
  }
  if (entries.size() > count) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
  return entries;
}

}  // namespace

const wchar_t* LogScan::ForeignEncoding(const std::string& bytes, bool fromStart) {
  auto startsWith = [&](const char* mark, size_t length) {
    return fromStart && bytes.size() >= length && bytes.compare(0, length, mark, length) == 0;
  };
  if (startsWith("\xEF\xBB\xBF", 3)) return L"UTF-8 (it begins with a UTF-8 byte-order mark)";
  if (startsWith("\xFF\xFE", 2) || startsWith("\xFE\xFF", 2)) {
    return L"UTF-16 (it begins with a UTF-16 byte-order mark)";
  }
  // UTF-16 text has a zero in every other byte wherever it holds ASCII (the
  // stamps, the blanks, the names); the zeros a crash leaves at a file's end
  // come in runs, as many at even as at odd positions. So UTF-16 means many
  // zeros at one parity and few at the other.
  size_t zeros[2] = {0, 0};
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') ++zeros[i % 2];
  }
  const size_t more = std::max(zeros[0], zeros[1]), fewer = std::min(zeros[0], zeros[1]);
  if (more >= 4 && more * 8 >= bytes.size() && fewer * 8 <= more) {
    return L"UTF-16 or another encoding (zero bytes in alternating positions)";
  }
  // Zeros elsewhere make only their lines malformed (ParseEntries).
  // The watchdog's Korean in code page 949 is never valid UTF-8 (its
  // syllables' first bytes, 0xB0 to 0xC8, are mostly UTF-8 continuation
  // bytes), so non-ASCII text that decodes as UTF-8 was written by another
  // program in UTF-8.
  std::string text = bytes;
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool valid = false;
  if (!ascii) Decode(text, CP_UTF8, &valid);
  if (!ascii && valid) return L"UTF-8";
  return nullptr;
}

bool LogScan::DateStamp(ULONGLONG fileHourStart, ULONGLONG timeOfDay, ULONGLONG nowLocal, ULONGLONG* ticks) {
  const ULONGLONG dayStart = fileHourStart - fileHourStart % kTicksPerDay;
  const ULONGLONG spanEnd = fileHourStart + kFileSpan;
  bool found = false;
  ULONGLONG bestDistance = 0, best = 0;
  for (int days = -1; days <= 1; ++days) {
    if (days < 0 && dayStart < kTicksPerDay) continue;
    const ULONGLONG candidate = days < 0 ? dayStart - kTicksPerDay + timeOfDay : dayStart + days * kTicksPerDay + timeOfDay;
    const ULONGLONG distance = candidate < fileHourStart ? fileHourStart - candidate
                               : candidate > spanEnd    ? candidate - spanEnd
                                                        : 0;
    if (!found || distance < bestDistance) {
      found = true;
      bestDistance = distance;
      best = candidate;
    }
  }
  // The nearest day, even when it is after now: another day would move the
  // entry far from where its file says it was written.
  if (!found || best > nowLocal) return false;
  *ticks = best;
  return true;
}

std::vector<LogEntryView> LogScan::ParseEntries(const std::string& bytes, bool fromMiddle, const SYSTEMTIME& fileHour,
                                                ULONGLONG nowLocal, const std::wstring& fileName, size_t* malformed) {
  std::vector<LogEntryView> entries;
  *malformed = 0;
  SYSTEMTIME hour = fileHour;
  hour.wMinute = hour.wSecond = hour.wMilliseconds = 0;
  ULONGLONG hourStart = 0;
  if (!TimeToTicks(hour, &hourStart)) return entries;

  size_t at = 0;
  if (fromMiddle) {
    // The tail begins inside some line; the first whole one follows its end.
    const size_t end = bytes.find('\n');
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  while (at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    const bool last = end == std::string::npos;
    std::string line = bytes.substr(at, (last ? bytes.size() : end) - at);
    at = last ? bytes.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;

    LogEntryHead head{};
    if (line.find('\0') != std::string::npos || !ParseEntryHead(line.data(), line.size(), &head)) {
      ++*malformed;
      continue;
    }
    LogEntryView entry{};
    entry.ThreadId = head.ThreadId;
    entry.Bytes = line.substr(head.MessageAt);
    entry.Cut = last;
    bool valid = false;
    // A cut entry loses the first half of a character that its file's end split.
    const size_t whole = entry.Cut ? Cp949WholeLength(entry.Bytes.data(), entry.Bytes.size()) : entry.Bytes.size();
    entry.Text = Decode(entry.Bytes.substr(0, whole), 949, &valid);
    entry.Undecodable = !valid;
    entry.Message = IdentifyMessage(entry.Bytes);
    entry.File = fileName;
    const ULONGLONG timeOfDay = (head.Hour * 3600ULL + head.Minute * 60ULL + head.Second) * kTicksPerSecond +
                                head.Milliseconds * 10000ULL;
    entry.DatedNow = !DateStamp(hourStart, timeOfDay, nowLocal, &entry.Ticks);
    if (entry.DatedNow) entry.Ticks = nowLocal;
    entry.Time = TicksToTime(entry.Ticks);
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool LogScan::ReadOneFile(const std::wstring& folder, const LogFileInfo& file, bool newest, bool lastDay, std::string* bytes,
                       bool* fromMiddle, LogScanResult* result) const {
  ULONGLONG size = 0;
  if (!ReadTail(folder + file.Name, Options.TailBytes, bytes, fromMiddle, &size)) {
    const DWORD error = GetLastError();
    result->Notes.push_back(folder + file.Name + L" could not be read (" + ErrorWithText(error) + L")");
    if (lastDay) result->CountsComplete = false;
    if (newest) {
      result->NewestUnreadable = true;
      result->NewestError = error;
    }
    return false;
  }
  ++result->FilesRead;
  result->BytesRead += bytes->size();
  if (const wchar_t* encoding = ForeignEncoding(*bytes, !*fromMiddle)) {
    result->Notes.push_back(folder + file.Name + L" is not in code page 949 but " + encoding + L"; it is left out");
    if (lastDay) result->CountsComplete = false;
    return false;
  }
  if (*fromMiddle) {
    result->Notes.push_back(folder + file.Name + L" holds " + std::to_wstring(size) + L" bytes; only its last " +
                            std::to_wstring(Options.TailBytes / 1024) + L" KiB were read");
    if (lastDay) result->CountsComplete = false;
  }
  return true;
}

std::vector<std::vector<LogEntryView>> LogScan::ReadFiles(const std::wstring& folder,
                                                          const std::vector<LogFileInfo>& files,
                                                          LogScanResult* result) const {
  const ULONGLONG dayAgo = Options.NowLocal > kTicksPerDay ? Options.NowLocal - kTicksPerDay : 0;
  const ULONGLONG window = std::min(Options.WindowTicks, kTicksPerDay);
  const ULONGLONG windowStart = Options.NowLocal > window ? Options.NowLocal - window : 0;
  std::vector<std::vector<LogEntryView>> newestFirst;
  size_t collected = 0;
  size_t olderRead = 0;
  for (const LogFileInfo& file : files) {
    const bool lastDay = HourTicks(file) + kFileSpan > dayAgo;
    if (!lastDay) {
      if (collected >= Options.EntryCount) break;
      if (olderRead >= kMaxOlderFiles) {
        result->OlderFilesLeft = static_cast<size_t>(&files.back() - &file) + 1;
        result->Notes.push_back(L"only " + std::to_wstring(kMaxOlderFiles) +
                                L" files older than a day were read for the last entries; " +
                                std::to_wstring(result->OlderFilesLeft) + L" older ones were not");
        break;
      }
      ++olderRead;
    }
    std::string bytes;
    bool fromMiddle = false;
    if (!ReadOneFile(folder, file, &file == &files.front(), lastDay, &bytes, &fromMiddle, result)) continue;
    size_t malformed = 0;
    std::vector<LogEntryView> entries =
        ParseEntries(bytes, fromMiddle, file.Hour, Options.NowLocal, file.Name, &malformed);
    NoteEntries(folder + file.Name, bytes, entries, malformed, &result->Notes);
    CountRestarts(entries, dayAgo, windowStart, result->Restarts);
    collected += entries.size();
    newestFirst.push_back(std::move(entries));
  }
  return newestFirst;
}

LogScanResult LogScan::Run() {
  LogScanResult result;
  const std::wstring folder = WithSeparator(Options.Directory);
  std::vector<LogFileInfo> files;
  if (!IsFolder(Options.Directory, &result) || !ListLogFiles(folder, Options.NowLocal, &files, &result)) {
    result.CountsComplete = false;
    return result;
  }
  result.FolderReadable = true;
  result.FilesFound = files.size();
  std::sort(files.begin(), files.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    const ULONGLONG ta = HourTicks(a), tb = HourTicks(b);
    return ta != tb ? ta > tb : a.Name > b.Name;
  });
  if (files.empty()) return result;
  result.HasNewest = true;
  result.Newest = files.front();
  result.Entries = LastEntries(ReadFiles(folder, files, &result), Options.EntryCount);
  return result;
}
