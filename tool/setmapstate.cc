// setmapstate: sets the map state of every client workspace that lacks one.
//
// The tool asks the server for every workspace (`clients`, tagged) on one
// connection and, for each record whose MapState reads as 0, runs
// `fstat //depot/foo` on a second connection in the name of that workspace,
// its owner and, where the record names one, its host. Running a command in
// a workspace's name is what makes the server record the workspace's map
// state; the command's own answer does not matter. One progress line per
// such workspace goes to standard output, worded like the equivalent
// invocation of the command-line client.
//
// The inner connection is opened before the listing starts and is used from
// inside the outer connection's record callback, so inner commands run one
// after another in the order of the records while the outer connection
// waits. A record without a host runs with the host of the last record that
// had one.
//
// With --jobs N the inner commands run on N inner connections at once, each
// driven by a thread of its own, because a command in flight costs a round
// trip that other workspaces need not wait for. (Pipelining on one
// connection would not help: every workspace changes the user, and the kit
// does not pipeline across a change of identity.) The records are still
// handed out in order, each progress line is printed before its command is
// sent, and what the commands report is written in the order of the records,
// so standard error reads as it does with one job.
//
// The options (UsageText below) add a dry run that opens no inner
// connection, a closing summary and a status line on a terminal, all on
// standard error; standard output is the same with or without them.
//
// Exit status: 0 when every connection opened, the listing completed and no
// command reported a failure (severity E_FAILED or worse); otherwise 1, with
// the failure on standard error; 2 for a command line it does not accept.
// Warnings of the inner commands (the file does not exist, which is
// expected) are discarded; plain information they carry is shown on
// standard output.
//
// Settings come only from the kit's lookup (ZQPORT, ZQUSER, ZQPASSWD, ...,
// from ZQCONFIG's file or the environment). ZQDEBUG raises the kit's debug
// levels, e.g. ZQDEBUG=rpc=3 or ZQDEBUG=rpc=3,net=1.

#include "stdhdrs.h"

#include <getopt.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "debug.h"
#include "enviro.h"
#include "hostenv.h"
#include "clientapi.h"
#include "clientuser.h"
#include "version.h"

// The commands, the protocol variable that asks for tagged output, and the
// fields read from each record (note the lower-case "client").
static const char ListCommand[] = "clients";
static const char FstatCommand[] = "fstat";
static const char TagVariable[] = "tag";
static const char MapStateField[] = "MapState";
static const char ClientField[] = "client";
static const char OwnerField[] = "Owner";
static const char HostField[] = "Host";

static const char ProgramName[] = "setmapstate";

// Exit status of a command line the tool does not accept, told apart from a
// run that failed.
static const int UsageStatus = 2;

// Each job holds an inner connection and a thread here and a process on the
// server; past a few dozen they only add load on the server, and a typing
// mistake (-j 1000) must not open a thousand connections.
static const int MaxJobs = 64;

// The status line is redrawn at most this often: often enough to look alive,
// rarely enough to cost nothing beside the work.
static const std::chrono::milliseconds RedrawInterval(250);

static const char UsageText[] =
    "usage: setmapstate [-j N|--jobs N] [-n|--dry-run] [-v|--summary]\n"
    "                   [--progress|--no-progress] [-h|--help] [-V|--version]\n"
    "\n"
    "Sets the map state of every client workspace that lacks one. The tool\n"
    "lists the server's workspaces and, for each whose MapState reads as 0,\n"
    "runs 'fstat //depot/foo' in the name of that workspace, its owner and its\n"
    "host, printing one line per such workspace on standard output.\n"
    "\n"
    "options:\n"
    "  -j, --jobs N     run the commands on N connections at once (1 to 64;\n"
    "                   default 1, one after another in the order listed)\n"
    "  -n, --dry-run    list the workspaces and print their lines, but run no\n"
    "                   command and open no second connection\n"
    "  -v, --summary    at the end, print one line on standard error: workspaces\n"
    "                   listed, updated, skipped (and why), failed, time taken\n"
    "      --progress   keep a status line on standard error (listed, updated,\n"
    "                   skipped, failed, workspaces listed per second); the\n"
    "                   default when standard error is a terminal\n"
    "      --no-progress  never show the status line\n"
    "  -h, --help       print this text and exit\n"
    "  -V, --version    print the version and exit\n"
    "\n"
    "settings (from the file named by ZQCONFIG, else the environment):\n"
    "  ZQPORT      the server: host:port, tls:host:port, or rsh:command\n"
    "              (default localhost:1666)\n"
    "  ZQUSER      the user that lists the workspaces (default: the login name)\n"
    "  ZQPASSWD    the password of every user the tool acts as (default: none)\n"
    "  ZQHOST      the host of workspaces whose record names none, until one\n"
    "              does (default: this machine's name)\n"
    "  ZQCLIENT    the workspace of the listing (default: the host name up to\n"
    "              its first dot)\n"
    "  ZQCHARSET   the character set of the server's texts (default: none)\n"
    "  ZQLANGUAGE  the language of the server's messages (default: none)\n"
    "  ZQTIMEOUT   seconds to wait for the server (default 0: no limit)\n"
    "  ZQTLSCA     the PEM file of the authorities a tls: server's certificate\n"
    "              must chain to (default: the system's store)\n"
    "  ZQDEBUG     debug levels, such as rpc=3,net=1 (default: none)\n"
    "  ZQCONFIG    the name of the configuration file, looked for from the\n"
    "              working directory upwards (default: none)\n"
    "\n"
    "exit status:\n"
    "  0  every workspace that needed it was updated (with -n: was listed)\n"
    "  1  a connection, the listing or a command failed\n"
    "  2  the command line was not understood\n";

struct Options
{
    int jobs = 1;
    bool dryRun = false;
    bool summary = false;
    int progress = -1; // 1 on, 0 off, -1 when standard error is a terminal
};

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

static const char *const SkipTexts[SkipReasons] = {
    "already set", "no MapState field", "no client name", "no owner", "connection lost",
};

// Everything the tool writes, and the counts behind the status line and the
// summary. The workers of --jobs share it, so every operation takes its
// lock; nothing here calls back into the kit.
//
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

Console::Console(const Options &o)
    : options(o), ordered(o.jobs > 1),
      statusOn(o.progress < 0 ? isatty(STDERR_FILENO) != 0 : o.progress != 0),
      outputIsTerminal(isatty(STDOUT_FILENO) != 0), started(std::chrono::steady_clock::now())
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
        width = size.ws_col;
}

void Console::Line(const StrBuf &line)
{
    std::lock_guard<std::mutex> hold(mutex);
    Write(std::string(line.Text(), line.Length()), std::string());
}

void Console::Emit(const std::string &out, const std::string &err)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (!ordered || held.empty())
    {
        Write(out, err);
        return;
    }
    held.push_back(Held{true, out, err});
}

Console::Slot Console::Reserve()
{
    std::lock_guard<std::mutex> hold(mutex);
    held.emplace_back();
    return firstHeld + held.size() - 1;
}

void Console::Fill(Slot slot, const std::string &out, const std::string &err, int result)
{
    std::lock_guard<std::mutex> hold(mutex);
    Held &h = held[slot - firstHeld];
    h.done = true;
    h.out = out;
    h.err = err;
    WriteDone();
    if (result != NotRun)
    {
        (result ? failed : updated)++;
        Status();
    }
}

void Console::WriteDone()
{
    while (!held.empty() && held.front().done)
    {
        Write(held.front().out, held.front().err);
        held.pop_front();
        firstHeld++;
    }
}

// Errors come out after what was printed before them, as the kit's own
// callbacks arrange it; the status line makes way for either.
void Console::Write(const std::string &out, const std::string &err)
{
    if (!out.empty())
    {
        if (outputIsTerminal)
            ClearStatus();
        fwrite(out.data(), 1, out.size(), stdout);
    }
    if (!err.empty())
    {
        ClearStatus();
        fflush(stdout);
        fwrite(err.data(), 1, err.size(), stderr);
        fflush(stderr);
    }
}

void Console::CountListed()
{
    std::lock_guard<std::mutex> hold(mutex);
    listed++;
    Status();
}

void Console::CountSkipped(SkipReason why)
{
    std::lock_guard<std::mutex> hold(mutex);
    skipped[why]++;
    Status();
}

void Console::CountDone(bool fail)
{
    std::lock_guard<std::mutex> hold(mutex);
    (fail ? failed : updated)++;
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
    if (drawnOnce && now - drawn < RedrawInterval)
        return;
    drawn = now;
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
    std::lock_guard<std::mutex> hold(mutex);
    ClearStatus();
    ui.ClientUser::Prompt(msg, rsp, noEcho, e);
}

void Console::Finish()
{
    std::lock_guard<std::mutex> hold(mutex);
    WriteDone();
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

// An info message as the kit's own OutputInfo prints it: "... " for level
// '1', "... ... " for '2', nothing otherwise; then the text and a newline.
static std::string InfoLine(char level, const char *data)
{
    std::string text = level == '1' ? "... " : level == '2' ? "... ... " : "";
    text += data;
    text += '\n';
    return text;
}

// The callback object of the inner commands, one per inner connection.
// Tagged records and warnings are discarded; a failure is reported on
// standard error with the workspace it belongs to, since the command ran in
// that workspace's name. Output is written through the console at once or,
// when its command runs beside others, kept for the console's slot.
class ClientUser2 : public ClientUser
{
public:
    explicit ClientUser2(Console &c) : console(c) {}

    void HandleError(Error *err) override;
    void OutputError(char *errBuf) override;
    void OutputInfo(char level, char *data) override;
    void OutputText(char *data, int length) override;
    void OutputBinary(char *data, int length) override;
    void OutputStat(StrDict *) override {}
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override
    {
        console.Prompt(*this, msg, rsp, noEcho, e);
    }

    // Starts the command of the workspace `name`, whose failures are
    // reported in its name; with `keep`, its output is kept in `out` and
    // `err` instead of being written.
    void Start(const StrPtr &name, bool keep);

    // Whether the command reported a failure.
    bool Failed() const { return failed; }

    std::string out, err;

private:
    void Report(const char *text);
    void Print(const char *data, size_t length);

    Console &console;
    StrBuf workspace;
    bool keep = false;
    bool failed = false;
};

void ClientUser2::Start(const StrPtr &name, bool k)
{
    workspace.Set(name);
    keep = k;
    failed = false;
    out.clear();
    err.clear();
}

void ClientUser2::HandleError(Error *e)
{
    if (!e->IsError())
        return;
    StrBuf text;
    e->Fmt(text, EF_NEWLINE);
    Report(text.Text());
}

// Error text without a severity arrives only from servers that predate
// messages; such a text is a failure unless the server marked it a warning.
void ClientUser2::OutputError(char *errBuf)
{
    if (varList && varList->GetVar("warning"))
        return;
    Report(errBuf);
}

void ClientUser2::Report(const char *text)
{
    failed = true;
    StrBuf line;
    line << "Workspace " << workspace << ": " << text;
    if (!line.Length() || line.Text()[line.Length() - 1] != '\n')
        line << "\n";
    if (keep)
        err.append(line.Text(), line.Length());
    else
        console.Emit(std::string(), std::string(line.Text(), line.Length()));
}

void ClientUser2::OutputInfo(char level, char *data)
{
    std::string text = InfoLine(level, data);
    Print(text.data(), text.size());
}

void ClientUser2::OutputText(char *data, int length)
{
    if (length > 0)
        Print(data, (size_t)length);
}

void ClientUser2::OutputBinary(char *data, int length)
{
    if (length > 0)
        Print(data, (size_t)length);
}

void ClientUser2::Print(const char *data, size_t length)
{
    if (keep)
        out.append(data, length);
    else
        console.Emit(std::string(data, length), std::string());
}

// One workspace's command: the names it runs in, its progress line and its
// slot in the console. An empty host leaves the connection's own.
struct Job
{
    StrBuf client;
    StrBuf owner;
    StrBuf host;
    StrBuf line;
    Console::Slot slot = 0;
};

// An inner connection, the callback object of its commands and, with more
// than one job, the thread that drives it.
struct InnerConnection
{
    explicit InnerConnection(Console &console) : ui(console) {}

    ClientUser2 ui;
    ClientApi client;
    Error e;
    std::thread thread;
};

// The inner connections. With one, each command runs at once on the
// caller's thread. With more, Submit queues the command and each connection's
// thread takes the next one as soon as its last command has finished, so a
// connection never waits for the listing while work is queued. A thread
// prints a command's line as it takes the command from the queue: the lines
// come out in the order of the records, each before its command is sent, and
// never for a command that no connection is left to send.
class InnerPool
{
public:
    InnerPool(Console &console, int size);
    ~InnerPool();

    // Opens every connection, one after another. Returns 0, after
    // reporting the failure, when one could not be opened.
    int Init();

    // Runs `job` (or queues it, waiting while the queue is full); false,
    // with nothing printed or sent, when every connection has been lost.
    bool Submit(std::unique_ptr<Job> job);

    // Waits for the commands queued or running, then ends every connection.
    // Returns 1 when one failed or any command reported a failure; a lost
    // connection is reported here, and the same report of several
    // connections once.
    int Final();

private:
    bool Run(InnerConnection &c, Job &job, bool keep);
    void Work(InnerConnection &c);
    void Stop();

    Console &console;
    std::vector<std::unique_ptr<InnerConnection>> connections;

    // Guarded by `mutex`. Queued commands wait for `work`; Submit waits on
    // a full queue for `room`, which comes when half of the queue has been
    // taken or a connection is lost.
    std::mutex mutex;
    std::condition_variable work, room;
    std::deque<std::unique_ptr<Job>> queue;
    size_t depth;  // the most commands queued at once
    int alive = 0; // threads whose connection is not lost
    bool stopping = false;
};

// The queue holds a few commands per connection, and the listing's thread,
// once it has filled the queue, is woken only when half of it has been
// taken: a wake-up per command would cost the listing a switch of threads
// for every workspace. Lines are printed as commands leave the queue, so its
// depth does not put them ahead of their commands.
static const size_t QueuedPerConnection = 8;

InnerPool::InnerPool(Console &c, int size) : console(c), depth(QueuedPerConnection * (size_t)size)
{
    for (int i = 0; i < size; i++)
        connections.push_back(std::make_unique<InnerConnection>(c));
}

InnerPool::~InnerPool()
{
    Stop();
}

int InnerPool::Init()
{
    for (auto &c : connections)
    {
        c->client.Init(&c->e);
        if (c->e.Test())
        {
            StrBuf text;
            c->e.Fmt(text, EF_NEWLINE);
            console.Emit(std::string(), text.Text());
            return 0;
        }
    }
    if (connections.size() == 1)
        return 1;

    // The settings a command sends but no record sets are resolved here,
    // once, so that the threads only read what their connection holds.
    for (auto &c : connections)
    {
        c->client.GetCwd();
        c->client.GetHost();
        c->client.GetLanguage();
        c->client.GetOs();
        c->client.GetPassword();
        c->client.GetCharset();
    }
    alive = (int)connections.size();
    for (auto &c : connections)
    {
        InnerConnection *conn = c.get();
        conn->thread = std::thread([this, conn] { Work(*conn); });
    }
    return 1;
}

bool InnerPool::Run(InnerConnection &c, Job &job, bool keep)
{
    c.client.SetClient(&job.client);
    c.client.SetUser(&job.owner);
    if (job.host.Length())
        c.client.SetHost(&job.host);

    char file[12] = "//depot/foo";
    char *filep = file;
    c.ui.Start(job.client, keep);
    c.client.SetArgv(1, &filep);
    c.client.Run(FstatCommand, &c.ui);

    // A command cut short by a lost connection did not do its work, even
    // when nothing about it was reported yet.
    return c.ui.Failed() || c.client.Dropped();
}

bool InnerPool::Submit(std::unique_ptr<Job> job)
{
    if (connections.size() == 1)
    {
        InnerConnection &c = *connections[0];
        // Once the inner connection is lost, no work can reach the server.
        if (c.client.Dropped())
            return false;
        console.Line(job->line);
        console.CountDone(Run(c, *job, false));
        return true;
    }

    std::unique_lock<std::mutex> hold(mutex);
    room.wait(hold, [&] { return queue.size() < depth || !alive; });
    if (!alive)
        return false;
    job->slot = console.Reserve();
    queue.push_back(std::move(job));
    work.notify_one();
    return true;
}

void InnerPool::Work(InnerConnection &c)
{
    std::unique_lock<std::mutex> hold(mutex);
    for (;;)
    {
        work.wait(hold, [&] { return !queue.empty() || stopping; });
        if (queue.empty())
            return;
        std::unique_ptr<Job> job = std::move(queue.front());
        queue.pop_front();
        if (queue.size() == depth / 2)
            room.notify_one();
        console.Line(job->line);
        hold.unlock();

        bool failed = Run(c, *job, true);
        console.Fill(job->slot, c.ui.out, c.ui.err, failed);
        bool lost = c.client.Dropped();

        hold.lock();
        if (lost)
        {
            alive--;
            room.notify_all();
            return;
        }
    }
}

// Commands still queued once every connection is lost are dropped: their
// lines were never printed, and their slots are given up so that what
// follows them can be written.
void InnerPool::Stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
        work.notify_all();
    }
    for (auto &c : connections)
        if (c->thread.joinable())
            c->thread.join();
    for (auto &job : queue)
    {
        console.Fill(job->slot, std::string(), std::string(), Console::NotRun);
        console.CountSkipped(SkipConnectionLost);
    }
    queue.clear();
}

int InnerPool::Final()
{
    Stop();
    int failed = 0;
    std::set<std::string> reported;
    for (auto &c : connections)
    {
        failed |= c->client.Final(&c->e);
        if (!c->e.Test())
            continue;
        StrBuf text;
        c->e.Fmt(text, EF_NEWLINE);
        if (reported.insert(text.Text()).second)
            console.Emit(std::string(), text.Text());
    }
    return failed;
}

// The callback object of the listing: hands every record that needs it to
// the inner connections (or, in a dry run, only prints its line).
class ClientUser1 : public ClientUser
{
public:
    ClientUser1(Console &c, InnerPool *p) : console(c), pool(p) {}

    void OutputStat(StrDict *varList) override;
    void OutputError(char *errBuf) override;
    void OutputInfo(char level, char *data) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override
    {
        console.Prompt(*this, msg, rsp, noEcho, e);
    }

private:
    void Skip(const StrPtr *client, const char *why, SkipReason reason);

    Console &console;
    InnerPool *pool; // null in a dry run
    StrBuf lastHost;
};

void ClientUser1::OutputError(char *errBuf)
{
    console.Emit(std::string(), errBuf);
}

void ClientUser1::OutputInfo(char level, char *data)
{
    console.Emit(InfoLine(level, data), std::string());
}

void ClientUser1::Skip(const StrPtr *client, const char *why, SkipReason reason)
{
    StrBuf line;
    line << "setmapstate: skipping ";
    if (client && client->Length())
        line << "workspace " << client;
    else
        line << "a workspace record";
    line << ": " << why << "\n";
    OutputError(line.Text());
    console.CountSkipped(reason);
}

// A map state reads as 0 when its leading number is 0 or it has none (an
// empty or non-numeric value). Only the digits decide, so a number too
// large for any integer type still counts as set.
static bool ReadsAsZero(const StrPtr &value)
{
    const char *p = value.Text();
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    for (; isdigit((unsigned char)*p); p++)
        if (*p != '0')
            return false;
    return true;
}

void ClientUser1::OutputStat(StrDict *varList)
{
    console.CountListed();

    // A record without a map state is not one this tool is meant to touch.
    StrPtr *mapstate = varList->GetVar(MapStateField);
    if (!mapstate)
    {
        console.CountSkipped(SkipNoMapState);
        return;
    }
    if (!ReadsAsZero(*mapstate))
    {
        console.CountSkipped(SkipAlreadySet);
        return;
    }

    // An empty name would make the kit fall back to a default workspace or
    // user, so the command would run in the wrong name.
    StrPtr *client = varList->GetVar(ClientField);
    StrPtr *owner = varList->GetVar(OwnerField);
    StrPtr *host = varList->GetVar(HostField);
    if (!client || !client->Length())
    {
        Skip(client, "the record has no client name", SkipNoClient);
        return;
    }
    if (!owner || !owner->Length())
    {
        Skip(client, "the record has no owner", SkipNoOwner);
        return;
    }

    // The host persists from record to record, as the settings of one
    // inner connection do, whichever connection runs the command.
    int hasHost = host && host->Length();
    if (hasHost)
        lastHost.Set(host);

    auto job = std::make_unique<Job>();
    job->line << "Executing zq -c " << client->Text() << " -u " << owner->Text() << " ";
    if (hasHost)
        job->line << "-H " << host->Text() << " ";
    job->line << "fstat //depot/foo\n";

    if (!pool)
    {
        console.Line(job->line);
        console.CountDone(false);
        return;
    }

    job->client.Set(client);
    job->owner.Set(owner);
    job->host.Set(lastHost);
    if (!pool->Submit(std::move(job)))
        console.CountSkipped(SkipConnectionLost);
}

// ZQDEBUG holds one or more debug settings ("rpc=3", "3"), separated by
// commas or blanks; it is looked up like every other setting, so the
// configuration file can hold it too. A setting the kit would misread is
// left out and shown as a warning, once however often it is repeated.
static void SetDebugLevels()
{
    Enviro enviro;
    StrBuf cwd;
    HostEnv().GetCwd(cwd);
    enviro.Config(cwd);
    const char *levels = enviro.Get("ZQDEBUG");
    if (!levels)
        return;

    std::set<std::string> warned;
    StrBuf setting;
    for (const char *p = levels;; p++)
    {
        if (*p && *p != ',' && *p != ' ' && *p != '\t')
        {
            setting.Extend(*p);
            continue;
        }
        if (setting.Length())
        {
            setting.Terminate();
            if (const char *why = Debug::CheckSetting(setting.Text()))
            {
                if (warned.insert(setting.Text()).second)
                    fprintf(stderr, "%s: warning: ignoring ZQDEBUG setting '%s': %s\n",
                            ProgramName, setting.Text(), why);
            }
            else
                zqdebug.SetLevel(setting.Text());
            setting.Clear();
        }
        if (!*p)
            break;
    }
}

static int Usage(const char *problem, const char *what)
{
    fprintf(stderr, "%s: %s '%s'\n", ProgramName, problem, what);
    fputs(UsageText, stderr);
    return UsageStatus;
}

// Flushes standard output; false, after saying so, when anything written
// to it could not be.
static bool FlushOutput()
{
    if (fflush(stdout) != 0 || ferror(stdout))
    {
        fprintf(stderr, "%s: can't write standard output: %s\n", ProgramName, strerror(errno));
        return false;
    }
    return true;
}

// Help and version text; output that could not be written is a failure.
static int Print(const char *text)
{
    fputs(text, stdout);
    return FlushOutput() ? 0 : 1;
}

// Reads the command line into `options`. Returns -1 to go on, else the exit
// status: after the help or version text, or after a usage message.
static int ParseOptions(int argc, char **argv, Options &options)
{
    enum
    {
        OptProgress = 256,
        OptNoProgress
    };
    static const struct option longOptions[] = {
        {"jobs", required_argument, nullptr, 'j'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"summary", no_argument, nullptr, 'v'},
        {"progress", no_argument, nullptr, OptProgress},
        {"no-progress", no_argument, nullptr, OptNoProgress},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };

    // getopt's own messages are replaced by the tool's, which name the
    // option as it was typed.
    opterr = 0;
    bool help = false, version = false;
    for (;;)
    {
        int previous = optind;
        int opt = getopt_long(argc, argv, "+:j:nvhV", longOptions, nullptr);
        if (opt == -1)
            break;
        char shortName[3] = {'-', (char)optopt, 0};
        const char *typed = strncmp(argv[previous], "--", 2) ? shortName : argv[previous];
        switch (opt)
        {
        case 'j':
        {
            char *end;
            errno = 0;
            long n = strtol(optarg, &end, 10);
            if (!*optarg || *end || errno || n < 1 || n > MaxJobs)
                return Usage("--jobs takes a number from 1 to 64, not", optarg);
            options.jobs = (int)n;
            break;
        }
        case 'n':
            options.dryRun = true;
            break;
        case 'v':
            options.summary = true;
            break;
        case OptProgress:
            options.progress = 1;
            break;
        case OptNoProgress:
            options.progress = 0;
            break;
        case 'h':
            help = true;
            break;
        case 'V':
            version = true;
            break;
        case ':':
            return Usage("missing value for option", typed);
        default:
            return Usage("unknown option", typed);
        }
    }
    if (optind < argc)
        return Usage("unexpected argument", argv[optind]);
    if (help)
        return Print(UsageText);
    if (version)
        return Print((std::string(ProgramName) + " " + KestranaVersion() + "\n").c_str());
    return -1;
}

int main(int argc, char **argv)
{
    Options options;
    int status = ParseOptions(argc, argv, options);
    if (status >= 0)
        return status;

    // A server started through "rsh:" that goes away must show up as a
    // failed write, not end the tool with a signal.
    signal(SIGPIPE, SIG_IGN);
    SetDebugLevels();

    Console console(options);
    std::unique_ptr<InnerPool> pool;
    if (!options.dryRun)
        pool = std::make_unique<InnerPool>(console, options.jobs);
    ClientUser1 ui(console, pool.get());
    ClientApi client;
    Error e;

    int failed = 0;
    client.SetProtocol(TagVariable, "");
    client.Init(&e);
    if (e.Test())
    {
        ui.HandleError(&e);
        failed = 1;
    }
    else if (pool && !pool->Init())
    {
        client.Final(&e);
        failed = 1;
    }
    else
    {
        client.Run(ListCommand, &ui);
        failed = client.Final(&e);
        if (e.Test())
            ui.HandleError(&e);
        if (pool)
            failed |= pool->Final();
    }
    console.Finish();

    // Progress lines that could not be written are a failure too.
    if (!FlushOutput())
        failed = 1;
    return failed ? 1 : 0;
}
