#pragma once
// The service host's one way into the Windows event log: an information
// entry from the given source, with the text as its only insertion string.
// The source is registered and deregistered around each report; when it
// cannot be registered the report is dropped. Callable from any thread.
//
// Kept in a translation unit of its own, so that a test build of the
// executable can link its own recording version in its place.

void ReportToEventLog(const char* source, const char* text);
