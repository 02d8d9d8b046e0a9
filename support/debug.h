// Debug: the process-wide debug levels, one int per named category, that
// guard every trace line of the kit. A trace line of category c with
// threshold t is written only when `zqdebug.Level(c) > t`. All levels start
// at 0, so nothing is traced unless a program built on the kit calls
// SetLevel; the kit itself never does.
//
// Where trace lines go: every trace of the kit is written through Printf
// (or Write), which gathers the text of each thread into whole lines. A
// line goes to the sink set with SetSink, one call per line, or, with no
// sink, to standard output (unbuffered, so traces appear at once and in
// order with other output). Lines of different threads never mix.
//
// Threads: the levels may be read and changed from any thread at any time
// (a change is seen by the other threads soon, not at a defined moment).
// The sink is called by whichever thread traced, one call at a time: calls
// never overlap, and once SetSink has returned the sink it replaced is no
// longer called, so its context may go. A sink must not trace itself:
// lines it traces are dropped.
//
// `zqdebug` is initialised at compile time, so it may be read by the
// constructors of other global objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "export.h"

class Error;

// The categories, in the order of their names in DebugNames.
enum DebugType
{
    DT_DB,
    DT_DBMAP,
    DT_DIFF,
    DT_DM,
    DT_HANDLE, // the handle table
    DT_INDEX,
    DT_LBR,
    DT_MAP,
    DT_NET, // endpoints, transports and the buffered stream
    DT_RCS,
    DT_RECORDS, // VarArray
    DT_RPC,     // message buffers, connection and dispatcher
    DT_SERVER,
    DT_SPEC,
    DT_FTP,
    DT_PROC,
    DT_APP,
    DT_WG,
    DT_LAST
};

// The category names, indexed by DebugType: "db", "dbmap", ... "wg".
extern KESTRANA_API const char *const DebugNames[DT_LAST];

// Takes one trace line, without its newline; `line` is valid for the call.
typedef void (*DebugSink)(void *ctx, const char *line);

class KESTRANA_API Debug
{
public:
    constexpr Debug() : levels{} {}
    Debug(const Debug &) = delete;
    Debug &operator=(const Debug &) = delete;

    // Every category to `level`.
    void SetLevel(int level);

    // One setting: "value" sets every category; "name=value" sets each
    // category whose name begins with `name` (so "r=1" sets rcs, records and
    // rpc, and "=2" sets all).
    void SetLevel(const char *setting);

    // Whether SetLevel would understand `setting`: null when its name is a
    // prefix of some category's (or absent) and its value a whole number in
    // the range of an int; otherwise a short text saying what is wrong with
    // it, for the program that read the setting to show. SetLevel itself
    // stays lenient (a value is read as atoi reads it), so that settings
    // that worked before keep working.
    static const char *CheckSetting(const char *setting);

    // A list of settings separated by commas or blanks, such as
    // "rpc=3,net=1", the form of ZQDEBUG: each one CheckSetting accepts is
    // applied; each it refuses is left out and given to
    // `refused(ctx, setting, why)`, once however often it is repeated. A null
    // list changes nothing.
    typedef void (*RefusedSetting)(void *ctx, const char *setting, const char *why);
    void SetLevels(const char *list, RefusedSetting refused, void *ctx);

    // Make standard output unbuffered, so trace lines appear at once and in
    // order with other output. Every SetLevel ends with this; only the first
    // call changes the stream, since changing the buffer of a stream in use
    // by another thread is not allowed.
    void Unbuffer();

    // A category outside the table reads as 0.
    int Level(int category) const
    {
        return category >= 0 && category < DT_LAST
                   ? levels[category].load(std::memory_order_relaxed)
                   : 0;
    }

    // Every trace line from now on goes to `sink(ctx, line)`; a null sink
    // sends them to standard output again.
    static void SetSink(DebugSink sink, void *ctx);

    // The sink that appends every trace line to the file at `path`, created
    // (readable by its owner only) when missing. Each line is one write to
    // a file opened for appending, so processes that share it (a server's
    // children) never cut into each other's lines. The file is opened as
    // FileOpenChecked does with FOR_MINE: a symbolic link, anything but a
    // regular file, and a file of another user's or that others may write
    // are refused. On failure `e` says why and nothing changes.
    static void SetTraceFile(const char *path, Error *e);

    // Trace text, formatted as printf does. Text after the last newline
    // waits, on this thread, for the rest of its line (up to 1 KiB of it;
    // more without a newline comes out as a line of its own).
    static void Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    static void Write(const char *text, size_t length);

private:
    std::atomic<int> levels[DT_LAST];
};

extern KESTRANA_API Debug zqdebug;

// Text from outside (a peer, a file) as a trace line or a terminal shows it,
// so that it can neither end the line it is in nor move the cursor, rewrite
// the screen or retitle the window: every C0 control but tab, DEL, and the
// C1 controls U+0080-U+009F in UTF-8 (C2 80 to C2 9F) come out as \xHH, one
// per byte. A newline is escaped too, unless `keepNewlines`. Returns false,
// leaving `shown` alone, when there is nothing to escape (the text can be
// shown as it is); otherwise sets `shown` and returns true.
KESTRANA_API bool VisibleText(const char *text, size_t length, bool keepNewlines,
                              std::string &shown);

// The C string `text` as a trace line shows it (VisibleText, newlines
// escaped).
inline std::string VisibleText(const char *text)
{
    std::string shown;
    size_t length = strlen(text);
    return VisibleText(text, length, false, shown) ? shown : std::string(text, length);
}
