#include "status/MessageCatalog.h"

#include <cstdio>
#include <vector>

#include "watchdog/WatchedService.h"

namespace {

struct CatalogText {
  std::string Bytes;  // without the trailing CR LF
  KnownMessage Message;
};

std::string WithoutLineEnd(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

// Every text the watchdog can write, made from the very formats and rows it
// writes them with.
const std::vector<CatalogText>& Catalog() {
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
        if (length > 0 && static_cast<size_t>(length) < sizeof text) {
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
    if (text.Bytes == bytes) return text.Message;
  }
  return {MessageKind::Unknown, nullptr};
}

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::StopSucceeded: return "stopSucceeded";
    case MessageKind::StopFailed: return "stopFailed";
    case MessageKind::OpenFailed: return "openServiceFailed";
    case MessageKind::StartSucceeded: return "restarted";
    case MessageKind::StartFailed: return "startFailed";
    case MessageKind::ProbeMemory: return "probeMemory";
    case MessageKind::ProbeCreate: return "probeCreateFailed";
    case MessageKind::ProbeConnect: return "probeConnectReturned";
    case MessageKind::Unknown: break;
  }
  return "unknown";
}

const wchar_t* MessageMeaning(MessageKind kind) {
  switch (kind) {
    case MessageKind::StopSucceeded: return L"the stop request was accepted";
    case MessageKind::StopFailed: return L"the service was already stopped, or failed to stop";
    case MessageKind::OpenFailed:
      return L"the service could not be opened to start it (not installed, or access denied)";
    case MessageKind::StartSucceeded: return L"the start request was accepted: the service was restarted";
    case MessageKind::StartFailed:
      return L"the start request failed (still stopping after one second, or disabled)";
    case MessageKind::ProbeMemory: return L"not enough memory for the probe of that sibling; the sweep ended";
    case MessageKind::ProbeCreate:
      return L"the probe's socket could not be created; the sweep ended, nothing was probed";
    case MessageKind::ProbeConnect:
      return L"the probe's connect returned at once (localhost did not resolve, or connected instantly)";
    case MessageKind::Unknown: break;
  }
  return L"not one of the watchdog's messages";
}

bool IsRestartAttempt(MessageKind kind) {
  return kind == MessageKind::StartSucceeded || kind == MessageKind::StartFailed || kind == MessageKind::OpenFailed;
}
