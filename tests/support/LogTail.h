#pragma once
// Reads what the process-wide log writer appended, beside the running test
// program, since the object was made: each entry's message as its caller
// formatted it (its own CR LF included), decoded from code page 949, without
// the stamp, the thread tag and the writer's closing CR LF.

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The head of an entry as the writer puts it down, "[hh:mm:ss:ms] (thread) ",
// read by the tests' own rule, apart from the product's (log/LogEntry.h), so
// that a fault in the format shows: hours, minutes and seconds in two digits,
// the milliseconds and the thread id in decimal without leading zeros.
struct EntryHead {
  std::string Stamp;  // "[hh:mm:ss:ms]"
  unsigned long ThreadId;
  size_t Length;      // of the whole head, its closing space included
};
// The head that starts at text[pos]; false when none does.
bool ReadEntryHead(const std::string& text, size_t pos, EntryHead* head);

struct LogEntry {
  std::string Stamp;      // "[hh:mm:ss:ms]"
  unsigned long ThreadId;
  std::wstring Message;   // decoded; the writer's CR LF removed, the message's own kept
  std::string Raw;        // the entry's bytes as written, line ends included
};

class LogTail {
 public:
  // directory: the log directory; empty means <program dir>Log_Vesk_NurvoDServer\.
  explicit LogTail(std::string directory = std::string());
  std::vector<LogEntry> Entries() const;
  std::vector<std::wstring> Messages() const;
  // Waits until at least count entries have arrived; true when they did.
  bool WaitForEntries(size_t count, unsigned long timeoutMs) const;
  const std::string& directory() const { return directory_; }

 private:
  std::string NewBytes() const;
  std::string directory_;
  std::map<std::string, size_t> startSizes_;
};

}  // namespace testsupport
