#include "tracecapture.h"

#include "debug.h"

#include <cstdio>
#include <unistd.h>

CapturedStdout::CapturedStdout()
{
    // Text buffered earlier belongs to the old output.
    fflush(stdout);
    saved = dup(1);
    FILE *f = tmpfile();
    fd = dup(fileno(f));
    fclose(f);
    dup2(fd, 1);
}

CapturedStdout::~CapturedStdout()
{
    // Must come before dup2, or captured text would reach the restored output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
}

std::string CapturedStdout::Text()
{
    fflush(stdout);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Descriptor 1 shares its file offset with fd; pread leaves that alone, so later writes still
    // append.
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, n);
    return out;
}

TraceLines::TraceLines()
{
    Debug::SetSink(Take, this);
}

TraceLines::~TraceLines()
{
    Debug::SetSink(nullptr, nullptr);
}

std::vector<std::string> TraceLines::Lines()
{
    MutexLock hold(lock);
    return lines;
}

void TraceLines::Take(void *ctx, const char *line)
{
    TraceLines *t = static_cast<TraceLines *>(ctx);
    MutexLock hold(t->lock);
    t->lines.push_back(line);
}
