// How the map-state benchmark runs its processes: the servers (the stand-in,
// zqd, and zqd under an acceptor of ours that accounts for each serving
// process), the clients (the tool, the raw C client, the Python tool), each
// pinned to its CPU, and the settings they are started with.
//
// A Server owns its process: Stop, or the destructor, ends it and waits for
// it. RunClient runs a client to completion and returns what the kernel
// accounted for it; a client that could not be started has status 127.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mapstate
{

struct Settings
{
    std::string tool, zqd, standin, raw, scratch;
    std::string baseline; // another build of the tool, for the lines rows; empty: none
    std::string python, pythonScript, pythonPath; // empty: no Python row
    std::string strace;                            // empty: no syscall counts
    int rounds = 5;
    int serverCpu = -1, clientCpu = -1;
    std::string only;
    bool quick = false, verify = false, withZqd = true;
    std::string host, cwd;
};

extern Settings settings;

// A client run: its argument list, with extra environment entries
// ("NAME=value") on top of the bench's fixed ones.
struct Client
{
    std::vector<std::string> args;
    std::vector<std::string> env;
};

Client ToolClient(int jobs = 1);
// The raw client against `port`, with its extra arguments (a rule, -j N,
// --record PREFIX).
Client RawClient(int port, const std::vector<std::string> &extra = {});
Client PythonClient();
// The asyncio tool (setmapstate_async.py, beside the Python tool) with
// --jobs.
Client PythonAsyncClient(int jobs);

struct Run
{
    double seconds = 0;
    double cpuSeconds = 0; // user and system
    long peakKiB = 0;
    long switches = 0; // context switches, voluntary or not
    int status = -1;
};

// Runs `client` to completion against 127.0.0.1:`port`, pinned, standard
// output to /dev/null; with `wrap`, under that command (strace).
Run RunClient(const Client &client, int port, const std::vector<std::string> &wrap = {});

// What the serving processes used for one client run: their CPU seconds in
// the order their connections were accepted, and the largest peak RSS.
struct Serving
{
    std::vector<double> cpuSeconds;
    long peakKiB = 0;
};

// A server in the background, pinned; the port from its first line.
class Server
{
public:
    virtual ~Server() { Stop(); }
    bool Start(const std::vector<std::string> &argv);
    void Stop();
    // The serving processes of the runs since the last call, once they have
    // ended; false when this server cannot tell.
    virtual bool Report(Serving *) { return false; }

    int port = 0;

protected:
    pid_t pid = -1;
};

// zqd serving each connection with -i under an acceptor of ours, so that
// each serving process is a child we wait for and whose own accounting
// (wait4) we read. The serving is zqd's own, as with -p.
class ZqdUnderAcceptor : public Server
{
public:
    ~ZqdUnderAcceptor() override;
    bool Start(const std::vector<std::string> &storeArgs);
    bool Report(Serving *serving) override;

private:
    int request = -1, reply = -1; // pipes to and from the acceptor
};

// zqd's store: a database imported from a generated workspace file, back to
// the generated state before every run, since zqd records the map states it
// sets.
struct ZqdStore
{
    std::string file, db;
    long n = 0, every = 0;

    void Prepare(long count, long each);
    void Reset();
    // zqd's arguments naming the store (after -p ADDR or -i).
    std::vector<std::string> StoreArgs(bool compress = false) const;
    std::vector<std::string> Args(bool compress = false) const;
};

std::vector<std::string> StandinArgs(long n, long every, bool flow, bool compress,
                                     const std::string &record = "");

std::string ReadFile(const std::string &path);

void Pin(int cpu);

} // namespace mapstate
