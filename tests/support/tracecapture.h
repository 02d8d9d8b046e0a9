// Where traces go, for tests: CapturedStdout sends the process's standard
// output (descriptor 1) to a scratch file for the life of the object, so
// that a test can read what was written to it, through stdio or straight to
// the descriptor; TraceLines is a trace sink that keeps every line it is
// given, and is the sink for its lifetime.
#pragma once

#include <string>
#include <vector>

#include "threadsafety.h"

class CapturedStdout
{
public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout &) = delete;
    CapturedStdout &operator=(const CapturedStdout &) = delete;

    // Everything written so far.
    std::string Text();

private:
    int saved; // the standard output to restore
    int fd;    // the scratch file
};

class TraceLines
{
public:
    TraceLines();  // Debug::SetSink(Take, this)
    ~TraceLines(); // back to standard output
    TraceLines(const TraceLines &) = delete;
    TraceLines &operator=(const TraceLines &) = delete;

    // The lines so far, one per call of the sink.
    std::vector<std::string> Lines() EXCLUDES(lock);

    static void Take(void *ctx, const char *line);

private:
    Mutex lock;
    std::vector<std::string> lines GUARDED_BY(lock);
};
