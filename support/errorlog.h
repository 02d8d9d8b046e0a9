// ErrorLog: where an Error goes when it has no other place to go. Reports
// are written to a stream (standard error unless SetLog chose a file) or to
// the system log, each starting with `errorTag` and the severity's text; the
// messages follow one per line, newest first, each after a tab.
//
// All state is static and process-wide. Report and Abort may be called from
// any thread: each report is written whole, never mixed with another. The
// destination (SetLog and the three members) is chosen on one thread
// before other threads report.
// `AssertError` is the Error used by code that has no caller-supplied one.
#pragma once

#include <cstdio>

#include "export.h"

class Error;

class KESTRANA_API ErrorLog
{
public:
    // Writes a non-empty error (info included) to the log. Write failures
    // of the log stream are ignored.
    static void Report(const Error *e);

    // When e->Test(): Report(e) and end the process with exit(-1).
    static void Abort(const Error *e);

    // "syslog" sends reports to the system log; any other name is a file
    // opened for appending. A file that cannot be opened is reported through
    // the current destination and ends the process.
    static void SetLog(const char *name);

    static int useSyslog;        // nonzero: report to the system log
    static FILE *errorLog;       // the stream while useSyslog is 0
    static const char *errorTag; // starts each report; the system-log identity
};

extern KESTRANA_API Error AssertError;
