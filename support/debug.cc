// Debug: the levels, the setting syntax, and the one way out for trace
// lines.

#include "stdhdrs.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "debug.h"
#include "fileopen.h"
#include "error.h"
#include "threadsafety.h"

const char *const DebugNames[DT_LAST] = {
    "db",  "dbmap",   "diff", "dm",     "handle", "index", "lbr",  "map", "net",
    "rcs", "records", "rpc",  "server", "spec",   "ftp",   "proc", "app", "wg",
};

Debug zqdebug;

namespace
{

// The most text of a line kept while it waits for its newline (a piece such
// as "NetBuffer snd 5: " before the dump that ends it). A line that arrives
// with its newline goes out whole however long it is; only text that keeps
// coming without one is cut, into lines of this length.
const size_t PendingMax = 1024;

// The sink and its context change together, and a line goes out whole under
// the same lock; never destroyed, as traces may come from static objects'
// destructors.
struct TraceOutput
{
    Mutex lock;
    DebugSink sink GUARDED_BY(lock) = nullptr;
    void *ctx GUARDED_BY(lock) = nullptr;
};

TraceOutput &Output()
{
    static TraceOutput *output = new TraceOutput;
    return *output;
}

// The text of this thread's line that has not met its newline yet. Plain
// bytes, not a string: a trace made by a static object's destructor, after
// the thread's objects are gone, must still find it usable.
thread_local char pendingText[PendingMax];
thread_local size_t pendingLength = 0;

// Set on a thread while it is inside the sink: what the sink traces is
// dropped rather than sent back into it.
thread_local bool inSink = false;

void EmitLine(const char *text, size_t length)
{
    if (inSink)
        return;
    TraceOutput &out = Output();
    MutexLock hold(out.lock);
    if (!out.sink)
    {
        // One write of the whole line, newline included.
        std::string line(text, length);
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
        return;
    }
    std::string line(text, length);
    inSink = true;
    out.sink(out.ctx, line.c_str());
    inSink = false;
}

} // namespace

// Whether the byte at `p` starts what a terminal acts on: `*length` is then
// its length in bytes (2 for a C1 control in UTF-8).
static bool ActsOnTerminal(const unsigned char *p, const unsigned char *end, bool keepNewlines,
                           size_t *length)
{
    *length = 1;
    unsigned char c = *p;
    if (c == '\n')
        return !keepNewlines;
    if ((c < 0x20 && c != '\t') || c == 0x7f)
        return true;
    if (c == 0xc2 && end - p > 1 && p[1] >= 0x80 && p[1] <= 0x9f)
    {
        *length = 2;
        return true;
    }
    return false;
}

bool VisibleText(const char *text, size_t length, bool keepNewlines, std::string &shown)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text), *end = p + length;
    const unsigned char *first = p;
    size_t n;
    while (first < end && !ActsOnTerminal(first, end, keepNewlines, &n))
        first++;
    if (first == end)
        return false;

    shown.assign(text, first - p);
    for (const unsigned char *q = first; q < end;)
    {
        if (!ActsOnTerminal(q, end, keepNewlines, &n))
        {
            shown += static_cast<char>(*q++);
            continue;
        }
        for (; n; n--, q++)
        {
            static const char hex[] = "0123456789abcdef";
            char code[4] = {'\\', 'x', hex[*q >> 4], hex[*q & 15]};
            shown.append(code, sizeof code);
        }
    }
    return true;
}

void Debug::SetLevel(int level)
{
    for (auto &l : levels)
        l.store(level, std::memory_order_relaxed);
    Unbuffer();
}

void Debug::SetLevel(const char *setting)
{
    if (setting)
    {
        const char *eq = strchr(setting, '=');
        int value = atoi(eq ? eq + 1 : setting);
        for (int c = 0; c < DT_LAST; c++)
        {
            // A name sets every category it is a prefix of.
            if (!eq || !strncmp(DebugNames[c], setting, eq - setting))
                levels[c].store(value, std::memory_order_relaxed);
        }
    }
    Unbuffer();
}

const char *Debug::CheckSetting(const char *setting)
{
    if (!setting)
        return "the setting is empty";

    const char *eq = strchr(setting, '=');
    if (eq)
    {
        bool named = false;
        for (int c = 0; c < DT_LAST && !named; c++)
            named = !strncmp(DebugNames[c], setting, eq - setting);
        if (!named)
            return "no debug category has that name";
    }

    const char *value = eq ? eq + 1 : setting;
    const char *digits = value + (*value == '-' || *value == '+');
    if (!isdigit((unsigned char)*digits))
        return "its level is not a number";
    errno = 0;
    char *end;
    long level = strtol(value, &end, 10);
    if (*end)
        return "its level is not a number";
    if (errno == ERANGE || level < INT_MIN || level > INT_MAX)
        return "its level is out of range";
    return nullptr;
}

void Debug::SetLevels(const char *list, RefusedSetting refused, void *ctx)
{
    if (!list)
        return;
    std::set<std::string> told;
    std::string setting;
    for (const char *p = list;; p++)
    {
        if (*p && *p != ',' && *p != ' ' && *p != '\t')
        {
            setting += *p;
            continue;
        }
        if (!setting.empty())
        {
            if (const char *why = CheckSetting(setting.c_str()))
            {
                if (told.insert(setting).second && refused)
                    refused(ctx, setting.c_str(), why);
            }
            else
            {
                SetLevel(setting.c_str());
            }
            setting.clear();
        }
        if (!*p)
            break;
    }
}

void Debug::Unbuffer()
{
    static std::once_flag once;
    std::call_once(once, [] { setbuf(stdout, nullptr); });
}

void Debug::SetSink(DebugSink sink, void *ctx)
{
    TraceOutput &out = Output();
    MutexLock hold(out.lock);
    out.sink = sink;
    out.ctx = ctx;
}

namespace
{

// The descriptor of the trace file; the sink's context points at it.
std::atomic<int> traceFd{-1};

void AppendToTraceFile(void *ctx, const char *line)
{
    std::string whole(line);
    whole += '\n';
    // Lost trace lines are not worth failing the program for.
    int fd = static_cast<std::atomic<int> *>(ctx)->load();
    ssize_t ignored = write(fd, whole.data(), whole.size());
    (void)ignored;
}

} // namespace

void Debug::SetTraceFile(const char *path, Error *e)
{
    // The lines name users, workspaces and directories: they go to a file
    // of the user's own, never through a link or into one others may read
    // or write, and a FIFO does not hold the program in open().
    int fd = FileOpenChecked(path, O_WRONLY | O_CREAT | O_APPEND, 0600, FOR_MINE, e);
    if (fd < 0)
        return;
    // A file set before is kept open: a line may be on its way to it.
    traceFd = fd;
    SetSink(AppendToTraceFile, &traceFd);
}

void Debug::Printf(const char *fmt, ...)
{
    char small[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if ((size_t)n < sizeof small)
    {
        Write(small, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    va_start(args, fmt);
    vsnprintf(&big[0], big.size(), fmt, args);
    va_end(args);
    Write(big.data(), (size_t)n);
}

void Debug::Write(const char *text, size_t length)
{
    const char *end = text + length;
    while (text < end)
    {
        const char *nl = static_cast<const char *>(memchr(text, '\n', end - text));
        if (!nl)
        {
            // The rest waits for its newline.
            while (text < end)
            {
                size_t take = std::min<size_t>(end - text, PendingMax - pendingLength);
                memcpy(pendingText + pendingLength, text, take);
                pendingLength += take;
                text += take;
                if (pendingLength == PendingMax)
                {
                    EmitLine(pendingText, pendingLength);
                    pendingLength = 0;
                }
            }
            return;
        }
        if (!pendingLength)
        {
            EmitLine(text, nl - text);
        }
        else
        {
            std::string line(pendingText, pendingLength);
            line.append(text, nl - text);
            pendingLength = 0;
            EmitLine(line.data(), line.size());
        }
        text = nl + 1;
    }
}
