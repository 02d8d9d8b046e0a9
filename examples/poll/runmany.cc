// Runs one command on several servers at once from a single thread, with
// one poll loop over all their connections (ClientPoll), and prints what
// each server answered as one block, in the order the servers were named:
//
//     runmany [-t SECONDS] COMMAND [ARG] -- SERVER...
//
// Each SERVER is a port setting ("host:port", "tcp6:host:port", ...); the
// same one may be named more than once, for as many connections to it. The
// other settings (user, workspace, password) come from the environment as
// for any program built on the kit. Tagged records print as "name value"
// lines; a failure is printed with its server on standard error and makes
// the exit status 1. -t bounds every wait on a server, in seconds.

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kestrana/clientapi.h>
#include <kestrana/clientpoll.h>
#include <kestrana/clientuser.h>

// One server's connection, its step in the loop and what it printed.
class Server : public ClientUser
{
public:
    explicit Server(const char *p) : port(p), step(api) {}

    void OutputStat(StrDict *record) override
    {
        StrRef name, value;
        for (int i = 0; record->GetVar(i, name, value); i++)
            if (strcmp(name.Text(), "func") != 0)
                out += std::string(name.Text()) + " " + value.Text() + "\n";
        out += "\n";
    }
    void OutputInfo(char, char *data) override { out += std::string(data) + "\n"; }
    void OutputText(char *data, int length) override { out.append(data, length); }

    void HandleError(Error *e) override
    {
        if (e->GetSeverity() < E_FAILED) // a warning is no failure
            return;
        StrBuf text;
        e->Fmt(&text, EF_NEWLINE);
        err += port + ": " + text.Text();
    }

    std::string port;
    ClientApi api;
    ClientPoll step;
    std::string out, err;
};

int main(int argc, char **argv)
{
    int timeout = 0;
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-t"))
    {
        timeout = atoi(argv[i + 1]);
        i += 2;
    }
    std::vector<char *> args;
    for (; i < argc && strcmp(argv[i], "--"); i++)
        args.push_back(argv[i]);
    if (args.empty() || i + 1 >= argc)
    {
        fprintf(stderr, "usage: runmany [-t SECONDS] COMMAND [ARG] -- SERVER...\n");
        return 2;
    }

    // Connecting is the one step that waits (within the timeout); every
    // connection is opened before any command goes.
    std::vector<std::unique_ptr<Server>> servers;
    for (i++; i < argc; i++)
    {
        auto s = std::make_unique<Server>(argv[i]);
        s->api.SetPort(argv[i]);
        s->api.SetProtocol("tag", "");
        if (timeout > 0)
            s->api.SetTimeout(timeout);
        Error e;
        s->api.Init(&e);
        if (e.Test())
            s->HandleError(&e);
        else
        {
            s->api.SetArgv((int)args.size() - 1, args.data() + 1);
            s->step.Start(args[0], s.get());
        }
        servers.push_back(std::move(s));
    }

    // The loop: wait on every connection whose command is still running,
    // no longer than the nearest deadline, and advance the ready ones.
    for (;;)
    {
        std::vector<pollfd> fds;
        std::vector<Server *> running;
        int wait = -1;
        for (auto &s : servers)
        {
            if (!s->step.Busy())
                continue;
            fds.push_back({s->step.Descriptor(), s->step.Events(), 0});
            running.push_back(s.get());
            int ms = s->step.Ready() ? 0 : s->step.WaitMillis();
            if (ms >= 0 && (wait < 0 || ms < wait))
                wait = ms;
        }
        if (running.empty())
            break;
        if (poll(fds.data(), fds.size(), wait) < 0)
            continue; // a signal: look again
        for (size_t k = 0; k < running.size(); k++)
        {
            ClientPoll &step = running[k]->step;
            if (fds[k].revents || step.Ready() || step.WaitMillis() == 0)
                step.Advance();
        }
    }

    int failed = 0;
    for (auto &s : servers)
    {
        Error e;
        if (s->api.Final(&e) && e.Test())
            s->HandleError(&e);
        printf("== %s\n%s", s->port.c_str(), s->out.c_str());
        fputs(s->err.c_str(), stderr);
        failed |= !s->err.empty();
    }
    return failed;
}
