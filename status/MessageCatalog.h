#pragma once
// The watchdog's fixed log messages, known by their bytes as the watchdog
// writes them (the restart's and the sweep's texts of the watched-service
// table, code page 949), each with its English meaning. Halmo_Status.exe
// names every entry it shows with one of these, or "unknown".

#include <string>

struct WatchedService;

enum class MessageKind {
  Unknown,
  StopSucceeded,
  StopFailed,
  OpenFailed,
  StartSucceeded,
  StartFailed,
  ProbeMemory,
  ProbeCreate,
  ProbeConnect,
};

struct KnownMessage {
  MessageKind Kind;
  const WatchedService* Service;  // the row the text names; null for Unknown
};

// Identifies a message from its bytes, without the entry's line ends (the
// message's own CR LF and the writer's are both removed by the reader).
KnownMessage IdentifyMessage(const std::string& bytes);

// One table gives each kind its names. "stopSucceeded", ... for the JSON
// output (the entries' kinds, the last restart's outcome and the tallies'
// fields alike); "unknown" for Unknown.
const wchar_t* MessageKindName(MessageKind kind);
// The meaning in English; for Unknown, a note that the text is not one of
// the watchdog's.
const wchar_t* MessageMeaning(MessageKind kind);
// For the start step's three kinds, the restart's outcome in words:
// "restarted", "restart failed", "not installed"; "unknown" otherwise.
const wchar_t* OutcomeText(MessageKind kind);

// One restart attempt writes exactly one of the start step's three entries
// (restarted, start failed, OpenService error), whatever became of the stop
// step; so these are what the restarts are counted by.
bool IsRestartAttempt(MessageKind kind);
