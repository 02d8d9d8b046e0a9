// The floors checked against what they stand for; see mapstate_verify.h.

#include "mapstate_verify.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "mapstate_run.h"

namespace mapstate
{

namespace
{

// The first difference of two byte strings.
std::string Compare(const std::string &a, const std::string &b)
{
    if (a == b)
        return "identical (" + std::to_string(a.size()) + " bytes)";
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return "DIFFER at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size());
}

bool Same(const std::string &verdict)
{
    return verdict.compare(0, 9, "identical") == 0;
}

// The write and read calls a client made on each of its TCP connections,
// in the order the connections were first used, from strace's record.
struct SocketCalls
{
    struct Connection
    {
        std::string name;
        long writes = 0, reads = 0;
    };
    std::vector<Connection> connections;

    std::string Text() const
    {
        std::string text;
        for (const Connection &c : connections)
            text += (text.empty() ? "" : " + ") + std::to_string(c.writes) + "w/" +
                    std::to_string(c.reads) + "r";
        return text.empty() ? "none" : text;
    }

    bool operator==(const SocketCalls &o) const
    {
        if (connections.size() != o.connections.size())
            return false;
        for (size_t i = 0; i < connections.size(); i++)
            if (connections[i].writes != o.connections[i].writes ||
                connections[i].reads != o.connections[i].reads)
                return false;
        return true;
    }
};

SocketCalls CountCalls(const std::string &straceOutput)
{
    // "PID write(3<TCP:[127.0.0.1:40000->127.0.0.1:5000]>, ..." at the start
    // of a call; a call resumed after another thread's line is not counted
    // again.
    static const std::regex call(
        R"(^\d+\s+(read|write|sendto|recvfrom|sendmsg|recvmsg|readv|writev)\(\d+<TCP:\[([^\]]+)\]>)");
    SocketCalls calls;
    std::ifstream in(straceOutput);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
    {
        if (!std::regex_search(line, m, call))
            continue;
        std::string name = m[2];
        SocketCalls::Connection *c = nullptr;
        for (SocketCalls::Connection &known : calls.connections)
            if (known.name == name)
                c = &known;
        if (!c)
        {
            calls.connections.push_back({name, 0, 0});
            c = &calls.connections.back();
        }
        std::string op = m[1];
        bool isWrite = op == "write" || op == "sendto" || op == "sendmsg" || op == "writev";
        (isWrite ? c->writes : c->reads)++;
    }
    return calls;
}

std::vector<std::string> Strace(const std::string &output)
{
    return {settings.strace, "-f",
            "-qq",           "-yy",
            "-e",            "trace=read,write,sendto,recvfrom,sendmsg,recvmsg,readv,writev",
            "-o",            output};
}

// A run of `client` (made for the port) against a stand-in whose writes
// wait for the client, recording what the stand-in receives at `record`,
// with the client's calls when strace is there. False when the run failed.
bool Traced(const std::function<Client(int port)> &client, bool flow, const std::string &record,
            SocketCalls *calls)
{
    const long n = 2000, every = 3;
    Server s;
    std::vector<std::string> args = StandinArgs(n, every, flow, false, record);
    args.push_back("--lockstep");
    if (!s.Start(args))
        return false;
    std::string trace = record + ".strace";
    Run run = RunClient(client(s.port), s.port,
                        settings.strace.empty() ? std::vector<std::string>() : Strace(trace));
    s.Stop();
    if (!settings.strace.empty())
        *calls = CountCalls(trace);
    return run.status == 0;
}

// The raw client's bytes and calls against the tool's.
int VerifyClient(bool flow)
{
    int bad = 0;
    const char *flowText = flow ? "on" : "off";
    std::string tool = settings.scratch + "/tool", raw = settings.scratch + "/raw";
    SocketCalls toolCalls, rawCalls;
    bad |= !Traced([](int) { return ToolClient(); }, flow, tool, &toolCalls);
    bad |= !Traced([](int port) { return RawClient(port); }, flow, raw, &rawCalls);
    for (const char *k : {".0", ".1"})
    {
        std::string verdict = Compare(ReadFile(tool + k), ReadFile(raw + k));
        printf("verify: client bytes, connection %s, flow %s: tool vs raw client %s\n", k + 1,
               flowText, verdict.c_str());
        bad |= !Same(verdict);
    }
    if (settings.strace.empty())
    {
        printf("verify: write and read calls, flow %s: not counted (no strace)\n", flowText);
        return bad;
    }
    bool same = toolCalls == rawCalls;
    printf("verify: write/read calls per connection, flow %s: tool %s, raw client %s: %s\n",
           flowText, toolCalls.Text().c_str(), rawCalls.Text().c_str(),
           same ? "identical" : "DIFFER");
    if (same)
        return bad;
    // Say which of the raw client's other schedules the tool keeps, if any.
    for (const char *rule : {"--hold-acks", "--early-ack"})
    {
        SocketCalls other;
        Traced([rule](int port) { return RawClient(port, {rule}); }, flow, raw, &other);
        if (other == toolCalls)
            printf("verify:   the tool's calls are those of mapstate_rawclient %s\n", rule);
    }
    // Without flow control the listing streams, and how it is cut into
    // reads is the scheduler's: only the flow-controlled run is a fixed
    // schedule that must match.
    if (!flow)
        printf("verify:   (a streamed listing's reads are not a fixed schedule: not a failure)\n");
    return bad | flow;
}

// zqd's bytes against the stand-in's, as the raw client receives them.
int VerifyServer(bool compress)
{
    const long n = 600, every = 3;
    int bad = 0;
    ZqdStore store;
    store.Prepare(n, every);
    std::string z = settings.scratch + "/fromzqd", st = settings.scratch + "/fromstandin";
    // Where zqd puts its full flush points depends on when answers arrive:
    // a client that answers each of the server's writes in one write of its
    // own makes that a fixed schedule, the one the stand-in plays.
    std::vector<std::string> rule = {"--hold-acks", "--record"};
    Server zqd;
    if (!zqd.Start(store.Args(compress)))
        return 1;
    std::vector<std::string> extra = rule;
    extra.push_back(z);
    bad |= RunClient(RawClient(zqd.port, extra), zqd.port).status != 0;
    zqd.Stop();
    Server standin;
    if (!standin.Start(StandinArgs(n, every, true, compress)))
        return 1;
    extra = rule;
    extra.push_back(st);
    bad |= RunClient(RawClient(standin.port, extra), standin.port).status != 0;
    standin.Stop();
    std::vector<std::string> kinds = {".outer", ".inner"};
    if (compress)
        kinds.insert(kinds.end(), {".outer.z", ".inner.z"});
    for (const std::string &k : kinds)
    {
        std::string verdict = Compare(ReadFile(z + k), ReadFile(st + k));
        printf("verify: server bytes%s, connection %s%s: zqd vs stand-in %s\n",
               compress ? " with -z" : "", k.substr(1, 5).c_str(),
               k.size() > 6 ? " as on the wire" : "", verdict.c_str());
        bad |= !Same(verdict);
    }
    return bad;
}

} // namespace

int Verify()
{
    int bad = 0;
    for (bool flow : {true, false})
        bad |= VerifyClient(flow);
    if (settings.withZqd)
        for (bool compress : {false, true})
            bad |= VerifyServer(compress);
    fflush(stdout);
    return bad;
}

} // namespace mapstate
