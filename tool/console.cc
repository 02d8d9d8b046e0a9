// The console; see console.h.

#include "stdhdrs.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "debug.h"
#include "msgrpc.h"
#include "signaler.h"

#include "console.h"
#include "innercommand.h"
#include "jsonlines.h"

// The status line is redrawn at most this often: often enough to look alive,
// rarely enough to cost nothing beside the work.
static const std::chrono::milliseconds RedrawInterval(250);

// Why a record was skipped, as the summary says it, and as the keys of the
// JSON summary and of the skipped objects name it.
static const char *const SkipTexts[SkipReasons] = {
    "already set", "no MapState field", "no client name", "no owner", "connection lost",
    "a NUL in a name", "not matched", "other owner",
};
static const char *const SkipKeys[SkipReasons] = {
    "already_set", "no_mapstate", "no_client", "no_owner", "connection_lost",
    "nul_in_name", "not_matched", "other_owner",
};

// The kinds of the JSON error objects.
static const char FailureKind[] = "failure";
static const char LossKind[] = "connection lost";

// The first error of a write to standard output other than a closed pipe,
// for FlushOutput to report; 0 while there is none.
static std::atomic<int> outputError{0};

Console::Console(const Options &o)
    : options(o),
      statusOn(o.progress < 0 ? !o.json && isatty(STDERR_FILENO) != 0 : o.progress != 0),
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

// Text of the tool's own, a block that is done from the start: written at
// once when nothing is held, else behind what is.
void Console::Queue(Held h)
{
    h.done = true;
    MutexLock hold(mutex);
    held.push_back(std::move(h));
    WriteReady();
}

void Console::Emit(const std::string &out, const std::string &err)
{
    Held h;
    if (!options.json)
    {
        h.out = out;
        h.err = err;
    }
    else
    {
        if (!out.empty())
            h.out = JsonListingInfo('0', out.substr(0, out.size() - (out.back() == '\n')).c_str());
        if (!err.empty())
            h.out += JsonError(FailureKind, err);
    }
    Queue(std::move(h));
}

void Console::EmitInfo(char level, const char *data)
{
    Held h;
    h.out = options.json ? JsonListingInfo(level, data) : InfoLine(level, data);
    Queue(std::move(h));
}

// A NUL in a name is shown as \x00: the name then reads as it is.
static void AppendName(StrBuf &text, const StrPtr &name)
{
    for (int i = 0; i < name.Length(); i++)
    {
        if (name.Text()[i])
            text.Extend(name.Text()[i]);
        else
            text << "\\x00";
    }
}

void Console::Skip(const StrPtr *client, const char *why, SkipReason reason)
{
    StrBuf line;
    line << ProgramName << ": skipping ";
    if (client && client->Length())
    {
        line << "workspace ";
        AppendName(line, *client);
    }
    else
        line << "a workspace record";
    line << ": " << why << "\n";
    std::string text(line.Text(), line.Length());
    Held h;
    if (options.json)
        h.out = JsonSkipped(client, SkipKeys[reason], text);
    else
        h.err = text;
    Queue(std::move(h));
    CountSkipped(reason);
}

void Console::EmitLoss(const std::string &err)
{
    Held h;
    h.loss = err;
    h.lossIfFirst = true;
    Queue(std::move(h));
}

void Console::Describe(StrBuf &line, const StrPtr &client, const StrPtr &owner,
                       const StrPtr *host)
{
    bool hasHost = host && host->Length();
    if (options.json)
    {
        line.Set(JsonWorkspaceHead(client, owner, hasHost ? host : nullptr).c_str());
        return;
    }
    line.Clear();
    line << "Executing zq -c " << client.Text() << " -u " << owner.Text() << " ";
    if (hasHost)
        line << "-H " << host->Text() << " ";
    line << InnerCommandText().c_str() << "\n";
}

std::string Console::InfoEntry(char level, const char *data) const
{
    return options.json ? JsonInfoEntry(level, data) : InfoLine(level, data);
}

std::string Console::TextEntry(const char *data, int length) const
{
    if (length <= 0)
        return std::string();
    return options.json ? JsonTextEntry(data, (size_t)length) : std::string(data, (size_t)length);
}

std::string Console::FailureEntry(const StrPtr &workspace, const char *text) const
{
    if (options.json)
        return JsonFailureEntry(text);
    std::string entry = "Workspace ";
    entry.append(workspace.Text(), workspace.Length());
    entry += ": ";
    entry += text;
    if (entry.back() != '\n')
        entry += '\n';
    return entry;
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
        h.result = result;
        WriteReady();
    }
    if (result != NotRun)
        CountDone(result == Failed);
}

// Writes the blocks that are complete, in order, and the line of the first
// one that is not. A workspace's JSON object is one line, written once its
// command has ended.
void Console::WriteReady()
{
    while (!held.empty())
    {
        Held &h = held.front();
        if (!h.lineWritten && (h.sent || h.done))
        {
            if (!options.json)
                Write(h.line, std::string(), true);
            h.lineWritten = true;
        }
        if (!h.done)
            return;
        if (!options.json || h.line.empty())
            Write(h.out, h.err);
        else if (h.result != NotRun)
            Write(JsonWorkspace(h.line,
                                h.result == Failed ? "failed"
                                : options.dryRun   ? "dry run"
                                                   : "done",
                                h.out, h.err),
                  std::string());
        if (!h.loss.empty())
            WriteLoss(h.loss, h.lossIfFirst);
        held.pop_front();
        firstHeld++;
    }
}

void Console::WriteLoss(const std::string &err, bool onlyIfFirst)
{
    if (onlyIfFirst && lossWritten)
        return;
    lossWritten = true;
    if (options.json)
        Write(JsonError(LossKind, err), std::string());
    else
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

// All of `text` in as few writes as the descriptor takes: one, unless a
// signal or a full device cuts it short. False, with errno set, on a
// failure.
static bool WriteAll(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left)
    {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// Errors come out after what was printed before them, as the kit's own
// callbacks arrange it; the status line makes way for either. What the
// kit itself put in standard output's buffer (traces) goes first.
// Standard output is written past its buffer, so that each line leaves
// as it is complete: its write costs little beside a command's round
// trip, and a reader that went away is seen at the next line rather than
// some hundred lines later.
void Console::Write(const std::string &out, const std::string &err, bool oneLine)
{
    if (!out.empty())
    {
        if (outputIsTerminal)
            ClearStatus();
        std::string escaped;
        const std::string &shown = outputIsTerminal ? Visible(out, oneLine, escaped) : out;
        EndIfOutputClosed(fflush(stdout) == 0);
        if (!WriteAll(STDOUT_FILENO, shown))
        {
            EndIfOutputClosed(false);
            int none = 0;
            outputError.compare_exchange_strong(none, errno);
        }
    }
    if (!err.empty())
    {
        ClearStatus();
        EndIfOutputClosed(fflush(stdout) == 0);
        std::string escaped;
        const std::string &shown = errorIsTerminal ? Visible(err, false, escaped) : err;
        fflush(stderr);
        WriteAll(STDERR_FILENO, shown);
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

void Console::Finish(double reached)
{
    MutexLock hold(mutex);
    WriteReady();
    ClearStatus();
    if (options.json)
    {
        WriteSummary(reached);
        return;
    }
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

    std::string line = Counts() + why + ", " + std::to_string(failed) + " failed, " + elapsed;
    if (options.rate > 0)
    {
        char rate[80];
        snprintf(rate, sizeof rate, ", %.1f commands/s (limit %g)", reached, options.rate);
        line += rate;
    }
    Write(std::string(), line + "\n");
}

// The summary as a JSON object: every count, the skips by reason (every
// reason, 0 included, so that a reader finds each key), the time taken and
// the rate limit and the rate reached (null without a limit).
void Console::WriteSummary(double reached)
{
    char number[64];
    std::string json = "{\"type\":\"summary\",\"listed\":" + std::to_string(listed) +
                       ",\"updated\":" + std::to_string(updated) +
                       ",\"skipped\":" + std::to_string(Skipped()) + ",\"skipped_by\":{";
    for (int s = 0; s < SkipReasons; s++)
        json += std::string(s ? "," : "") + "\"" + SkipKeys[s] + "\":" + std::to_string(skipped[s]);
    snprintf(number, sizeof number, "%.3f", Elapsed());
    json += std::string("},\"failed\":") + std::to_string(failed) + ",\"seconds\":" + number +
            ",\"dry_run\":" + (options.dryRun ? "true" : "false") + ",\"rate_limit\":";
    if (options.rate > 0)
    {
        snprintf(number, sizeof number, "%g", options.rate);
        json += number;
        snprintf(number, sizeof number, "%.3f", reached);
        json += std::string(",\"rate_reached\":") + number;
    }
    else
        json += "null,\"rate_reached\":null";
    Write(json + "}\n", std::string());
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
// away ends every connection the same way. A reason of the first kind that
// cut a workspace's command short is told in the workspace's name, as its
// other failures are, so that each such command has a line that names it.
std::string LossReport(const StrPtr &server, const StrPtr &where, const Error &e,
                       const StrPtr *workspace)
{
    StrBuf how;
    e.Fmt(how, EF_NEWLINE);
    const ErrorId *only = e.GetId(1) ? nullptr : e.GetId(0);
    StrBuf text;
    if (how.Length() && (!only || only->code != MsgRpc::Closed.code))
    {
        if (workspace)
            text << "Workspace " << *workspace << ": ";
        text << how;
        return std::string(text.Text(), text.Length());
    }
    text << ProgramName << ": lost the connection to " << server << " in " << where << ": "
         << (how.Length() ? how.Text() : "no reason given.\n");
    return std::string(text.Text(), text.Length());
}

bool FlushOutput()
{
    if (fflush(stdout) != 0 && errno == EPIPE)
        EndByBrokenPipe();
    int error = ferror(stdout) ? errno : outputError.load();
    if (error)
    {
        fprintf(stderr, "%s: can't write standard output: %s\n", ProgramName, strerror(error));
        return false;
    }
    return true;
}
