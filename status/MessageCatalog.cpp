/*
 * Builds the finished text of each watchdog message for each service row, and finds a log entry's
 * kind and service by comparing its bytes with those texts. The list is made on the first lookup
 * and only read afterwards. A second table maps a kind to its JSON name, its meaning and its
 * restart outcome, so the naming functions share one lookup.
 */
#include "status/MessageCatalog.h"

#include <cstdio>
#include <vector>

#include "watchdog/WatchedService.h"

namespace {

struct CatalogText {
  std::string Bytes;  // without the trailing CR LF
  KnownMessage Message;
};

// Removes one CR LF at most: "abc\r\n" becomes "abc", while a lone "\n" stays. The size test keeps
// size() - 2 from wrapping on shorter text.
std::string WithoutLineEnd(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

// Every text the watchdog can write, made from the very formats and rows it
// writes them with.
const std::vector<CatalogText>& Catalog() {
  // A local static is initialised once even if threads race to the first call, so lookups need no
  // lock.
  static const std::vector<CatalogText> texts = [] {
    std::vector<CatalogText> all;
    const struct {
      const char* Format;
      MessageKind Kind;
    } restart[] = {
        {RestartMessages.StopSucceeded, MessageKind::StopSucceeded},
        {RestartMessages.StopFailed, MessageKind::StopFailed},
        {RestartMessages.OpenFailed, MessageKind::OpenFailed},
        {RestartMessages.StartSucceeded, MessageKind::StartSucceeded},
        {RestartMessages.StartFailed, MessageKind::StartFailed},
    };
    for (const WatchedService& row : WatchedServices) {
      for (const auto& message : restart) {
        char text[1000];
        const int length = snprintf(text, sizeof text, message.Format, row.ServiceName);
        // snprintf returns a negative value on error, otherwise the length the full text needs:
        // 999 bytes are kept, 1000 are left out rather than stored cut.
        if (length > 0 && static_cast<size_t>(length) < sizeof text) {
          // Keeps a pointer to the row in WatchedServices itself; the loop must go on taking rows
          // by reference, or it would dangle.
          all.push_back({WithoutLineEnd(std::string(text, static_cast<size_t>(length))), {message.Kind, &row}});
        }
      }
      all.push_back({WithoutLineEnd(row.AllocationFailedMessage), {MessageKind::ProbeMemory, &row}});
      all.push_back({WithoutLineEnd(row.CreateFailedMessage), {MessageKind::ProbeCreate, &row}});
      all.push_back({WithoutLineEnd(row.ConnectMessage), {MessageKind::ProbeConnect, &row}});
    }
    return all;
  }();
  return texts;
}

}  // namespace

KnownMessage IdentifyMessage(const std::string& bytes) {
  for (const CatalogText& text : Catalog()) {
    // The comparison is exact, length included; should two rows give equal texts, the earlier one
    // wins.
    if (text.Bytes == bytes) return text.Message;
  }
  return {MessageKind::Unknown, nullptr};
}

namespace {

struct KindNames {
  MessageKind Kind;
  const wchar_t* Json;
  const wchar_t* Meaning;
  const wchar_t* Outcome;  // for the start step's three: the restart's outcome
};

// Unknown must stay the last row, because NamesOf falls back to it by position.
const KindNames kKinds[] = {
    {MessageKind::StopSucceeded, L"stopSucceeded", L"the stop request was accepted", nullptr},
    {MessageKind::StopFailed, L"stopFailed", L"the service was already stopped, or failed to stop", nullptr},
    {MessageKind::OpenFailed, L"openServiceFailed",
     L"the service could not be opened to start it (not installed, or access denied)", L"not installed"},
    {MessageKind::StartSucceeded, L"restarted", L"the start request was accepted: the service was restarted",
     L"restarted"},
    {MessageKind::StartFailed, L"startFailed",
     L"the start request failed (the log does not say why: disabled, still stopping, no program, ...)",
     L"restart failed"},
    {MessageKind::ProbeMemory, L"probeMemory", L"not enough memory for the probe of that sibling; the sweep ended",
     nullptr},
    {MessageKind::ProbeCreate, L"probeCreateFailed",
     L"the probe's socket could not be created; the sweep ended, nothing was probed", nullptr},
    {MessageKind::ProbeConnect, L"probeConnectReturned",
     L"the probe's connect returned at once (localhost did not resolve, or connected instantly)", nullptr},
    {MessageKind::Unknown, L"unknown", L"not one of the watchdog's messages", nullptr},
};

const KindNames& NamesOf(MessageKind kind) {
  for (const KindNames& names : kKinds) {
    if (names.Kind == kind) return names;
  }
  return kKinds[sizeof kKinds / sizeof kKinds[0] - 1];
}

}  // namespace

const wchar_t* MessageKindName(MessageKind kind) { return NamesOf(kind).Json; }

const wchar_t* MessageMeaning(MessageKind kind) { return NamesOf(kind).Meaning; }

const wchar_t* OutcomeText(MessageKind kind) {
  const wchar_t* outcome = NamesOf(kind).Outcome;
  return outcome ? outcome : L"unknown";
}

// These are the same kinds that have an Outcome in kKinds; a new start outcome needs both places
// changed.
bool IsRestartAttempt(MessageKind kind) {
  return kind == MessageKind::StartSucceeded || kind == MessageKind::StartFailed || kind == MessageKind::OpenFailed;
}
