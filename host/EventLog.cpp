#include "host/EventLog.h"

#include <windows.h>

#include <tuple>

#include "base/UniqueHandle.h"

void ReportToEventLog(const char* source, const char* text) {
  base::EventSourceHandle eventSource(RegisterEventSourceA(nullptr, source));
  if (!eventSource) return;
  // No message file is registered for the source, so the text travels as
  // the entry's only insertion string; event id 0, category 0.
  const char* strings[] = {text};
  // A report that the log does not take has no one else to go to.
  std::ignore = ReportEventA(eventSource.get(), EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}
