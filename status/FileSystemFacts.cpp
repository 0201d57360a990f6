/*
 * Packs the ask and the facts into flat byte strings, unpacks them again, and does the file system
 * work whose result is sent. The asking process calls EncodeAsk and later DecodeFacts; in between,
 * the helper calls DecodeAsk, GatherFileSystemFacts and EncodeFacts. The bytes carry no field
 * names or tags, so a Put function and its Get counterpart must handle the same fields in the same
 * order and width. The first failed read ends a decode with false, and its target may by then be
 * partly filled.
 */
#include "status/FileSystemFacts.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "status/MessageCatalog.h"

namespace {

// A count above this is refused, not allocated.
constexpr uint32_t kMaxItems = 1u << 20;

class Writer {
 public:
  void U32(uint32_t value) { Raw(&value, sizeof value); }
  void U64(uint64_t value) { Raw(&value, sizeof value); }
  void Bool(bool value) { U32(value ? 1 : 0); }
  void Bytes(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()));
    Out.append(text);
  }
  // The length counts wchar_t units, not bytes: with the two-byte wchar_t of Windows, L"ab"
  // becomes the number 2 and then four bytes, eight bytes in all.
  void Wide(const std::wstring& text) {
    U32(static_cast<uint32_t>(text.size()));
    Raw(text.data(), text.size() * sizeof(wchar_t));
  }
  void Time(const SYSTEMTIME& time) { Raw(&time, sizeof time); }
  std::string Out;

 private:
  void Raw(const void* data, size_t size) { Out.append(static_cast<const char*>(data), size); }
};

// Walks the bytes from front to back with one position, At, which moves only after a bounds check.
// It keeps a reference to the string, which must therefore outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : In(bytes) {}
  bool U32(uint32_t* value) { return Raw(value, sizeof *value); }
  bool U64(uint64_t* value) { return Raw(value, sizeof *value); }
  bool Dword(DWORD* value) {
    uint32_t got = 0;
    if (!U32(&got)) return false;
    *value = got;
    return true;
  }
  bool Size(size_t* value) {
    uint64_t got = 0;
    if (!U64(&got)) return false;
    *value = static_cast<size_t>(got);
    return true;
  }
  // PutTally writes a count as its 32-bit pattern, so -1 would arrive as 4294967295 and be refused
  // by the limit; what passes fits an int.
  bool Int(int* value) {
    uint32_t got = 0;
    if (!U32(&got) || got > kMaxItems) return false;
    *value = static_cast<int>(got);
    return true;
  }
  bool Bool(bool* value) {
    uint32_t got = 0;
    if (!U32(&got) || got > 1) return false;
    *value = got == 1;
    return true;
  }
  bool Bytes(std::string* text) {
    uint32_t size = 0;
    if (!U32(&size) || size > In.size() - At) return false;
    text->assign(In, At, size);
    At += size;
    return true;
  }
  bool Wide(std::wstring* text) {
    uint32_t size = 0;
    // Dividing the bytes left, rather than multiplying the length read, rules out overflow: with
    // 10 bytes left and two-byte units, 5 is accepted and 6 is refused before the string is
    // resized.
    if (!U32(&size) || size > (In.size() - At) / sizeof(wchar_t)) return false;
    text->resize(size);
    return Raw(&(*text)[0], size * sizeof(wchar_t));
  }
  bool Time(SYSTEMTIME* time) { return Raw(time, sizeof *time); }
  bool Count(uint32_t* count) { return U32(count) && *count <= kMaxItems; }
  bool AtEnd() const { return At == In.size(); }

 private:
  bool Raw(void* data, size_t size) {
    // At never passes In.size(), so the subtraction cannot wrap. With 10 bytes and At at 8, a
    // four-byte read is refused and At stays at 8.
    if (size > In.size() - At) return false;
    if (size > 0) std::memcpy(data, In.data() + At, size);
    At += size;
    return true;
  }
  const std::string& In;
  size_t At = 0;
};

void PutTally(Writer& out, const RestartTally& tally) {
  out.U32(static_cast<uint32_t>(tally.Restarted));
  out.U32(static_cast<uint32_t>(tally.RestartFailed));
  out.U32(static_cast<uint32_t>(tally.NotInstalled));
}

bool GetTally(Reader& in, RestartTally* tally) {
  return in.Int(&tally->Restarted) && in.Int(&tally->RestartFailed) && in.Int(&tally->NotInstalled);
}

void PutFile(Writer& out, const LogFileInfo& file) {
  out.Wide(file.Name);
  out.Time(file.Hour);
  out.U64(file.LastWriteLocal);
  out.U64(file.Size);
}

bool GetFile(Reader& in, LogFileInfo* file) {
  return in.Wide(&file->Name) && in.Time(&file->Hour) && in.U64(&file->LastWriteLocal) && in.U64(&file->Size);
}

void PutEntry(Writer& out, const LogEntryView& entry) {
  out.Time(entry.Time);
  out.U64(entry.Ticks);
  out.U32(static_cast<uint32_t>(entry.ThreadId));
  out.Bytes(entry.Bytes);
  out.Wide(entry.Text);
  out.Bool(entry.Cut);
  out.Bool(entry.DatedNow);
  out.Bool(entry.Undecodable);
  out.Wide(entry.File);
}

bool GetEntry(Reader& in, LogEntryView* entry) {
  uint32_t thread = 0;
  if (!in.Time(&entry->Time) || !in.U64(&entry->Ticks) || !in.U32(&thread) || !in.Bytes(&entry->Bytes) ||
      !in.Wide(&entry->Text) || !in.Bool(&entry->Cut) || !in.Bool(&entry->DatedNow) || !in.Bool(&entry->Undecodable) ||
      !in.Wide(&entry->File)) {
    return false;
  }
  entry->ThreadId = thread;
  // The message's row is a pointer into this process's table: named again
  // from its bytes rather than sent.
  entry->Message = IdentifyMessage(entry->Bytes);
  return true;
}

void PutLog(Writer& out, const LogScanResult& log) {
  out.Bool(log.FolderReadable);
  out.U32(log.FolderError);
  out.Bool(log.HasNewest);
  // Written even when HasNewest is false, so that the layout does not depend on the flag; GetLog
  // reads it unconditionally too.
  PutFile(out, log.Newest);
  out.Bool(log.NewestUnreadable);
  out.U32(log.NewestError);
  out.U64(log.FilesFound);
  out.U64(log.FilesRead);
  out.U32(static_cast<uint32_t>(log.Entries.size()));
  for (const LogEntryView& entry : log.Entries) PutEntry(out, entry);
  out.U64(log.OlderFilesLeft);
  out.U64(log.BytesRead);
  // No count goes before these rows: the reader fills as many as its own Restarts holds, so both
  // ends must agree on the number.
  for (const SiblingRestarts& restarts : log.Restarts) {
    PutTally(out, restarts.Day);
    PutTally(out, restarts.Window);
    out.Bool(restarts.HasLast);
    out.U64(restarts.LastTicks);
    out.U32(static_cast<uint32_t>(restarts.LastKind));
  }
  out.Bool(log.CountsComplete);
  out.U32(static_cast<uint32_t>(log.FutureFiles.size()));
  for (const std::wstring& name : log.FutureFiles) out.Wide(name);
  out.U32(static_cast<uint32_t>(log.Notes.size()));
  for (const std::wstring& note : log.Notes) out.Wide(note);
}

bool GetLog(Reader& in, LogScanResult* log) {
  uint32_t count = 0;
  if (!in.Bool(&log->FolderReadable) || !in.Dword(&log->FolderError) || !in.Bool(&log->HasNewest) ||
      !GetFile(in, &log->Newest) || !in.Bool(&log->NewestUnreadable) || !in.Dword(&log->NewestError) ||
      !in.Size(&log->FilesFound) || !in.Size(&log->FilesRead) || !in.Count(&count)) {
    return false;
  }
  log->Entries.resize(count);
  for (LogEntryView& entry : log->Entries) {
    if (!GetEntry(in, &entry)) return false;
  }
  if (!in.Size(&log->OlderFilesLeft) || !in.U64(&log->BytesRead)) return false;
  for (SiblingRestarts& restarts : log->Restarts) {
    uint32_t kind = 0;
    // The kind is checked before it is cast to the enum. A kind numbered above ProbeConnect makes
    // the whole reply fail, so a new one placed after it needs this bound moved.
    if (!GetTally(in, &restarts.Day) || !GetTally(in, &restarts.Window) || !in.Bool(&restarts.HasLast) ||
        !in.U64(&restarts.LastTicks) || !in.U32(&kind) || kind > static_cast<uint32_t>(MessageKind::ProbeConnect)) {
      return false;
    }
    restarts.LastKind = static_cast<MessageKind>(kind);
  }
  if (!in.Bool(&log->CountsComplete) || !in.Count(&count)) return false;
  log->FutureFiles.resize(count);
  for (std::wstring& name : log->FutureFiles) {
    if (!in.Wide(&name)) return false;
  }
  if (!in.Count(&count)) return false;
  log->Notes.resize(count);
  for (std::wstring& note : log->Notes) {
    if (!in.Wide(&note)) return false;
  }
  return true;
}

}  // namespace

std::string EncodeAsk(const FileSystemAsk& ask) {
  Writer out;
  out.Wide(ask.Scan.Directory);
  out.U64(ask.Scan.NowLocal);
  out.U64(ask.Scan.EntryCount);
  out.U64(ask.Scan.TailBytes);
  out.U64(ask.Scan.WindowTicks);
  out.Wide(ask.Program);
  return out.Out;
}

bool DecodeAsk(const std::string& bytes, FileSystemAsk* ask) {
  // AtEnd comes last: bytes left over after the final field mean that the two ends disagree on the
  // layout, and the ask is refused.
  Reader in(bytes);
  return in.Wide(&ask->Scan.Directory) && in.U64(&ask->Scan.NowLocal) && in.Size(&ask->Scan.EntryCount) &&
         in.Size(&ask->Scan.TailBytes) && in.U64(&ask->Scan.WindowTicks) && in.Wide(&ask->Program) && in.AtEnd();
}

// Answered, TimedOut and HelperError are not sent: they describe the exchange itself, and the
// receiving side sets them.
std::string EncodeFacts(const FileSystemFacts& facts) {
  Writer out;
  PutLog(out, facts.Log);
  out.Bool(facts.ProgramExists);
  return out.Out;
}

bool DecodeFacts(const std::string& bytes, FileSystemFacts* facts) {
  Reader in(bytes);
  if (!GetLog(in, &facts->Log) || !in.Bool(&facts->ProgramExists) || !in.AtEnd()) return false;
  facts->Answered = true;
  return true;
}

FileSystemFacts GatherFileSystemFacts(const FileSystemAsk& ask) {
  FileSystemFacts facts;
  facts.Log = LogScan(ask.Scan).Run();
  if (!ask.Program.empty()) {
    const DWORD attributes = GetFileAttributesW(ask.Program.c_str());
    // Any failure of the call, a missing file or a refused access alike, counts as not existing,
    // and so does a folder of that name.
    facts.ProgramExists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  facts.Answered = true;
  return facts;
}
