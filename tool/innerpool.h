// The inner side of setmapstate: the connections that run `fstat` in the
// name of each workspace that needs it, and the callbacks of those commands.
//
// An InnerPool owns its connections, and with more than one, the thread
// that drives them; it is made before the listing starts and ended with
// Final (or its destructor) after it. Submit is called from the listing's record
// callback only, one record after another. Everything the commands print
// goes through the Console given at construction, which must outlive the
// pool.

#ifndef SETMAPSTATE_INNERPOOL_H
#define SETMAPSTATE_INNERPOOL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientapi.h"
#include "clientuser.h"

#include "console.h"
#include "ratelimit.h"
#include "threadsafety.h"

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

// An inner connection, the callback object of its commands and the job it
// is running (null while it is free). `ended` once Final was called; `e`
// then holds what it reported.
struct InnerConnection
{
    explicit InnerConnection(Console &console) : ui(console) {}

    ClientUser2 ui;
    ClientApi client;
    Error e;
    bool ended = false;
    std::unique_ptr<Job> job;
};

// The inner connections. With one, each command runs at once on the
// caller's thread. With more, one thread drives them all: Submit queues the
// command, and the thread sends what is queued to every free connection
// and reads the answers as they arrive, found by one poll over the busy
// connections and a pipe on which Submit tells it of new work. A thread
// per connection would cost switches of threads for every command, and
// with many jobs more CPU than the commands themselves; the listing's own
// thread cannot do it, since it waits on the listing, when it would miss
// an inner connection lost meanwhile. Each record's block is reserved in
// the console as it is queued, in the order of the records, and marked
// sent as its command goes out, so its line is written before the command.
//
// Once any connection is lost no command is sent any more: the one that
// was lost ends its connection at once, after it has stopped the others
// from taking work, and reports the loss with the block of the command it
// was running. Commands that other connections had already sent when it
// was lost run to their end and are reported as they went; commands still
// queued are given up, and nothing is printed for them.
//
// The pool's lock guards only its queue and its flags: it is never held
// while the console or the kit is called, and the console never calls the
// pool.
class InnerPool
{
public:
    // With `limit`, which must outlive the pool, every command waits for
    // its turn before it is sent.
    InnerPool(Console &console, int size, RateLimit *limit = nullptr);
    ~InnerPool();

    // Opens every connection, one after another. Returns 0, after
    // reporting the failure, when one could not be opened.
    int Init();

    // Runs `job` (or queues it, waiting while the queue is full); false,
    // with nothing printed or sent, once a connection has been lost.
    bool Submit(std::unique_ptr<Job> job) EXCLUDES(mutex);

    // Runs the commands queued or running, then ends every connection.
    // Returns 1 when a connection was lost or failed, or any command
    // reported a failure.
    int Final() EXCLUDES(mutex);

private:
    void Send(InnerConnection &c) EXCLUDES(mutex);
    void Finish(InnerConnection &c) EXCLUDES(mutex);
    void Work() EXCLUDES(mutex);
    void Collect() EXCLUDES(mutex);
    void Wake();
    void Stop() EXCLUDES(mutex);
    void End(InnerConnection &c) EXCLUDES(mutex);

    Console &console;
    RateLimit *limit;
    std::vector<std::unique_ptr<InnerConnection>> connections;

    // Set, before the connection is ended, by the first connection lost.
    std::atomic<bool> lost{false};

    // Submit waits on a full queue for `room`, which comes when commands
    // have been taken or a connection is lost. `idle`: the thread waits with
    // a connection free, and must be woken for work.
    Mutex mutex;
    std::condition_variable room;
    std::deque<std::unique_ptr<Job>> queue GUARDED_BY(mutex);
    size_t depth GUARDED_BY(mutex); // the most commands queued at once
    bool stopping GUARDED_BY(mutex) = false;
    bool idle GUARDED_BY(mutex) = false;

    int wake[2] = {-1, -1}; // the pipe that wakes the thread
    std::thread worker;
};

#endif
