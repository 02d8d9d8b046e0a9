// The inner connections and their callbacks; see innerpool.h.

#include "stdhdrs.h"

#include <set>

#include "innerpool.h"

// The command that makes the server record a workspace's map state; its
// own answer does not matter.
static const char FstatCommand[] = "fstat";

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
