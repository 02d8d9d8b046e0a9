// The inner connections and their callbacks; see innerpool.h.

#include "stdhdrs.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "innerpool.h"
#include "zqtags.h"

// The command that makes the server record a workspace's map state; its
// own answer does not matter.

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
    if (varList && varList->GetVar(ZQTag::v_warning))
        return;
    Report(errBuf);
}

void ClientUser2::Report(const char *text)
{
    failed = true;
    err += console.FailureEntry(workspace, text);
}

void ClientUser2::OutputInfo(char level, char *data)
{
    out += console.InfoEntry(level, data);
}

void ClientUser2::OutputText(char *data, int length)
{
    out += console.TextEntry(data, length);
}

void ClientUser2::OutputBinary(char *data, int length)
{
    out += console.TextEntry(data, length);
}

// The queue holds a few commands per connection, so that a connection
// whose answer has come finds its next command waiting, and the listing
// goes on reading while the inner connections are all busy; Submit is
// woken only when commands have been taken, not for every one.
static const size_t QueuedPerConnection = 8;

InnerPool::InnerPool(Console &c, int size, RateLimit *l)
    : console(c), limit(l), depth(QueuedPerConnection * (size_t)size)
{
    for (int i = 0; i < size; i++)
        connections.push_back(std::make_unique<InnerConnection>(c));
}

InnerPool::~InnerPool()
{
    Stop();
    for (int fd : wake)
        if (fd >= 0)
            close(fd);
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
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0)
    {
        Error e;
        e.Sys("pipe", "");
        StrBuf text;
        e.Fmt(text, EF_NEWLINE);
        console.Emit(std::string(), text.Text());
        return 0;
    }
    // The connections belong to the pool's thread until it ends.
    for (auto &c : connections)
        c->client.HandOver();
    sigset_t saved = BlockTermination();
    worker = std::thread([this] { Work(); });
    RestoreSignals(saved);
    return 1;
}

// Sends the command of the connection's job, with its block marked sent
// first so that its line comes out before the command goes, and its turn
// under the rate limit before that.
void InnerPool::Send(InnerConnection &c)
{
    Job &job = *c.job;
    if (limit)
        limit->Acquire();
    console.Sent(job.slot);
    c.client.SetClient(&job.client);
    c.client.SetUser(&job.owner);
    if (job.host.Length())
        c.client.SetHost(&job.host);

    char file[12] = "//depot/foo";
    char *filep = file;
    c.ui.Start(job.client);
    c.client.SetArgv(1, &filep);
    c.client.SendTag(ZQTag::u_fstat, &c.ui);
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
        {
            MutexLock hold(mutex);
            lost = true;
            room.notify_all();
        }
        End(c);
        StrBuf where;
        where << "the command of workspace " << job->client;
        loss = LossReport(c.client.GetPort(), where, c.e, &job->client);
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

void InnerPool::Wake()
{
    char byte = 0;
    while (write(wake[1], &byte, 1) < 0 && errno == EINTR)
        ;
}

// Reads the answers that have arrived, waiting for at least one, or for
// Submit's word on the pipe. A connection with nothing to poll (a
// transport that keeps bytes of its own) is read as a thread of its own
// would read it, waiting there.
void InnerPool::Collect()
{
    std::vector<struct pollfd> fds = {{wake[0], POLLIN, 0}};
    std::vector<InnerConnection *> polled = {nullptr}, ready;
    for (auto &c : connections)
    {
        if (!c->job)
            continue;
        int fd = c->client.GetDescriptor();
        if (c->client.Pending() || fd < 0)
            ready.push_back(c.get());
        else
        {
            fds.push_back({fd, POLLIN, 0});
            polled.push_back(c.get());
        }
    }
    if (ready.empty())
    {
        int n;
        while ((n = poll(fds.data(), fds.size(), -1)) < 0 && errno == EINTR)
            ;
        char drain[64];
        if (fds[0].revents)
            while (read(wake[0], drain, sizeof drain) > 0)
                ;
        for (size_t i = 1; n > 0 && i < fds.size(); i++)
            if (fds[i].revents)
                ready.push_back(polled[i]);
    }
    for (InnerConnection *c : ready)
        Finish(*c);
}

// The thread: queued commands go to the free connections in the order of
// the queue, and the answers are read as they come, until the pool stops
// with nothing left to run or read. Once a connection is lost, only the
// answers.
void InnerPool::Work()
{
    for (;;)
    {
        std::vector<InnerConnection *> sending;
        size_t busy = 0, spare = 0;
        {
            MutexLock hold(mutex);
            for (auto &c : connections)
            {
                if (c->ended || c->job)
                {
                    busy += c->job != nullptr;
                    continue;
                }
                if (queue.empty() || lost)
                {
                    ++spare;
                    continue;
                }
                c->job = std::move(queue.front());
                queue.pop_front();
                sending.push_back(c.get());
            }
            if (!sending.empty() && queue.size() <= depth / 2)
                room.notify_one();
            if (sending.empty() && !busy && (stopping || lost))
            {
                // Final ends the connections on the main thread.
                for (auto &c : connections)
                    c->client.HandOver();
                return;
            }
            // While at least half of the connections are busy, new work
            // waits for the next answer, which wakes the thread anyway: a
            // wake-up per command would cost a switch of threads for each.
            idle = spare && !lost && busy < spare;
        }

        // A command whose sending already lost its connection is finished
        // at once: no answer will come to poll for.
        for (InnerConnection *c : sending)
        {
            Send(*c);
            if (c->client.Dropped())
                Finish(*c);
        }
        if (sending.empty())
            Collect();
    }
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

    job->slot = console.Reserve(job->line, false);
    MutexLock hold(mutex);
    while (queue.size() >= depth && !lost)
        hold.Wait(room);
    if (lost)
    {
        hold.Unlock();
        console.Fill(job->slot, std::string(), std::string(), std::string(), Console::NotRun);
        return false;
    }
    queue.push_back(std::move(job));
    if (idle)
    {
        idle = false;
        Wake();
    }
    return true;
}

// Commands still queued once a connection is lost are given up: their
// lines were never printed, and their blocks are given up so that what
// follows them can be written.
void InnerPool::Stop()
{
    if (worker.joinable())
    {
        {
            MutexLock hold(mutex);
            stopping = true;
            Wake();
        }
        worker.join();
    }
    std::deque<std::unique_ptr<Job>> left;
    {
        MutexLock hold(mutex);
        left.swap(queue);
    }
    for (auto &job : left)
    {
        console.Fill(job->slot, std::string(), std::string(), std::string(), Console::NotRun);
        console.CountSkipped(SkipConnectionLost);
    }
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
