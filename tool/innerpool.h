// The inner side of setmapstate: the connections that run `fstat` in the
// name of each workspace that needs it, and the callbacks of those commands.
//
// An InnerPool owns its connections; it is made before the listing starts
// and ended with Final (or its destructor) after it. Submit is called from
// the listing's record callback only, one record after another. With more
// than one connection the pool also drives the listing (Run), from the one
// loop that drives its connections. Everything the commands print goes
// through the Console given at construction, which must outlive the pool.

#ifndef SETMAPSTATE_INNERPOOL_H
#define SETMAPSTATE_INNERPOOL_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientapi.h"
#include "clientuser.h"

#include "console.h"
#include "ratelimit.h"

// The callback object of the inner commands, one per inner connection.
// Tagged records and warnings are discarded; a failure is reported on
// standard error with the workspace it belongs to, since the command ran in
// that workspace's name. What a command prints and reports is kept in `out`
// and `err`, for the console to write with the command's block.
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
    // reported in its name: empties `out` and `err`.
    void Start(const StrPtr &name);

    // Whether the command reported a failure.
    bool Failed() const { return failed; }

    std::string out, err;

private:
    void Report(const char *text);

    Console &console;
    StrBuf workspace;
    bool failed = false;
};

// One workspace's command: the names it runs in, its progress line and its
// block in the console. An empty host leaves the connection's own.
struct Job
{
    StrBuf client;
    StrBuf owner;
    StrBuf host;
    StrBuf line;
    Console::Slot slot = 0;
};

// What the pool's loop waits on and advances: a command in flight, as
// ClientPoll shows it (clientpoll.h, whose names these are).
class PollStep
{
public:
    virtual ~PollStep() = default;
    virtual int Busy() const = 0;
    virtual int Descriptor() = 0;
    virtual short Events() const = 0;
    virtual int WaitMillis() = 0;
    virtual int Ready() = 0;
    virtual int Advance() = 0;
};

// One inner connection as the pool uses it: the kit's ClientApi stepped by
// a ClientPoll (innerpool.cc), or a fake in the tests. The calls are
// ClientApi's of the same names; Send sets the job's names (an empty host
// leaves the connection's own) and the one argument `arg`, then sends
// `func`: for the loop to advance through Step when `stepped`
// (ClientPoll::Start), else to be collected by WaitTag
// (ClientApi::SendTag).
class InnerLink
{
public:
    virtual ~InnerLink() = default;
    virtual PollStep &Step() = 0;
    virtual void Init(Error *e) = 0;
    virtual void Send(const Job &job, const char *func, char *arg, ClientUser *ui,
                      bool stepped) = 0;
    virtual void WaitTag(ClientUser *ui) = 0;
    virtual int Dropped() = 0;
    virtual const StrPtr &GetPort() const = 0;
    virtual int Final(Error *e) = 0;
};

// An inner connection, the callback object of its commands and the job it
// is running (null while it is free). `ended` once Final was called; `e`
// then holds what it reported.
struct InnerConnection
{
    InnerConnection(Console &console, std::unique_ptr<InnerLink> l)
        : ui(console), link(std::move(l))
    {
    }

    ClientUser2 ui;
    std::unique_ptr<InnerLink> link;
    Error e;
    bool ended = false;
    std::unique_ptr<Job> job;
};

// The inner connections. With one, each command runs at once on the
// caller's thread, inside the listing's record callback. With more, one
// loop on the caller's thread drives the listing and every inner
// connection (clientpoll.h): one poll waits on the listing and the busy
// connections, and each ready one is advanced. A record's callback queues
// its command and sends it at once when a connection is free; an answer
// that has come frees its connection for the next queued command. Threads
// would cost a switch for every record handed over; one loop costs none.
// Each record's block is reserved in the console as it is queued, in the
// order of the records, and marked sent as its command goes out, so its
// line is written before the command.
//
// While the queue holds a few commands per connection the listing is not
// read: its records wait in the server's window, and memory stays bounded
// however long the listing is.
//
// Once any connection is lost no command is sent any more: the one that
// was lost ends its connection at once and reports the loss with the block
// of the command it was running. Commands that other connections had
// already sent run to their end and are reported as they went; commands
// still queued are given up, and nothing is printed for them.
class InnerPool
{
public:
    // With `limit`, which must outlive the pool, every command waits for
    // its turn before it is sent.
    InnerPool(Console &console, int size, RateLimit *limit = nullptr);
    // The same on connections of the caller's making (the tests' fakes),
    // which it owns from then on.
    InnerPool(Console &console, std::vector<std::unique_ptr<InnerLink>> links,
              RateLimit *limit = nullptr);
    ~InnerPool();

    // Opens every connection, one after another. Returns 0, after
    // reporting the failure, when one could not be opened.
    int Init();

    // Runs the listing command `func` on `listing` with the callback
    // object `ui`, driving the inner connections meanwhile, until the
    // listing has finished (as listing.Run(func, ui) does). With one
    // connection it is that Run.
    void Run(ClientApi &listing, const char *func, ClientUser *ui);

    // Runs `job` (or queues it); false, with nothing printed or sent, once
    // a connection has been lost.
    bool Submit(std::unique_ptr<Job> job);

    // Runs the commands queued or running, then ends every connection.
    // Returns 1 when a connection was lost or failed, or any command
    // reported a failure.
    int Final();

private:
    void Send(InnerConnection &c);
    void Finish(InnerConnection &c);
    void SendQueued();
    bool Step(PollStep *listing);
    void GiveUpQueued();
    void End(InnerConnection &c);

    Console &console;
    RateLimit *limit;
    std::vector<std::unique_ptr<InnerConnection>> connections;

    // Set, before the connection is ended, by the first connection lost.
    bool lost = false;

    std::deque<std::unique_ptr<Job>> queue;
    size_t depth; // queued commands above which the listing waits
};

#endif
