// The inner connections and their callbacks; see innerpool.h.

#include "stdhdrs.h"

#include <poll.h>

#include <cerrno>
#include <set>

#include "clientpoll.h"

#include "innercommand.h"
#include "innerpool.h"
#include "zqtags.h"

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
// whose answer has come finds its next command waiting; beyond that the
// listing is left unread until commands have been taken.
static const size_t QueuedPerConnection = 8;

// The loop's view of a ClientPoll.
class PolledStep : public PollStep
{
public:
    explicit PolledStep(ClientPoll &p) : poll(p) {}

    int Busy() const override { return poll.Busy(); }
    int Descriptor() override { return poll.Descriptor(); }
    short Events() const override { return poll.Events(); }
    int WaitMillis() override { return poll.WaitMillis(); }
    int Ready() override { return poll.Ready(); }
    int Advance() override { return poll.Advance(); }

private:
    ClientPoll &poll;
};

// An inner connection of the kit: a ClientApi and its step in the loop.
class KitLink final : public InnerLink
{
public:
    KitLink() : step(client), polled(step) {}

    void Init(Error *e) override { client.Init(e); }
    void Send(const Job &job, const char *func, char *arg, ClientUser *ui, bool stepped) override
    {
        client.SetClient(&job.client);
        client.SetUser(&job.owner);
        if (job.host.Length())
            client.SetHost(&job.host);
        client.SetArgv(1, &arg);
        if (stepped)
            step.Start(func, ui);
        else
            client.SendTag(func, ui);
    }
    void WaitTag(ClientUser *ui) override { client.WaitTag(ui); }
    int Dropped() override { return client.Dropped(); }
    const StrPtr &GetPort() const override { return client.GetPort(); }
    int Final(Error *e) override { return client.Final(e); }
    PollStep &Step() override { return polled; }

private:
    ClientApi client;
    ClientPoll step;
    PolledStep polled;
};

static std::vector<std::unique_ptr<InnerLink>> KitLinks(int size)
{
    std::vector<std::unique_ptr<InnerLink>> links;
    for (int i = 0; i < size; i++)
        links.push_back(std::make_unique<KitLink>());
    return links;
}

InnerPool::InnerPool(Console &c, int size, RateLimit *l) : InnerPool(c, KitLinks(size), l) {}

InnerPool::InnerPool(Console &c, std::vector<std::unique_ptr<InnerLink>> links, RateLimit *l)
    : console(c), limit(l), depth(QueuedPerConnection * links.size())
{
    for (auto &link : links)
        connections.push_back(std::make_unique<InnerConnection>(c, std::move(link)));
}

InnerPool::~InnerPool()
{
    GiveUpQueued();
}

int InnerPool::Init()
{
    for (auto &c : connections)
    {
        c->link->Init(&c->e);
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
// first so that its line comes out before the command goes, and its turn
// under the rate limit before that.
void InnerPool::Send(InnerConnection &c)
{
    Job &job = *c.job;
    // One connection waits for its answer anyway; the loop of several
    // sends only at a turn (SendQueued) and must not sleep.
    if (limit && connections.size() == 1)
        limit->Acquire();
    else if (limit)
        limit->Take();
    console.Sent(job.slot);

    char file[sizeof InnerCommandPath];
    memcpy(file, InnerCommandPath, sizeof file);
    c.ui.Start(job.client);
    // The command makes the server record the workspace's map state; its
    // own answer does not matter.
    c.link->Send(job, InnerCommand, file, &c.ui, connections.size() > 1);
}

// Fills the block of the connection's job, whose answer has been read. A
// lost connection stops every other connection from taking work before it
// is ended, so that a server that sees it close knows that no command
// follows.
void InnerPool::Finish(InnerConnection &c)
{
    std::unique_ptr<Job> job = std::move(c.job);

    // A command cut short by a lost connection did not do its work, even
    // when nothing about it was reported yet.
    std::string loss;
    if (c.link->Dropped())
    {
        lost = true;
        End(c);
        StrBuf where;
        where << "the command of workspace " << job->client;
        loss = LossReport(c.link->GetPort(), where, c.e, &job->client);
    }
    bool failed = c.ui.Failed() || !loss.empty();
    console.Fill(job->slot, c.ui.out, c.ui.err, loss, failed ? Console::Failed : Console::Updated);
}

void InnerPool::End(InnerConnection &c)
{
    if (c.ended)
        return;
    c.ended = true;
    c.link->Final(&c.e);
}

// Queued commands go to the free connections in the order of the queue.
void InnerPool::SendQueued()
{
    for (auto &c : connections)
    {
        if (queue.empty() || lost)
            return;
        if (c->ended || c->job)
            continue;
        if (limit && limit->WaitMillis() > 0)
            return;
        c->job = std::move(queue.front());
        queue.pop_front();
        // A command whose sending already lost its connection has ended:
        // no answer will come to wait for.
        Send(*c);
        if (!c->link->Step().Busy())
            Finish(*c);
    }
}

// One turn of the loop: waits until the listing (when given and its
// records are wanted) or a busy connection has something, or its timeout
// ran out, and advances each that has. False when there was nothing left
// to wait for.
bool InnerPool::Step(PollStep *listing)
{
    std::vector<struct pollfd> fds;
    std::vector<PollStep *> steps;
    std::vector<InnerConnection *> owners;
    auto add = [&](PollStep &step, InnerConnection *owner) {
        fds.push_back({step.Descriptor(), step.Events(), 0});
        steps.push_back(&step);
        owners.push_back(owner);
    };
    if (listing && listing->Busy() && (queue.size() < depth || lost))
        add(*listing, nullptr);
    bool idle = false;
    for (auto &c : connections)
    {
        if (c->job)
            add(c->link->Step(), c.get());
        idle |= !c->job && !c->ended;
    }
    // A command queued for a free connection waits for its turn under the
    // rate limit, which bounds the wait like a deadline.
    int turn = limit && idle && !queue.empty() && !lost ? limit->WaitMillis() : -1;
    if (fds.empty())
    {
        if (turn < 0)
            return false;
        while (poll(nullptr, 0, turn) < 0 && errno == EINTR)
            ;
        SendQueued();
        return true;
    }

    // A connection with work at hand, or none to poll, is advanced at
    // once; otherwise the nearest deadline bounds the wait.
    int wait = -1;
    bool now = false;
    for (PollStep *step : steps)
    {
        int ms = step->WaitMillis();
        if (ms >= 0 && (wait < 0 || ms < wait))
            wait = ms;
        now |= step->Ready() || step->Descriptor() < 0;
    }
    if (turn >= 0 && (wait < 0 || turn < wait))
        wait = turn;
    if (now)
        wait = 0;
    int n;
    while ((n = poll(fds.data(), fds.size(), wait)) < 0 && errno == EINTR)
        ;

    for (size_t i = 0; i < steps.size(); i++)
    {
        PollStep &step = *steps[i];
        if (!fds[i].revents && !step.Ready() && step.Descriptor() >= 0 && step.WaitMillis() != 0)
            continue;
        if (!step.Advance())
            continue;
        if (owners[i])
            Finish(*owners[i]);
        SendQueued();
    }
    // A turn of the rate limit may have come while nothing arrived.
    SendQueued();
    return true;
}

void InnerPool::Run(ClientApi &listing, const char *func, ClientUser *ui)
{
    if (connections.size() == 1)
    {
        listing.Run(func, ui);
        return;
    }
    ClientPoll step(listing);
    PolledStep polled(step);
    step.Start(func, ui);
    while (step.Busy())
        Step(&polled);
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
        c.link->WaitTag(&c.ui);
        Finish(c);
        return true;
    }

    job->slot = console.Reserve(job->line, false);
    queue.push_back(std::move(job));
    SendQueued();
    return true;
}

// Commands still queued once a connection is lost are given up: their
// lines were never printed, and their blocks are given up so that what
// follows them can be written. Each is given up once: the destructor
// comes here again after Final, when the console may have finished.
void InnerPool::GiveUpQueued()
{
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
    SendQueued();
    while (Step(nullptr))
        ;
    GiveUpQueued();
    int failed = lost ? 1 : 0;
    std::set<std::string> reported;
    for (auto &c : connections)
    {
        if (c->ended)
            continue;
        c->ended = true;
        failed |= c->link->Final(&c->e);
        if (!c->e.Test())
            continue;
        if (c->link->Dropped())
        {
            console.EmitLoss(LossReport(c->link->GetPort(), StrRef("closing"), c->e));
            continue;
        }
        StrBuf text;
        c->e.Fmt(text, EF_NEWLINE);
        if (reported.insert(text.Text()).second)
            console.Emit(std::string(), text.Text());
    }
    return failed;
}
