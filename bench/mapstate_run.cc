// How the map-state benchmark runs its processes; see mapstate_run.h.

#include "mapstate_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mapstate_workspaces.h"

namespace mapstate
{

// Starts, pins and times the benchmark's child processes. The serving side comes up first, as a
// Server that prints its port or as a ZqdUnderAcceptor that forks a process per connection. Its
// port then goes to RunClient, which runs one client to its end and returns elapsed time, CPU time
// and peak memory. ZqdStore writes the workspace data and builds the arguments that name it. The
// shared settings are read throughout, so they must be filled in before anything here is called;
// forked children work on their own copy.
Settings settings;

// A negative `cpu` leaves the affinity alone. This is called in a child after fork, so the mask
// passes through exec and to further children while the benchmark itself stays unbound.
void Pin(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

namespace
{

// `argv` as exec takes it, null-terminated; valid while `argv` is.
std::vector<char *> Argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// User plus system time: 1 s and 0 s with 250000 and 500000 microseconds gives 1.75.
double CpuSeconds(const struct rusage &usage)
{
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void WriteWorkspaceFile(const std::string &path, long n, long every)
{
    std::ofstream out(path, std::ios::trunc);
    for (long i = 0; i < n; i++)
        out << FileRecord(i, every);
}

} // namespace

Client ToolClient(int jobs)
{
    Client c;
    c.args = {settings.tool};
    if (jobs > 1)
    {
        c.args.push_back("--jobs");
        c.args.push_back(std::to_string(jobs));
    }
    return c;
}

// `extra` goes behind the fixed options. The same settings.host serves as both the client name and
// the host.
Client RawClient(int port, const std::vector<std::string> &extra)
{
    Client c;
    c.args = {settings.raw, "-p", "127.0.0.1:" + std::to_string(port), "-c", settings.host,
              "-H", settings.host, "-u", "bench", "-d", settings.cwd};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
}

Client PythonClient()
{
    Client c;
    c.args = {settings.python, settings.pythonScript};
    c.env = {"PYTHONPATH=" + settings.pythonPath};
    return c;
}

Client PythonAsyncClient(int jobs)
{
    Client c = PythonClient();
    std::string script = settings.pythonScript;
    script = script.substr(0, script.rfind('/') + 1) + "setmapstate_async.py";
    c.args = {settings.python, script, "--jobs", std::to_string(jobs)};
    return c;
}

Run RunClient(const Client &client, int port, const std::vector<std::string> &wrap)
{
    Run run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
    {
        Pin(settings.clientCpu);
        if (chdir(settings.scratch.c_str()) < 0)
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<std::string> env = {"ZQPORT=127.0.0.1:" + std::to_string(port),
                                        "ZQUSER=bench", "PATH=/usr/bin:/bin"};
        env.insert(env.end(), client.env.begin(), client.env.end());
        std::vector<std::string> argv = wrap;
        argv.insert(argv.end(), client.args.begin(), client.args.end());
        std::vector<char *> envp = Argv(env), args = Argv(argv);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
        ;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    run.cpuSeconds = CpuSeconds(usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The server's first output line both names its port and tells that it is ready, so Start blocks
// until that line or end of file arrives.
bool Server::Start(const std::vector<std::string> &argv)
{
    int out[2];
    if (pipe(out) < 0)
        return false;
    pid = fork();
    if (pid == 0)
    {
        Pin(settings.serverCpu);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> args = Argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's copy of the write end must go, or the read below would never see end of file
    // when the child dies without a newline.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    port = colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
    if (port <= 0)
    {
        fprintf(stderr, "mapstate_bench: %s did not start: '%s'\n", argv[0].c_str(), line.c_str());
        Stop();
        return false;
    }
    return true;
}

// May be called repeatedly, as `pid` becomes -1 once the child is reaped. The guard also matters
// because kill with -1 would signal every process it may reach.
void Server::Stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    pid = -1;
}

namespace
{

volatile sig_atomic_t acceptorStopping = 0;

// The acceptor's loop: a serving process per connection; on each request
// byte, waits for those started since the last one and answers with a line
// "COUNT CPU... PEAK".
void Accept(int listener, int request, int reply, const std::vector<std::string> &storeArgs)
{
    struct sigaction term = {};
    // The handler only sets the flag; the signal makes poll return with an error, and the loop
    // then tests the flag again.
    term.sa_handler = [](int) { acceptorStopping = 1; };
    sigaction(SIGTERM, &term, nullptr);
    std::vector<std::string> zqd = {settings.zqd, "-i"};
    zqd.insert(zqd.end(), storeArgs.begin(), storeArgs.end());
    std::vector<pid_t> serving;
    auto acceptAll = [&]
    {
        int c;
        // The listener is non-blocking, so this drains the queue and ends when no connection
        // waits; a blocking one would hang here.
        while ((c = accept(listener, nullptr, nullptr)) >= 0)
        {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
            pid_t child = fork();
            if (child == 0)
            {
                dup2(c, 0);
                dup2(c, 1);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
                close(c);
                close(listener);
                std::vector<char *> args = Argv(zqd);
                // exec puts the caught SIGTERM back to its default action, so the acceptor's
                // handler does not carry over.
                execv(args[0], args.data());
                _exit(127);
            }
            // Without this close the connection would stay open after the serving process ended,
            // and the client would see no end of stream.
            close(c);
            if (child > 0)
                serving.push_back(child);
        }
    };
    while (!acceptorStopping)
    {
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {request, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents)
            acceptAll();
        if (!fds[1].revents)
            continue;
        char byte;
        if (read(request, &byte, 1) != 1)
            break;
        // The client has ended, so each of its connections is established
        // and waits in the listener if it is not accepted yet.
        acceptAll();
        // Two processes using 0.25 s and 0.5 s with peaks of 3000 and 4000 give "2 0.250000
        // 0.500000 4000". The CPU times stand in order of acceptance, and the peak is the largest
        // single one, not a sum.
        std::string line = std::to_string(serving.size());
        long peak = 0;
        for (pid_t child : serving)
        {
            int status;
            struct rusage usage = {};
            while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR)
                ;
            char cpu[32];
            snprintf(cpu, sizeof cpu, " %.6f", CpuSeconds(usage));
            line += cpu;
            peak = std::max(peak, usage.ru_maxrss);
        }
        // The next request then reports only processes started after this one.
        serving.clear();
        line += " " + std::to_string(peak) + "\n";
        if (write(reply, line.data(), line.size()) < 0)
            break;
    }
    for (pid_t child : serving)
        waitpid(child, nullptr, 0);
    _exit(0);
}

} // namespace

bool ZqdUnderAcceptor::Start(const std::vector<std::string> &storeArgs)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int req[2], rep[2];
    // The address has port 0, so the kernel picks a free one and getsockname tells which.
    // Listening starts before the fork, so clients can connect as soon as Start returns.
    if (listener < 0 || bind(listener, (sockaddr *)&sa, sizeof sa) < 0 ||
        listen(listener, 64) < 0 || getsockname(listener, (sockaddr *)&sa, &len) < 0 ||
        pipe(req) < 0 || pipe(rep) < 0)
        return false;
    port = ntohs(sa.sin_port);
    pid = fork();
    if (pid == 0)
    {
        Pin(settings.serverCpu);
        close(req[1]);
        close(rep[0]);
        // Does not return: it ends in _exit, so the child never runs on into the parent's code
        // below.
        Accept(listener, req[0], rep[1], storeArgs);
    }
    close(listener);
    close(req[0]);
    close(rep[1]);
    request = req[1];
    reply = rep[0];
    return pid > 0;
}

ZqdUnderAcceptor::~ZqdUnderAcceptor()
{
    Stop();
    if (request >= 0)
        close(request);
    if (reply >= 0)
        close(reply);
}

// Call this only after the clients have ended: the acceptor waits for each serving process to exit
// before it answers, and this read waits for the answer.
bool ZqdUnderAcceptor::Report(Serving *serving)
{
    if (write(request, "r", 1) != 1)
        return false;
    std::string line;
    char c;
    while (read(reply, &c, 1) == 1 && c != '\n')
        line += c;
    std::istringstream in(line);
    size_t count = 0;
    if (!(in >> count))
        return false;
    serving->cpuSeconds.assign(count, 0);
    for (double &cpu : serving->cpuSeconds)
        in >> cpu;
    // A failed extraction makes the later ones fail too, so this last test covers the CPU times as
    // well.
    return static_cast<bool>(in >> serving->peakKiB);
}

void ZqdStore::Prepare(long count, long each)
{
    n = count;
    every = each;
    file = settings.scratch + "/workspaces.txt";
    db = settings.scratch + "/workspaces.db";
    Reset();
}

void ZqdStore::Reset()
{
    WriteWorkspaceFile(file, n, every);
    pid_t pid = fork();
    if (pid == 0)
    {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(settings.zqd.c_str(), settings.zqd.c_str(), "-d", db.c_str(), "--import",
              file.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
}

std::vector<std::string> ZqdStore::StoreArgs(bool compress) const
{
    std::vector<std::string> args = {"-d", db};
    if (compress)
        args.push_back("-z");
    return args;
}

std::vector<std::string> ZqdStore::Args(bool compress) const
{
    // Port 0 leaves the choice to the system; Server::Start learns the result from the printed
    // line.
    std::vector<std::string> args = {settings.zqd, "-p", "127.0.0.1:0"};
    std::vector<std::string> store = StoreArgs(compress);
    args.insert(args.end(), store.begin(), store.end());
    return args;
}

std::vector<std::string> StandinArgs(long n, long every, bool flow, bool compress,
                                     const std::string &record)
{
    std::vector<std::string> args = {settings.standin, "-n", std::to_string(n), "--every",
                                     std::to_string(every)};
    // The option is the inverse of the parameter: flow control is on unless it is switched off.
    if (!flow)
        args.push_back("--no-flow");
    if (compress)
        args.push_back("-z");
    if (!record.empty())
    {
        args.push_back("--record");
        args.push_back(record);
    }
    return args;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace mapstate
