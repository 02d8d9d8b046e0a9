// The inner connections and their callbacks; see innerpool.h.

#include "stdhdrs.h"

#include <poll.h>

#include <cerrno>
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

// The queue holds a few commands per connection, so that a connection
// whose answer has come finds its next command waiting, and the listing
// goes on reading while the inner connections are all busy.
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
    return 1;
}

// Sends the command of the connection's job, with its block marked sent
// first so that its line comes out before the command goes.
void InnerPool::Send(InnerConnection &c)
{
    Job &job = *c.job;
    console.Sent(job.slot);
    c.client.SetClient(&job.client);
    c.client.SetUser(&job.owner);
    if (job.host.Length())
        c.client.SetHost(&job.host);

    char file[12] = "//depot/foo";
    char *filep = file;
    c.ui.Start(job.client);
    c.client.SetArgv(1, &filep);
    c.client.SendTag(FstatCommand, &c.ui);
}

// Reads the answer of the connection's job and fills its block. A lost
// connection stops every other connection from taking work before it is
// ended, so that a server that sees it close knows that no command
// follows.
void InnerPool::Finish(InnerConnection &c)
{
    std::unique_ptr<Job> job = std::move(c.job);
    c.client.WaitTag(&c.ui);

    // A command cut short by a lost connection did not do its work, even
    // when nothing about it was reported yet.
    std::string loss;
    if (c.client.Dropped())
    {
        lost = true;
        End(c);
        StrBuf where;
        where << "the command of workspace " << job->client;
        loss = LossReport(c.client.GetPort(), where, c.e);
    }
    bool failed = c.ui.Failed() || !loss.empty();
    console.Fill(job->slot, c.ui.out, c.ui.err, loss, failed ? Console::Failed : Console::Updated);
}

void InnerPool::End(InnerConnection &c)
{
    if (c.ended)
        return;
    c.ended = true;
    c.client.Final(&c.e);
}

// Hands queued commands to the free connections, in the order of the
// queue. A command whose sending already lost its connection is finished
// at once: no answer will come to poll for.
void InnerPool::SendQueued()
{
    for (auto &c : connections)
    {
        if (queue.empty() || lost)
            return;
        if (c->job || c->ended)
            continue;
        c->job = std::move(queue.front());
        queue.pop_front();
        Send(*c);
        if (c->client.Dropped())
            Finish(*c);
    }
}

// Reads the answers that have arrived; with `wait`, waits for at least
// one when none has. A connection with nothing to poll (a transport that
// keeps bytes of its own) is read only when waiting, as a thread per
// connection would read it.
void InnerPool::Collect(bool wait)
{
    std::vector<struct pollfd> fds;
    std::vector<InnerConnection *> polled, ready;
    InnerConnection *unpollable = nullptr;
    for (auto &c : connections)
    {
        if (!c->job)
            continue;
        int fd = c->client.GetDescriptor();
        if (c->client.Pending())
            ready.push_back(c.get());
        else if (fd < 0)
            unpollable = unpollable ? unpollable : c.get();
        else
        {
            fds.push_back({fd, POLLIN, 0});
            polled.push_back(c.get());
        }
    }
    if (ready.empty() && !fds.empty())
    {
        int timeout = wait && !unpollable ? -1 : 0;
        int n;
        while ((n = poll(fds.data(), fds.size(), timeout)) < 0 && errno == EINTR)
            ;
        for (size_t i = 0; n > 0 && i < fds.size(); i++)
            if (fds[i].revents)
                ready.push_back(polled[i]);
    }
    if (ready.empty() && wait && unpollable)
        ready.push_back(unpollable);
    for (InnerConnection *c : ready)
        Finish(*c);
}

bool InnerPool::Submit(std::unique_ptr<Job> job)
{
    // Once a connection is lost, no work is sent to the server.
    if (lost)
        return false;
    if (connections.size() == 1)
    {
        InnerConnection &c = *connections[0];
        job->slot = console.Reserve(job->line, true);
        c.job = std::move(job);
        Send(c);
        Finish(c);
        return true;
    }

    Collect(false);
    if (lost)
        return false;
    job->slot = console.Reserve(job->line, false);
    queue.push_back(std::move(job));
    SendQueued();
    while (queue.size() > depth && !lost)
    {
        Collect(true);
        SendQueued();
    }
    if (lost && !queue.empty())
    {
        // This record's command is the newest queued: given up, as are the
        // ones before it at the end.
        console.Fill(queue.back()->slot, std::string(), std::string(), std::string(),
                     Console::NotRun);
        queue.pop_back();
        return false;
    }
    return true;
}

// Runs what is queued and reads every answer outstanding; once a
// connection is lost, only the answers.
void InnerPool::Drain()
{
    for (;;)
    {
        SendQueued();
        bool busy = false;
        for (auto &c : connections)
            busy |= c->job != nullptr;
        if (!busy)
            return;
        Collect(true);
    }
}

// Commands still queued once a connection is lost are given up: their
// lines were never printed, and their blocks are given up so that what
// follows them can be written.
void InnerPool::Stop()
{
    Drain();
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
