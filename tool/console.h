// The console: everything setmapstate writes, and the counts behind its
// status line and its summary.
//
// Standard output holds the progress lines and what the inner commands
// print; standard error the failures, the tool's own messages, the status
// line and the summary. With --json, standard output holds all of it as
// JSON Lines (jsonlines.h), the summary last, and standard error nothing
// but the status line when asked for. Every line leaves in one write as
// soon as it is complete, never held in a buffer, so that a reader sees
// each line as it is made and a reader that went away ends the run at the
// next line. The Console is shared by the listing and by every inner
// connection, all driven from the run's one thread (innerpool.h); each
// operation still takes the console's lock and writes whole lines, so that
// it stays safe from any thread. Its lock is its own: nothing in it calls
// the pool, nor the kit but for the prompt's own terminal dialogue, and no
// caller holds a lock of its own while calling it.

#ifndef SETMAPSTATE_CONSOLE_H
#define SETMAPSTATE_CONSOLE_H

#include <atomic>
#include <chrono>
#include <deque>
#include <string>

#include "strbuf.h"
#include "error.h"
#include "clientuser.h"
#include "threadsafety.h"

#include "options.h"

// Why a record was not updated.
enum SkipReason
{
    SkipAlreadySet,
    SkipNoMapState,
    SkipNoClient,
    SkipNoOwner,
    SkipConnectionLost,
    SkipNulInName,
    SkipNotMatched,
    SkipOtherOwner,
    SkipReasons
};

// What a record produces, its progress line and what its command printed
// and reported, is one block, written in the order of the records. A block
// is reserved when its record is handed out, marked sent when its command
// goes out, and filled when the command has ended. Its line is written once
// the command is sent and every earlier block is out, so that the line of a
// command never follows the command's own output and is never written for
// a command that was not sent; the rest waits until the block is filled.
// Text of the tool's own (a skipped record, what the listing reports) waits
// behind every block reserved before it. So standard output and standard
// error read the same whichever connection ran which command, and however
// many ran at once.
//
// The counts are atomic, so that counting a record costs no lock; the
// status line, when it is on, takes the lock only when it is due.
class Console
{
public:
    // While it lives, an interrupt or SIGTERM clears the status line
    // before the process ends (see interrupt.h).
    explicit Console(const Options &options);
    ~Console();

    // Text for standard output and for standard error (either may be
    // empty), behind every block reserved before it.
    void Emit(const std::string &out, const std::string &err) EXCLUDES(mutex);

    // An information message of the listing, as Emit writes it.
    void EmitInfo(char level, const char *data) EXCLUDES(mutex);

    // A record skipped with a line of its own ("skipping workspace ws1:
    // `why`"; `client` is the record's name, or null), counted.
    void Skip(const StrPtr *client, const char *why, SkipReason reason) EXCLUDES(mutex);

    // The report of a lost connection that is not a command's (the
    // listing's, or one found lost as it closed), behind every block
    // reserved before it. It is written only when no loss was before it:
    // it then follows from that one, since no command is sent after it.
    void EmitLoss(const std::string &err) EXCLUDES(mutex);

    // The head of a workspace's block, for Reserve: its progress line, or
    // the opening of its JSON object.
    void Describe(StrBuf &line, const StrPtr &client, const StrPtr &owner, const StrPtr *host);

    // What a command's callbacks collect for its block, as the console
    // writes it: an information message, plain output, and a failure
    // reported in the name of `workspace`.
    std::string InfoEntry(char level, const char *data) const;
    std::string TextEntry(const char *data, int length) const;
    std::string FailureEntry(const StrPtr &workspace, const char *text) const;

    // Reserves the block of a record whose progress line is `line` (its
    // command already sent when `sent`), marks its command sent, and fills
    // it: the command's output and reports (either may be empty), the
    // report of its lost connection (empty when it was not lost), and how
    // to count the command. Every command cut short by a loss has its
    // report written, whatever was lost before.
    using Slot = unsigned long;
    enum Result
    {
        Updated,
        Failed,
        NotRun // not sent: the block is given up, and nothing of it is written
    };
    Slot Reserve(const StrBuf &line, bool sent) EXCLUDES(mutex);
    void Sent(Slot slot) EXCLUDES(mutex);
    void Fill(Slot slot, const std::string &out, const std::string &err, const std::string &loss,
              Result result) EXCLUDES(mutex);

    void CountListed() EXCLUDES(mutex);
    void CountSkipped(SkipReason why) EXCLUDES(mutex);
    void CountDone(bool failed) EXCLUDES(mutex);

    // The kit's prompt of `ui` (a password the settings did not give),
    // under the console's lock and with the status line cleared: the
    // terminal, standard input and the interrupt handling that keeps the
    // answer unechoed are one for the whole process, whichever connection
    // asks.
    void Prompt(ClientUser &ui, const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
        EXCLUDES(mutex);

    // Writes what is still held, clears the status line and, when asked
    // for (always with --json), prints the summary; `reached` is the rate
    // the commands went at, shown when a rate limit was set. Every block
    // must have been filled.
    void Finish(double reached) EXCLUDES(mutex);

private:
    struct Held
    {
        bool sent = false;
        bool lineWritten = false;
        bool done = false;
        bool lossIfFirst = false; // `loss` is EmitLoss's
        Result result = NotRun;   // of a workspace's block
        std::string line, out, err, loss;
    };

    void Queue(Held h) EXCLUDES(mutex);
    void Write(const std::string &out, const std::string &err, bool oneLine = false)
        REQUIRES(mutex);
    void EndIfOutputClosed(bool wrote) REQUIRES(mutex);
    // In the signal handler, which cannot take the lock: it reads the
    // atomic width alone.
    static void ClearOnSignal(void *console) NO_THREAD_SAFETY_ANALYSIS;
    void WriteLoss(const std::string &err, bool onlyIfFirst) REQUIRES(mutex);
    void WriteSummary(double reached) REQUIRES(mutex);
    void WriteReady() REQUIRES(mutex);
    void MaybeStatus() EXCLUDES(mutex);
    void Status() REQUIRES(mutex);
    void ClearStatus() REQUIRES(mutex);
    std::string Counts() const;
    long Skipped() const;
    double Elapsed() const;

    // `statusShown` is also read by ClearOnSignal.
    Mutex mutex;
    std::atomic<int> statusShown GUARDED_BY(mutex){0}; // columns of the status line on the screen
    bool drawnOnce GUARDED_BY(mutex) = false;
    bool lossWritten GUARDED_BY(mutex) = false; // a loss was reported
    std::deque<Held> held GUARDED_BY(mutex);
    Slot firstHeld GUARDED_BY(mutex) = 0;

    // Set once at construction.
    const Options &options;
    const bool statusOn;
    const bool outputIsTerminal;
    const bool errorIsTerminal;
    int width = 0; // of the terminal, when standard error is one
    const std::chrono::steady_clock::time_point started;

    // When the status line is next due, in ticks of the steady clock.
    std::atomic<std::chrono::steady_clock::rep> nextDraw{0};

    std::atomic<long> listed{0};
    std::atomic<long> updated{0};
    std::atomic<long> failed{0};
    std::atomic<long> skipped[SkipReasons] = {};
};

// An info message as the kit's own OutputInfo prints it: "... " for level
// '1', "... ... " for '2', nothing otherwise; then the text and a newline.
std::string InfoLine(char level, const char *data);

// The report of a connection to `server` lost in `where` ("the listing",
// "the command of workspace ws1"), with the error `e` that tells how: the
// error alone when it names the server itself, put in the name of
// `workspace` when it is the loss of that workspace's command.
std::string LossReport(const StrPtr &server, const StrPtr &where, const Error &e,
                       const StrPtr *workspace = nullptr);

// Flushes standard output; false, after saying so on standard error, when
// anything written to it could not be. A reader that has gone away (a
// closed pipe) ends the process quietly, as SIGPIPE ends other tools:
// status 141 to a shell.
bool FlushOutput();

#endif
