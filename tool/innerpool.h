// The inner side of setmapstate: the connections that run `fstat` in the
// name of each workspace that needs it, and the callbacks of those commands.
//
// An InnerPool owns its connections, and with more than one, a thread per
// connection; it is made before the listing starts and ended with Final
// (or its destructor) after it. Submit is called from the listing's record
// callback only, one record after another. Everything the commands print
// goes through the Console given at construction, which must outlive the
// pool.

#ifndef SETMAPSTATE_INNERPOOL_H
#define SETMAPSTATE_INNERPOOL_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientapi.h"
#include "clientuser.h"

#include "console.h"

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

#endif
