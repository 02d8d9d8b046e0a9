// The inner connections and their callbacks; see innerpool.h.

#include "stdhdrs.h"

#include <set>

#include "innerpool.h"

// The command that makes the server record a workspace's map state; its
// own answer does not matter.
static const char FstatCommand[] = "fstat";

void ClientUser2::Start(const StrPtr &name)
{
    workspace.Set(name);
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
    err += "Workspace ";
    err.append(workspace.Text(), workspace.Length());
    err += ": ";
    err += text;
    if (err.back() != '\n')
        err += '\n';
}

void ClientUser2::OutputInfo(char level, char *data)
{
    out += InfoLine(level, data);
}

void ClientUser2::OutputText(char *data, int length)
{
    if (length > 0)
        out.append(data, (size_t)length);
}

void ClientUser2::OutputBinary(char *data, int length)
{
    if (length > 0)
        out.append(data, (size_t)length);
}

// The queue holds a few commands per connection, and the listing's thread,
// once it has filled the queue, is woken only when half of it has been
// taken: a wake-up per command would cost the listing a switch of threads
// for every workspace.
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
        c->client.GetPort();
    }
    if (connections.size() == 1)
        return 1;
    sigset_t saved = BlockTermination();
    for (auto &c : connections)
    {
        InnerConnection *conn = c.get();
        conn->thread = std::thread([this, conn] { Work(*conn); });
    }
    RestoreSignals(saved);
    return 1;
}

// Runs the command of `job` on `c` and fills its block. A lost connection
// stops every other connection from taking work before it is ended, so
// that a server that sees it close knows that no command follows.
void InnerPool::Run(InnerConnection &c, Job &job)
{
    c.client.SetClient(&job.client);
    c.client.SetUser(&job.owner);
    if (job.host.Length())
        c.client.SetHost(&job.host);

    char file[12] = "//depot/foo";
    char *filep = file;
    c.ui.Start(job.client);
    c.client.SetArgv(1, &filep);
    c.client.Run(FstatCommand, &c.ui);

    // A command cut short by a lost connection did not do its work, even
    // when nothing about it was reported yet.
    std::string loss;
    if (c.client.Dropped())
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            lost = true;
            room.notify_all();
        }
        End(c);
        StrBuf where;
        where << "the command of workspace " << job.client;
        loss = LossReport(c.client.GetPort(), where, c.e);
    }
    bool failed = c.ui.Failed() || !loss.empty();
    console.Fill(job.slot, c.ui.out, c.ui.err, loss, failed ? Console::Failed : Console::Updated);
}

void InnerPool::End(InnerConnection &c)
{
    if (c.ended)
        return;
    c.ended = true;
    c.client.Final(&c.e);
}

bool InnerPool::Submit(std::unique_ptr<Job> job)
{
    // Once a connection is lost, no work is sent to the server.
    if (lost)
        return false;
    if (connections.size() == 1)
    {
        job->slot = console.Reserve(job->line, true);
        Run(*connections[0], *job);
        return true;
    }

    job->slot = console.Reserve(job->line, false);
    std::unique_lock<std::mutex> hold(mutex);
    room.wait(hold, [&] { return queue.size() < depth || lost; });
    if (lost)
    {
        hold.unlock();
        console.Fill(job->slot, std::string(), std::string(), std::string(), Console::NotRun);
        return false;
    }
    queue.push_back(std::move(job));
    work.notify_one();
    return true;
}

void InnerPool::Work(InnerConnection &c)
{
    std::unique_lock<std::mutex> hold(mutex);
    for (;;)
    {
        work.wait(hold, [&] { return !queue.empty() || stopping || lost; });
        if (queue.empty() || lost)
            return;
        std::unique_ptr<Job> job = std::move(queue.front());
        queue.pop_front();
        if (queue.size() == depth / 2)
            room.notify_one();
        hold.unlock();

        console.Sent(job->slot);
        Run(c, *job);

        hold.lock();
    }
}

// Commands still queued once a connection is lost are given up: their
// lines were never printed, and their blocks are given up so that what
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
        console.Fill(job->slot, std::string(), std::string(), std::string(), Console::NotRun);
        console.CountSkipped(SkipConnectionLost);
    }
    queue.clear();
}

// A connection found lost only as it is closed (its server went away while
// it waited for work) is a loss like any other, reported only when it is
// the first.
int InnerPool::Final()
{
    Stop();
    int failed = lost ? 1 : 0;
    std::set<std::string> reported;
    for (auto &c : connections)
    {
        if (c->ended)
            continue;
        c->ended = true;
        failed |= c->client.Final(&c->e);
        if (!c->e.Test())
            continue;
        if (c->client.Dropped())
        {
            console.EmitLoss(LossReport(c->client.GetPort(), StrRef("closing"), c->e));
            continue;
        }
        StrBuf text;
        c->e.Fmt(text, EF_NEWLINE);
        if (reported.insert(text.Text()).second)
            console.Emit(std::string(), text.Text());
    }
    return failed;
}
