// mapstate_bench: setmapstate against its floors, side by side in one run.
//
//     mapstate_bench [--rounds R] [--cpus SERVER,CLIENT] [--only WORD] [--quick]
//                    [--verify] [--no-zqd] [--tool PATH] [--zqd PATH]
//
// Every measurement is a whole run of a client process against a server
// process over loopback TCP, the server pinned to one CPU and the client to
// another (sched_setaffinity; by default the last two CPUs this process may
// use). Each row runs R rounds (default 5) of the tool and of the raw C
// client (mapstate_rawclient, the tool's exact bytes without the kit)
// interleaved, alternating which goes first, against the same server, and
// prints the medians and their ratio:
//
//   update N          every workspace needs its map state (N = 2000, 10^4)
//   update N -j 4     the same with `setmapstate --jobs 4`, against the serial
//                     raw client (when the tool has --jobs)
//   listing N         no workspace needs it (N = 10^5, 10^6), with the
//                     server's flow control and without it
//   compressed N      the listing from a server with -z; zlib's own time to
//                     inflate the same stream is printed next to it
//   zqd ...           the same conversations against zqd itself
//
// The server is the stand-in (mapstate_standin: the test server's answers,
// precomputed, no file I/O) unless the row says zqd. Peak RSS is the
// client's ru_maxrss. --verify checks first that the raw client sends what
// the tool sends and that the stand-in answers what zqd answers, byte for
// byte. --only runs the rows whose name contains WORD; --quick uses smaller
// sizes and 3 rounds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mapstate_workspaces.h"

namespace
{

std::string ProgramDir()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string dir = path;
    return dir.substr(0, dir.rfind('/'));
}

struct Settings
{
    std::string tool, zqd, standin, raw, scratch;
    int rounds = 5;
    int serverCpu = -1, clientCpu = -1;
    std::string only;
    bool quick = false, verify = false, withZqd = true;
    bool toolHasJobs = false;
    bool zqdHasDatabase = false;
    std::string host, cwd;
};

Settings settings;

void Pin(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// `argv` as exec takes it, null-terminated; valid while `argv` is.
std::vector<char *> Argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// A server in the background, pinned; the port from its first line.
struct Server
{
    pid_t pid = -1;
    int port = 0;

    bool Start(const std::vector<std::string> &argv)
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
            fprintf(stderr, "mapstate_bench: %s did not start: '%s'\n", argv[0].c_str(),
                    line.c_str());
            Stop();
            return false;
        }
        return true;
    }

    void Stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        pid = -1;
    }

    ~Server() { Stop(); }
};

struct Run
{
    double seconds = 0;
    double cpuSeconds = 0; // user and system
    long peakKiB = 0;
    int status = -1;
};

// Runs a client to completion, pinned, standard output to /dev/null.
Run RunClient(const std::vector<std::string> &argv, int port)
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
        std::string zqport = "ZQPORT=127.0.0.1:" + std::to_string(port);
        char *envp[] = {const_cast<char *>(zqport.c_str()), const_cast<char *>("ZQUSER=bench"),
                        const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        std::vector<char *> args = Argv(argv);
        execve(args[0], args.data(), envp);
        _exit(127);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
        ;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> ToolArgs(int jobs)
{
    std::vector<std::string> args = {settings.tool};
    if (jobs > 1)
    {
        args.push_back("--jobs");
        args.push_back(std::to_string(jobs));
    }
    return args;
}

std::vector<std::string> RawArgs(int port, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {settings.raw,
                                     "-p",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-c",
                                     settings.host,
                                     "-H",
                                     settings.host,
                                     "-u",
                                     "bench",
                                     "-d",
                                     settings.cwd};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pair
{
    double tool = 0, raw = 0;       // median seconds
    double toolCpu = 0, rawCpu = 0; // median CPU seconds
    long toolKiB = 0, rawKiB = 0;
    bool failed = false;
};

// R rounds of the tool and the raw client, interleaved. `before` runs ahead
// of every client run (to reset a server's store).
template <typename Before>
Pair Rounds(int port, int jobs, Before before)
{
    std::vector<double> tool, raw, toolCpu, rawCpu;
    Pair p;
    for (int r = 0; r < settings.rounds; r++)
    {
        for (int k = 0; k < 2; k++)
        {
            bool runTool = (k == 0) == (r % 2 == 0);
            before();
            Run run = runTool ? RunClient(ToolArgs(jobs), port) : RunClient(RawArgs(port), port);
            if (run.status != 0)
                p.failed = true;
            if (runTool)
            {
                tool.push_back(run.seconds);
                toolCpu.push_back(run.cpuSeconds);
                p.toolKiB = std::max(p.toolKiB, run.peakKiB);
            }
            else
            {
                raw.push_back(run.seconds);
                rawCpu.push_back(run.cpuSeconds);
                p.rawKiB = std::max(p.rawKiB, run.peakKiB);
            }
        }
    }
    p.tool = Median(tool);
    p.raw = Median(raw);
    p.toolCpu = Median(toolCpu);
    p.rawCpu = Median(rawCpu);
    return p;
}

Pair Rounds(int port, int jobs)
{
    return Rounds(port, jobs, [] {});
}

bool Wanted(const std::string &name)
{
    return settings.only.empty() || name.find(settings.only) != std::string::npos;
}

void Header()
{
    printf("%-34s %12s %12s %7s %10s %10s %10s\n", "row", "tool us/ws", "raw us/ws", "ratio",
           "tool MiB", "raw MiB", "cpu ratio");
}

void Print(const std::string &name, long count, const Pair &p, const char *note = "")
{
    printf("%-34s %12.3f %12.3f %7.2f %10.1f %10.1f %10.2f%s%s\n", name.c_str(),
           p.tool * 1e6 / count, p.raw * 1e6 / count, p.raw > 0 ? p.tool / p.raw : 0,
           p.toolKiB / 1024.0, p.rawKiB / 1024.0, p.rawCpu > 0 ? p.toolCpu / p.rawCpu : 0,
           p.failed ? "  (a run failed)" : "", note);
    fflush(stdout);
}

std::vector<std::string> StandinArgs(long n, long every, bool flow, bool compress,
                                     const std::string &record = "")
{
    std::vector<std::string> args = {settings.standin, "-n", std::to_string(n), "--every",
                                     std::to_string(every)};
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

void WriteWorkspaceFile(const std::string &path, long n, long every)
{
    std::ofstream out(path, std::ios::trunc);
    for (long i = 0; i < n; i++)
        out << mapstate::FileRecord(i, every);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// zqd serves either a workspace file or a database imported from one.
struct ZqdStore
{
    std::string file, db;
    long n = 0, every = 0;

    void Prepare(long count, long each)
    {
        n = count;
        every = each;
        file = settings.scratch + "/workspaces.txt";
        db = settings.scratch + "/workspaces.db";
        Reset();
    }

    // Back to the generated state, since zqd records the map states it sets.
    void Reset()
    {
        WriteWorkspaceFile(file, n, every);
        if (!settings.zqdHasDatabase)
            return;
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

    std::vector<std::string> Args(bool compress = false) const
    {
        std::vector<std::string> args = {settings.zqd, "-p", "127.0.0.1:0"};
        if (settings.zqdHasDatabase)
            args.insert(args.end(), {"-d", db});
        else
            args.insert(args.end(), {"-w", file});
        if (compress)
            args.push_back("-z");
        return args;
    }
};

// The first difference of two byte strings, for --verify.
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

int Verify()
{
    const long n = 60, every = 3;
    int bad = 0;
    std::string p1 = settings.scratch + "/tool", p2 = settings.scratch + "/raw";
    for (bool flow : {true, false})
    {
        for (const std::string &who : {p1, p2})
        {
            Server s;
            if (!s.Start(StandinArgs(n, every, flow, false, who)))
                return 1;
            Run run = who == p1 ? RunClient(ToolArgs(1), s.port) : RunClient(RawArgs(s.port), s.port);
            s.Stop();
            bad |= run.status != 0;
        }
        for (const char *k : {".0", ".1"})
        {
            std::string verdict = Compare(ReadFile(p1 + k), ReadFile(p2 + k));
            printf("verify: client bytes, connection %s, flow %s: tool vs raw client %s\n", k + 1,
                   flow ? "on" : "off", verdict.c_str());
            bad |= verdict.compare(0, 9, "identical") != 0;
        }
    }

    if (settings.withZqd)
    {
        ZqdStore store;
        store.Prepare(n, every);
        std::string z = settings.scratch + "/fromzqd", st = settings.scratch + "/fromstandin";
        Server zqd;
        if (!zqd.Start(store.Args()))
            return 1;
        bad |= RunClient(RawArgs(zqd.port, {"--record", z}), zqd.port).status != 0;
        zqd.Stop();
        Server standin;
        if (!standin.Start(StandinArgs(n, every, true, false)))
            return 1;
        bad |= RunClient(RawArgs(standin.port, {"--record", st}), standin.port).status != 0;
        standin.Stop();
        for (const char *k : {".outer", ".inner"})
        {
            std::string verdict = Compare(ReadFile(z + k), ReadFile(st + k));
            printf("verify: server bytes, connection %s: zqd vs stand-in %s\n", k + 1,
                   verdict.c_str());
            bad |= verdict.compare(0, 9, "identical") != 0;
        }
    }
    fflush(stdout);
    return bad;
}

// zlib alone: the median time to inflate `stream` into a 64 KiB buffer.
double InflateSeconds(const std::string &stream)
{
    std::vector<double> times;
    std::vector<char> out(1 << 16);
    for (int r = 0; r < settings.rounds; r++)
    {
        auto start = std::chrono::steady_clock::now();
        z_stream z = {};
        inflateInit2(&z, -15);
        z.next_in = (Bytef *)stream.data();
        z.avail_in = (uInt)stream.size();
        int ret;
        do
        {
            z.next_out = (Bytef *)out.data();
            z.avail_out = (uInt)out.size();
            ret = inflate(&z, Z_NO_FLUSH);
        } while (ret == Z_OK && (z.avail_in || !z.avail_out));
        inflateEnd(&z);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return Median(times);
}

// zqd serving each connection with -i under a small acceptor of ours, so
// that each serving process is our grandchild that the acceptor waits for:
// its peak RSS is then known. The acceptor writes the largest to `report`
// when it is stopped. The serving is zqd's own, as with -p.
struct ZqdUnderAcceptor : Server
{
    bool Start(const ZqdStore &store, const std::string &report)
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listener < 0 || bind(listener, (sockaddr *)&sa, sizeof sa) < 0 ||
            listen(listener, 16) < 0 || getsockname(listener, (sockaddr *)&sa, &len) < 0)
            return false;
        port = ntohs(sa.sin_port);
        pid = fork();
        if (pid == 0)
        {
            Pin(settings.serverCpu);
            static volatile sig_atomic_t stop = 0;
            struct sigaction term = {};
            term.sa_handler = [](int) { stop = 1; };
            sigaction(SIGTERM, &term, nullptr);
            long peak = 0;
            auto reap = [&peak](int flags)
            {
                int status;
                struct rusage usage;
                pid_t done;
                while ((done = wait4(-1, &status, flags, &usage)) > 0)
                    peak = std::max(peak, usage.ru_maxrss);
            };
            while (!stop)
            {
                int c = accept(listener, nullptr, nullptr);
                reap(WNOHANG);
                if (c < 0)
                    continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (fork() == 0)
                {
                    dup2(c, 0);
                    dup2(c, 1);
                    int null = open("/dev/null", O_WRONLY);
                    dup2(null, 2);
                    close(c);
                    close(listener);
                    execl(settings.zqd.c_str(), settings.zqd.c_str(), "-i", "-d", store.db.c_str(),
                          (char *)nullptr);
                    _exit(127);
                }
                close(c);
            }
            reap(0);
            FILE *out = fopen(report.c_str(), "w");
            if (out)
            {
                fprintf(out, "%ld\n", peak);
                fclose(out);
            }
            _exit(0);
        }
        close(listener);
        return pid > 0;
    }
};

// Whether `program --help` names `option`. `envp` is the program's whole
// environment, or null for ours.
bool HelpNames(const std::string &program, const char *option, char *const *envp = nullptr)
{
    std::string out = settings.scratch + "/help.txt";
    pid_t pid = fork();
    if (pid == 0)
    {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        char *const args[] = {const_cast<char *>(program.c_str()), const_cast<char *>("--help"),
                              nullptr};
        execve(args[0], args, envp ? envp : environ);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return ReadFile(out).find(option) != std::string::npos;
}

bool ProbeToolJobs()
{
    // The tool's help text names its options; a tool without options would
    // try to connect, so it is pointed at a port where nothing listens.
    char *envp[] = {const_cast<char *>("ZQPORT=127.0.0.1:1"), nullptr};
    return HelpNames(settings.tool, "--jobs", envp);
}

bool ProbeZqdDatabase()
{
    return HelpNames(settings.zqd, "--import");
}

void ChooseCpus()
{
    if (settings.serverCpu >= 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) < 0)
        return;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    if (cpus.size() < 2)
        return;
    settings.serverCpu = cpus[cpus.size() - 2];
    settings.clientCpu = cpus[cpus.size() - 1];
}

int Bench()
{
    int failed = 0;
    const long k = 1000;
    const bool q = settings.quick;
    Header();

    for (long n : {q ? 500L : 2 * k, q ? 2 * k : 10 * k})
    {
        std::string name = "update " + std::to_string(n);
        if (!Wanted(name))
            continue;
        Server s;
        if (!s.Start(StandinArgs(n, 1, true, false)))
            return 1;
        Pair p = Rounds(s.port, 1);
        Print(name, n, p);
        failed |= p.failed;
        if (settings.toolHasJobs)
        {
            Pair j = Rounds(s.port, 4);
            Print(name + " -j 4", n, j, "  (raw: serial)");
            failed |= j.failed;
        }
        else
        {
            printf("%-34s (the tool has no --jobs)\n", (name + " -j 4").c_str());
        }
    }

    // The plain listing's tool time per record, by flow control, for the
    // compressed rows.
    Pair plain[2];
    long plainN = 0;
    for (long n : {10 * k, q ? 10 * k : 100 * k, q ? 100 * k : 1000 * k})
        for (bool flow : {true, false})
        {
            if (q && n == 10 * k && plainN == n)
                break;
            std::string name = "listing " + std::to_string(n) + (flow ? " flow" : " no-flow");
            if (!Wanted(name))
                continue;
            Server s;
            if (!s.Start(StandinArgs(n, 0, flow, false)))
                return 1;
            Pair p = Rounds(s.port, 1);
            Print(name, n, p);
            failed |= p.failed;
            plain[flow] = p;
            plainN = n;
        }

    for (bool flow : {true, false})
    {
        long n = q ? 100 * k : 1000 * k;
        std::string name = "compressed " + std::to_string(n) + (flow ? " flow" : " no-flow");
        if (!Wanted(name))
            continue;
        Server s;
        if (!s.Start(StandinArgs(n, 0, flow, true)))
            return 1;
        Pair p = Rounds(s.port, 1);
        Print(name, n, p);
        failed |= p.failed;
        std::string keep = settings.scratch + "/listing.z";
        RunClient(RawArgs(s.port, {"--keep-compressed", keep}), s.port);
        std::string stream = ReadFile(keep);
        double zlib = InflateSeconds(stream);
        printf("%-34s %12.3f us/ws: zlib alone inflating the same %zu bytes\n", "  zlib", zlib * 1e6 / n,
               stream.size());
        if (plainN == n && plain[flow].tool > 0)
        {
            // The client's zlib work is what compression adds to its CPU
            // time, set against zlib's own time for the same stream.
            printf("%-34s %11.0f%% of the plain listing's speed; its extra CPU is %.2fx zlib's own"
                   " (raw client: %.2fx)\n",
                   "  tool compressed", 100 * plain[flow].tool / p.tool,
                   (p.toolCpu - plain[flow].toolCpu) / zlib, (p.rawCpu - plain[flow].rawCpu) / zlib);
        }
    }

    if (settings.withZqd)
    {
        // zqd rewrites its store for every map state it sets, so the store
        // is reset before every run.
        for (long n : {q ? 2 * k : 10 * k, q ? 10 * k : 100 * k})
        {
            // Every workspace at 10^4; at 10^5 one in ten, which keeps the
            // run short and still measures an update against 10^5 of them.
            long every = settings.zqdHasDatabase ? (n > 10 * k ? 10 : 1) : (n > 10 * k ? 1000 : 100);
            long updates = n / every;
            std::string name = "zqd update " + std::to_string(n) + "/" + std::to_string(updates);
            if (!Wanted(name))
                continue;
            ZqdStore store;
            store.Prepare(n, every);
            Server zqd;
            if (!zqd.Start(store.Args()))
                return 1;
            Pair p = Rounds(zqd.port, 1, [&store] { store.Reset(); });
            zqd.Stop();
            // The same conversation against the stand-in: what zqd adds.
            Server s;
            if (!s.Start(StandinArgs(n, every, true, false)))
                return 1;
            Pair f = Rounds(s.port, 1);
            Print(name, updates, p, "  (per update)");
            Print("  same on the stand-in", updates, f, "  (per update)");
            printf("%-34s %12.3f us per update: zqd's own cost (raw client, zqd minus stand-in)\n",
                   "  zqd", (p.raw - f.raw) * 1e6 / updates);
            printf("%-34s %12.2f tool on zqd / tool on the stand-in\n", "", p.tool / f.tool);
            failed |= p.failed | f.failed;
        }
        for (long n : {10 * k, q ? 100 * k : 1000 * k})
        {
            std::string name = "zqd listing " + std::to_string(n);
            if (!Wanted(name))
                continue;
            ZqdStore store;
            store.Prepare(n, 0);
            Server zqd;
            if (!zqd.Start(store.Args()))
                return 1;
            Pair p = Rounds(zqd.port, 1);
            Print(name, n, p);
            failed |= p.failed;
            if (settings.zqdHasDatabase)
            {
                // One more run of each, for zqd's own memory.
                std::string report = settings.scratch + "/zqdpeak.txt";
                ZqdUnderAcceptor z;
                if (!z.Start(store, report))
                    return 1;
                RunClient(ToolArgs(1), z.port);
                RunClient(RawArgs(z.port), z.port);
                z.Stop();
                printf("%-34s %12.1f MiB: zqd's peak RSS serving the listing (zqd -i per connection)\n",
                       "  zqd", atol(ReadFile(report).c_str()) / 1024.0);
            }
        }
    }
    return failed;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ProgramDir();
    settings.tool = dir + "/setmapstate";
    settings.zqd = dir + "/zqd";
    settings.standin = dir + "/mapstate_standin";
    settings.raw = dir + "/mapstate_rawclient";
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            settings.rounds = std::max(1, atoi(argv[++i]));
        else if (arg == "--cpus" && i + 1 < argc)
            sscanf(argv[++i], "%d,%d", &settings.serverCpu, &settings.clientCpu);
        else if (arg == "--only" && i + 1 < argc)
            settings.only = argv[++i];
        else if (arg == "--quick")
            settings.quick = true;
        else if (arg == "--verify")
            settings.verify = true;
        else if (arg == "--no-zqd")
            settings.withZqd = false;
        else if (arg == "--tool" && i + 1 < argc)
            settings.tool = argv[++i];
        else if (arg == "--zqd" && i + 1 < argc)
            settings.zqd = argv[++i];
        else
        {
            fprintf(stderr,
                    "usage: %s [--rounds R] [--cpus SERVER,CLIENT] [--only WORD] [--quick] "
                    "[--verify] [--no-zqd] [--tool PATH] [--zqd PATH]\n",
                    argv[0]);
            return 2;
        }
    }
    if (settings.quick && settings.rounds == 5)
        settings.rounds = 3;
    signal(SIGPIPE, SIG_IGN);

    char scratch[] = "/tmp/mapstate-bench-XXXXXX";
    if (!mkdtemp(scratch))
    {
        perror("mkdtemp");
        return 1;
    }
    settings.scratch = scratch;
    char buf[4096];
    settings.cwd = realpath(scratch, buf) ? buf : scratch;
    if (gethostname(buf, sizeof buf) == 0)
        settings.host = buf;
    ChooseCpus();
    settings.toolHasJobs = ProbeToolJobs();
    settings.zqdHasDatabase = settings.withZqd && ProbeZqdDatabase();
    printf("mapstate_bench: %d rounds, server on CPU %d, client on CPU %d, zqd store: %s\n",
           settings.rounds, settings.serverCpu, settings.clientCpu,
           !settings.withZqd ? "not run" : settings.zqdHasDatabase ? "database" : "file");

    int failed = settings.verify ? Verify() : 0;
    if (!failed)
        failed = Bench();

    std::string cleanup = "rm -rf '" + settings.scratch + "'";
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "mapstate_bench: could not remove %s\n", settings.scratch.c_str());
    return failed;
}
