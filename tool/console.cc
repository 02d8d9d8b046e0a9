// The console; see console.h.

#include "stdhdrs.h"

#include <sys/ioctl.h>
#include <ucontext.h>

#include <algorithm>

#include "debug.h"
#include "msgrpc.h"
#include "signaler.h"

#include "console.h"

// The status line is redrawn at most this often: often enough to look alive,
// rarely enough to cost nothing beside the work.
static const std::chrono::milliseconds RedrawInterval(250);

static const char *const SkipTexts[SkipReasons] = {
    "already set", "no MapState field", "no client name", "no owner", "connection lost",
};

Console::Console(const Options &o)
    : options(o), statusOn(o.progress < 0 ? isatty(STDERR_FILENO) != 0 : o.progress != 0),
      outputIsTerminal(isatty(STDOUT_FILENO) != 0), errorIsTerminal(isatty(STDERR_FILENO) != 0),
      started(std::chrono::steady_clock::now())
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
        width = size.ws_col;
    if (statusOn)
        signaler.OnIntr(ClearOnSignal, this);
}

Console::~Console()
{
    if (statusOn)
        signaler.DeleteOnIntr(this);
}

// Runs inside the signal handler: only write(2), and the atomic width of
// the line on the screen.
void Console::ClearOnSignal(void *console)
{
    static const char blanks[] = "                                                                ";
    int columns = static_cast<Console *>(console)->statusShown.load();
    if (columns <= 0)
        return;
    ssize_t ignored = write(STDERR_FILENO, "\r", 1);
    for (int left = columns; left > 0; left -= (int)sizeof blanks - 1)
        ignored = write(STDERR_FILENO, blanks, (size_t)std::min(left, (int)sizeof blanks - 1));
    ignored = write(STDERR_FILENO, "\r", 1);
    (void)ignored;
}

void Console::Emit(const std::string &out, const std::string &err)
{
    MutexLock hold(mutex);
    if (held.empty())
    {
        Write(out, err);
        return;
    }
    Held h;
    h.done = true;
    h.out = out;
    h.err = err;
    held.push_back(std::move(h));
}

void Console::EmitLoss(const std::string &err)
{
    MutexLock hold(mutex);
    if (held.empty())
    {
        WriteLoss(err);
        return;
    }
    Held h;
    h.done = true;
    h.loss = err;
    held.push_back(std::move(h));
}

Console::Slot Console::Reserve(const StrBuf &line, bool sent)
{
    MutexLock hold(mutex);
    held.emplace_back();
    held.back().line.assign(line.Text(), line.Length());
    held.back().sent = sent;
    if (sent)
        WriteReady();
    return firstHeld + held.size() - 1;
}

void Console::Sent(Slot slot)
{
    MutexLock hold(mutex);
    held[slot - firstHeld].sent = true;
    WriteReady();
}

void Console::Fill(Slot slot, const std::string &out, const std::string &err,
                   const std::string &loss, Result result)
{
    {
        MutexLock hold(mutex);
        Held &h = held[slot - firstHeld];
        h.done = true;
        if (result == NotRun)
            h.line.clear();
        else
            h.sent = true;
        h.out = out;
        h.err = err;
        h.loss = loss;
        WriteReady();
    }
    if (result != NotRun)
        CountDone(result == Failed);
}

// Writes the blocks that are complete, in order, and the line of the first
// one that is not.
void Console::WriteReady()
{
    while (!held.empty())
    {
        Held &h = held.front();
        if (!h.lineWritten && (h.sent || h.done))
        {
            Write(h.line, std::string(), true);
            h.lineWritten = true;
        }
        if (!h.done)
            return;
        Write(h.out, h.err);
        if (!h.loss.empty())
            WriteLoss(h.loss);
        held.pop_front();
        firstHeld++;
    }
}

void Console::WriteLoss(const std::string &err)
{
    if (lossWritten)
        return;
    lossWritten = true;
    Write(std::string(), err);
}

// What a terminal would act on is shown escaped (VisibleText), so that
// names and messages from the server cannot move the cursor, rewrite what
// the screen shows or retitle the window. The newlines that end lines stay;
// within `oneLine`, a single line, only the last one. Returns `text` itself
// when it holds nothing to show otherwise, else `shown`, filled.
static const std::string &Visible(const std::string &text, bool oneLine, std::string &shown)
{
    bool endsLine = oneLine && !text.empty() && text.back() == '\n';
    if (!VisibleText(text.data(), text.size() - endsLine, !oneLine, shown))
        return text;
    if (endsLine)
        shown += '\n';
    return shown;
}

// A reader of standard output that has gone away ends the run where a tool
// killed by SIGPIPE would end: at the first write that fails, with the
// status line cleared and nothing said. SIGPIPE itself stays ignored for
// the connections, whose writes report their own failures.
static void EndByBrokenPipe()
{
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
}

void Console::EndIfOutputClosed(bool wrote)
{
    if (wrote || errno != EPIPE)
        return;
    ClearStatus();
    EndByBrokenPipe();
}

// Errors come out after what was printed before them, as the kit's own
// callbacks arrange it; the status line makes way for either.
void Console::Write(const std::string &out, const std::string &err, bool oneLine)
{
    if (!out.empty())
    {
        if (outputIsTerminal)
            ClearStatus();
        std::string escaped;
        const std::string &shown = outputIsTerminal ? Visible(out, oneLine, escaped) : out;
        EndIfOutputClosed(fwrite(shown.data(), 1, shown.size(), stdout) == shown.size());
    }
    if (!err.empty())
    {
        ClearStatus();
        EndIfOutputClosed(fflush(stdout) == 0);
        std::string escaped;
        const std::string &shown = errorIsTerminal ? Visible(err, false, escaped) : err;
        fwrite(shown.data(), 1, shown.size(), stderr);
        fflush(stderr);
    }
}

void Console::CountListed()
{
    listed.fetch_add(1, std::memory_order_relaxed);
    MaybeStatus();
}

void Console::CountSkipped(SkipReason why)
{
    skipped[why].fetch_add(1, std::memory_order_relaxed);
    MaybeStatus();
}

void Console::CountDone(bool fail)
{
    (fail ? failed : updated).fetch_add(1, std::memory_order_relaxed);
    MaybeStatus();
}

// Looks at the clock, and takes the lock, only when the status line is on;
// draws it only when it is due.
void Console::MaybeStatus()
{
    if (!statusOn)
        return;
    if (std::chrono::steady_clock::now().time_since_epoch().count() <
        nextDraw.load(std::memory_order_relaxed))
        return;
    MutexLock hold(mutex);
    Status();
}

// "listed, updated, skipped, failed" as the status line and the summary
// both begin.
std::string Console::Counts() const
{
    return std::string(ProgramName) + ": " + std::to_string(listed) + " listed, " +
           std::to_string(updated) + (options.dryRun ? " to update, " : " updated, ") +
           std::to_string(Skipped()) + " skipped";
}

double Console::Elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

long Console::Skipped() const
{
    long skips = 0;
    for (long s : skipped)
        skips += s;
    return skips;
}

// The line is drawn from its start with a carriage return and padded with
// blanks over a longer line before it, which any terminal understands.
void Console::Status()
{
    if (!statusOn)
        return;
    // The first drawing is at once; after it, not even a line cleared for
    // a message brings the next one forward.
    auto now = std::chrono::steady_clock::now();
    if (drawnOnce && now.time_since_epoch().count() < nextDraw.load(std::memory_order_relaxed))
        return;
    nextDraw.store((now + RedrawInterval).time_since_epoch().count(), std::memory_order_relaxed);
    drawnOnce = true;

    double seconds = Elapsed();
    char rate[32];
    snprintf(rate, sizeof rate, "%.0f/s", seconds > 0 ? listed / seconds : 0.0);
    std::string text = Counts() + ", " + std::to_string(failed) + " failed, " + rate;
    // A line longer than the terminal is wide would wrap, and the carriage
    // return would then go back to its last row only.
    if (width > 1 && text.size() >= (size_t)width)
        text.resize((size_t)width - 1);
    int columns = (int)text.size();
    if (columns < statusShown)
        text.append((size_t)(statusShown - columns), ' ');
    text.insert(0, "\r");
    fflush(stdout);
    // A signal may come while the line is being written: the handler then
    // blanks the whole of what may be on the screen.
    statusShown = std::max(columns, statusShown.load());
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    statusShown = columns;
}

void Console::ClearStatus()
{
    if (!statusShown)
        return;
    std::string blank = "\r" + std::string(statusShown, ' ') + "\r";
    fwrite(blank.data(), 1, blank.size(), stderr);
    fflush(stderr);
    statusShown = 0;
}

void Console::Prompt(ClientUser &ui, const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    MutexLock hold(mutex);
    ClearStatus();
    ui.ClientUser::Prompt(msg, rsp, noEcho, e);
}

void Console::Finish()
{
    MutexLock hold(mutex);
    WriteReady();
    ClearStatus();
    if (!options.summary)
        return;

    std::string why;
    for (int s = 0; s < SkipReasons; s++)
        if (skipped[s])
            why += (why.empty() ? " (" : ", ") + std::to_string(skipped[s]) + " " + SkipTexts[s];
    if (!why.empty())
        why += ")";
    char elapsed[32];
    snprintf(elapsed, sizeof elapsed, "%.2f s", Elapsed());

    std::string line = Counts() + why + ", " + std::to_string(failed) + " failed, " +
                       elapsed + "\n";
    fflush(stdout);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

std::string InfoLine(char level, const char *data)
{
    std::string text = level == '1' ? "... " : level == '2' ? "... ... " : "";
    text += data;
    text += '\n';
    return text;
}

// Most reasons name the server already ("No answer from host:1666 within 3
// seconds"); the end of the stream names nothing, and a server that goes
// away ends every connection the same way.
std::string LossReport(const StrPtr &server, const StrPtr &where, const Error &e)
{
    StrBuf how;
    e.Fmt(how, EF_NEWLINE);
    const ErrorId *only = e.GetId(1) ? nullptr : e.GetId(0);
    if (!only || only->code != MsgRpc::Closed.code)
        return std::string(how.Text(), how.Length());
    StrBuf text;
    text << ProgramName << ": lost the connection to " << server << " in " << where << ": " << how;
    return std::string(text.Text(), text.Length());
}

bool FlushOutput()
{
    if (fflush(stdout) != 0 && errno == EPIPE)
        EndByBrokenPipe();
    if (ferror(stdout))
    {
        fprintf(stderr, "%s: can't write standard output: %s\n", ProgramName, strerror(errno));
        return false;
    }
    return true;
}

// The cleanups are only walked while the interrupt is not held off: a
// SIGTERM that comes while it is (the cleanup list is being changed) is
// held off with it, by the mask the interrupted code gets back, and comes
// again as soon as the interrupt is let through.
static void Terminate(int sig, siginfo_t *, void *context)
{
    ucontext_t *interrupted = static_cast<ucontext_t *>(context);
    if (sigismember(&interrupted->uc_sigmask, SIGINT) == 1)
    {
        sigaddset(&interrupted->uc_sigmask, sig);
        raise(sig);
        return;
    }
    signaler.Intr();
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void CatchTermination()
{
    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_sigaction = Terminate;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);
    sigaction(SIGTERM, &act, &old);
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
        sigaction(SIGTERM, &old, nullptr);
}

sigset_t BlockTermination()
{
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    return saved;
}

void RestoreSignals(const sigset_t &saved)
{
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}
