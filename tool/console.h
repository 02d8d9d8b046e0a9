// The console: everything setmapstate writes, and the counts behind its
// status line and its summary.
//
// Standard output holds the progress lines and what the inner commands
// print; standard error the failures, the tool's own messages, the status
// line and the summary. The Console is shared by the listing and by every
// job of --jobs, so each of its operations takes its own lock and writes
// whole lines; nothing in it calls back into the kit.

#ifndef SETMAPSTATE_CONSOLE_H
#define SETMAPSTATE_CONSOLE_H

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "strbuf.h"
#include "error.h"
#include "clientuser.h"

#include "options.h"

// Why a record was not updated.
enum SkipReason
{
    SkipAlreadySet,
    SkipNoMapState,
    SkipNoClient,
    SkipNoOwner,
    SkipConnectionLost,
    SkipReasons
};

// With ordering on (more than one job), what the commands report is held
// in slots taken in the order of the records and written once every earlier
// slot has been written; messages of the tool's own that arrive meanwhile
// queue behind them. Progress lines are never held: each must be out before
// its command is sent.
class Console
{
public:
    Console(const Options &options);

    // A progress line, on standard output at once.
    void Line(const StrBuf &line);

    // Text for standard output and for standard error (either may be
    // empty), in turn behind every slot still open.
    void Emit(const std::string &out, const std::string &err);

    // A slot for the output of one command, and its filling; `result`
    // counts the command as failed (1) or updated (0), or not at all.
    using Slot = unsigned long;
    static const int NotRun = -1;
    Slot Reserve();
    void Fill(Slot slot, const std::string &out, const std::string &err, int result);

    void CountListed();
    void CountSkipped(SkipReason why);
    void CountDone(bool failed);

    // The kit's prompt of `ui` (a password the settings did not give),
    // one at a time: connections of other jobs may ask at once, and the
    // terminal, standard input and the interrupt handling that keeps the
    // answer unechoed are one for the whole process.
    void Prompt(ClientUser &ui, const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e);

    // Clears the status line and, when asked for, prints the summary.
    void Finish();

private:
    struct Held
    {
        bool done = false;
        std::string out, err;
    };

    void Write(const std::string &out, const std::string &err);
    void WriteDone();
    void Status();
    void ClearStatus();
    std::string Counts() const;
    long Skipped() const;
    double Elapsed() const;

    std::mutex mutex;
    const Options &options;
    bool ordered;
    bool statusOn;
    bool outputIsTerminal;
    int statusShown = 0; // columns of the status line on the screen
    int width = 0;       // of the terminal, when standard error is one
    bool drawnOnce = false;
    std::chrono::steady_clock::time_point started, drawn;
    std::deque<Held> held;
    Slot firstHeld = 0;

    long listed = 0;
    long updated = 0;
    long failed = 0;
    long skipped[SkipReasons] = {};
};

// An info message as the kit's own OutputInfo prints it: "... " for level
// '1', "... ... " for '2', nothing otherwise; then the text and a newline.
std::string InfoLine(char level, const char *data);

// Flushes standard output; false, after saying so, when anything written
// to it could not be.
bool FlushOutput();

#endif
