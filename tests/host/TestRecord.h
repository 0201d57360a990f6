#pragma once
// Test builds only: one line appended to the record file that the tests read
// back. The file is HALMO_RECORD_FILE when that is set, else records.txt
// beside the executable (a service started by the SCM has no environment of
// the test's). Each line is written with one append, so lines from two
// threads or processes never mix.

void AppendRecord(const char* line);
