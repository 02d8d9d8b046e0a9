// mapstate_bench: setmapstate against its floors, side by side in one run.
//
//     mapstate_bench [--rounds R] [--cpus SERVER,CLIENT] [--only WORD] [--quick]
//                    [--verify] [--no-zqd] [--tool PATH] [--zqd PATH]
//                    [--python PATH] [--python-script PATH] [--python-path DIR]
//                    [--no-python] [--baseline-tool PATH]
//
// Every measurement is a whole run of a client process against a server
// process over loopback TCP, the server pinned to one CPU and the client to
// another (sched_setaffinity; by default the last two CPUs this process may
// use). Each row runs R rounds (default 5) of two clients interleaved,
// alternating which goes first, against the same server, and prints their
// median wall and CPU time per workspace, the ratios and peak memory. The
// first client is the tool; the second is the raw C client
// (mapstate_rawclient: the tool's exact bytes in the tool's write and read
// calls, without the kit) unless the row says otherwise:
//
//   update N          every workspace needs its map state (N = 2000, 10^4);
//                     the second row against the raw client that sends each
//                     acknowledgement the moment it is asked for
//   update N -j J     `setmapstate --jobs J` against the raw client's one
//                     poll loop over J connections (J = 4, 16), and against
//                     the serial raw client
//   listing N         no workspace needs it (N = 10^4 to 10^6), with the
//                     server's flow control and without it
//   compressed N      the listing from a server with -z; zlib's own time to
//                     inflate the same stream is printed next to it
//   lines ...         the tool against the build of the tool that
//                     --baseline-tool names (one whose standard output
//                     leaves in 4 KiB blocks, such as an earlier build),
//                     not the raw client: update N, and the dry run of a
//                     listing whose every workspace needs an update, where
//                     writing the line is all the work there is per record;
//                     standard output goes to /dev/null or, in the "file"
//                     rows, to a file, as a cron job's does
//   zqd ...           the same conversations against zqd itself, with the
//                     CPU zqd's serving processes used, from their own
//                     accounting
//   python ...        the Python tool against the C++ tool, when the kit's
//                     Python module and the example script are found:
//                     update N (N = 2000, 10^4), the cost of an update
//                     beyond the first 2000 (the difference of the two
//                     rows, where each tool's start and exit cancel out),
//                     a listing, and the interpreter's own start; with the
//                     python3 on PATH, or the interpreter --python names
//
// The server is the stand-in (mapstate_standin: the test server's answers,
// precomputed, no file I/O) unless the row says zqd. Peak RSS is the
// client's ru_maxrss. A difference of two medians is printed with its
// spread (the two median absolute deviations combined); one below zero is
// printed as no cost measured, never as a negative cost. --verify checks
// first that the raw client sends what the tool sends in as many write and
// read calls, and that the stand-in answers what zqd answers, byte for
// byte, plain and compressed. --only runs the rows whose name contains
// WORD; --quick uses smaller sizes and 3 rounds.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mapstate_run.h"
#include "mapstate_verify.h"

using namespace mapstate;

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

struct Samples
{
    std::vector<double> v;

    static double MedianOf(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double Median() const { return MedianOf(v); }
    // The median absolute deviation: a spread that one wild round does not
    // move.
    double Spread() const
    {
        double m = Median();
        std::vector<double> d;
        for (double x : v)
            d.push_back(std::fabs(x - m));
        return MedianOf(d);
    }
};

// "D +- S" for the difference of two medians times `scale`, S being the two
// spreads combined. A difference below zero means no cost was measured.
std::string Difference(const Samples &a, const Samples &b, double scale)
{
    double d = (a.Median() - b.Median()) * scale;
    double s = std::hypot(a.Spread(), b.Spread()) * scale;
    char text[160];
    if (d < 0)
        snprintf(text, sizeof text, "0 (none measured: the medians are %.3f apart the other way,"
                                    " spread %.3f)", -d, s);
    else
        snprintf(text, sizeof text, "%.3f +- %.3f", d, s);
    return text;
}

std::string MedianAndSpread(const Samples &a, double scale)
{
    char text[64];
    snprintf(text, sizeof text, "%.3f +- %.3f", a.Median() * scale, a.Spread() * scale);
    return text;
}

// One client's runs in a row.
struct Side
{
    Samples wall, cpu;
    Samples servingOuter, servingInner; // the serving processes' CPU, when known
    long peakKiB = 0;
};

struct Pair
{
    Side a, b;
    long servingPeakKiB = 0; // the largest serving process, when known
    bool failed = false;
};

// R rounds of clients `a` and `b`, interleaved. `before` runs ahead of every
// client run (to reset a server's store).
Pair Rounds(Server &server, const Client &a, const Client &b,
            const std::function<void()> &before = [] {})
{
    Pair p;
    for (int r = 0; r < settings.rounds; r++)
    {
        for (int k = 0; k < 2; k++)
        {
            bool first = (k == 0) == (r % 2 == 0);
            before();
            Run run = RunClient(first ? a : b, server.port);
            Side &side = first ? p.a : p.b;
            if (run.status != 0)
                p.failed = true;
            side.wall.v.push_back(run.seconds);
            side.cpu.v.push_back(run.cpuSeconds);
            side.peakKiB = std::max(side.peakKiB, run.peakKiB);
            Serving serving;
            if (server.Report(&serving) && !serving.cpuSeconds.empty())
            {
                side.servingOuter.v.push_back(serving.cpuSeconds[0]);
                double inner = 0;
                for (size_t i = 1; i < serving.cpuSeconds.size(); i++)
                    inner += serving.cpuSeconds[i];
                side.servingInner.v.push_back(inner);
                p.servingPeakKiB = std::max(p.servingPeakKiB, serving.peakKiB);
            }
        }
    }
    return p;
}

bool Wanted(const std::string &name)
{
    return settings.only.empty() || name.find(settings.only) != std::string::npos;
}

void Header()
{
    printf("%-30s %11s %11s %6s %11s %11s %6s %8s %8s\n", "row", "tool us/ws", "raw us/ws",
           "ratio", "tool cpu/ws", "raw cpu/ws", "ratio", "tool MiB", "raw MiB");
}

double Ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

void Print(const std::string &name, long count, const Pair &p, const char *note = "")
{
    double scale = 1e6 / count;
    printf("%-30s %11.3f %11.3f %6.2f %11.3f %11.3f %6.2f %8.1f %8.1f%s%s\n", name.c_str(),
           p.a.wall.Median() * scale, p.b.wall.Median() * scale,
           Ratio(p.a.wall.Median(), p.b.wall.Median()), p.a.cpu.Median() * scale,
           p.b.cpu.Median() * scale, Ratio(p.a.cpu.Median(), p.b.cpu.Median()),
           p.a.peakKiB / 1024.0, p.b.peakKiB / 1024.0, p.failed ? "  (a run failed)" : "", note);
    fflush(stdout);
}

// zlib alone: the median time to inflate `stream` into a 64 KiB buffer.
Samples InflateSeconds(const std::string &stream)
{
    Samples times;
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
        times.v.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return times;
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

std::string FindOnPath(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size())
    {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Whether `dir` holds the kit's Python module (an extension file or a
// package named kestrana).
bool HoldsModule(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(d))
    {
        std::string name = entry->d_name;
        if (name == "kestrana" || (name.compare(0, 9, "kestrana.") == 0 &&
                                   name.find(".so") != std::string::npos))
            found = true;
    }
    closedir(d);
    return found;
}

// The interpreter itself, as it names itself: the python3 on PATH may be a
// version manager's launcher script, whose own start (a shell and a lookup
// per run) would be charged to the Python tool. Empty when it cannot say.
std::string RealInterpreter(const std::string &python)
{
    std::string command = "'" + python + "' -c 'import sys; print(sys.executable)' 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    if (!out)
        return "";
    char line[4096] = "";
    bool read = fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    std::string path = read ? line : "";
    if (!path.empty() && path.back() == '\n')
        path.pop_back();
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// The Python row runs when the interpreter, the module and the script are
// there and the module imports; otherwise the bench says why it has none.
void ProbePython(bool wanted)
{
    std::string why;
    if (!wanted)
        why = "not asked for";
    else if (settings.python.empty() && (settings.python = FindOnPath("python3")).empty())
        why = "no python3 on PATH";
    else if ((settings.python = RealInterpreter(settings.python)).empty())
        why = "the interpreter does not say where it is";
    else if (access(settings.pythonScript.c_str(), R_OK) != 0)
        why = "no " + settings.pythonScript;
    else if (!HoldsModule(settings.pythonPath))
        why = "no kestrana module in " + settings.pythonPath;
    if (why.empty())
    {
        Client check = PythonClient();
        check.args = {settings.python, "-c", "import kestrana"};
        if (RunClient(check, 0).status != 0)
            why = "the kestrana module in " + settings.pythonPath + " does not import";
    }
    if (!why.empty())
    {
        printf("mapstate_bench: no Python rows (%s)\n", why.c_str());
        settings.python.clear();
    }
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

const long k = 1000;

int UpdateRows()
{
    int failed = 0;
    for (long n : settings.quick ? std::vector<long>{500} : std::vector<long>{2 * k, 10 * k})
    {
        std::string name = "update " + std::to_string(n);
        if (!Wanted(name))
            continue;
        Server s;
        if (!s.Start(StandinArgs(n, 1, true, false)))
            return 1;
        Pair p = Rounds(s, ToolClient(), RawClient(s.port));
        Print(name, n, p);
        Pair e = Rounds(s, ToolClient(), RawClient(s.port, {"--early-ack"}));
        Print(name + ", early-ack raw", n, e, "  (raw: acknowledges at once)");
        failed |= p.failed | e.failed;
        if (!settings.toolHasJobs)
        {
            printf("%-30s (the tool has no --jobs)\n", (name + " -j").c_str());
            continue;
        }
        for (int jobs : {4, 16})
        {
            std::string j = std::to_string(jobs);
            Pair r = Rounds(s, ToolClient(jobs), RawClient(s.port, {"-j", j}));
            Print(name + " -j " + j, n, r, ("  (raw: one poll loop, " + j + " connections)").c_str());
            printf("%-30s %11.2f tool -j %s / serial raw client, wall\n", "",
                   Ratio(r.a.wall.Median(), p.b.wall.Median()), j.c_str());
            failed |= r.failed;
        }
    }
    return failed;
}

// The tool's lines, each written when it is complete, against a tool whose
// lines leave in blocks: what the write of each line costs, beside an
// update's round trip and in a dry run, where there is nothing else.
int LineRows()
{
    if (settings.baseline.empty())
    {
        if (Wanted("lines"))
            printf("%-30s (no --baseline-tool)\n", "lines");
        return 0;
    }
    int failed = 0;
    long n = settings.quick ? 2 * k : 10 * k;
    Server s;
    if (!s.Start(StandinArgs(n, 1, true, false)))
        return 1;
    for (bool dry : {false, true})
        for (bool file : {false, true})
        {
            std::string name = std::string(dry ? "lines: dry run " : "lines: update ") +
                               std::to_string(n) + (file ? " file" : "");
            if (!Wanted(name))
                continue;
            Client tool = ToolClient(), base = ToolClient();
            base.args[0] = settings.baseline;
            for (Client *c : {&tool, &base})
            {
                if (dry)
                    c->args.push_back("-n");
                // Through a shell that sends standard output to a file, in
                // both runs alike.
                if (file)
                    c->args.insert(c->args.begin(),
                                   {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>" + settings.scratch +
                                                         "/lines.out"});
            }
            Pair p = Rounds(s, tool, base, [] { unlink((settings.scratch + "/lines.out").c_str()); });
            Print(name, n, p, "  (second: --baseline-tool, lines in blocks)");
            printf("%-30s wall us per line that writing each line costs: %s\n", "",
                   Difference(p.a.wall, p.b.wall, 1e6 / n).c_str());
            failed |= p.failed;
        }
    return failed;
}

// The plain listing's samples by flow control, for the compressed rows.
struct PlainListing
{
    Pair pair[2];
    long n[2] = {0, 0};
};

int ListingRows(PlainListing &plain)
{
    int failed = 0;
    std::vector<std::pair<long, bool>> rows;
    if (settings.quick)
        rows = {{10 * k, true}, {10 * k, false}, {100 * k, false}};
    else
        for (long n : {10 * k, 100 * k, 1000 * k})
            rows.insert(rows.end(), {{n, true}, {n, false}});
    for (auto [n, flow] : rows)
    {
        std::string name = "listing " + std::to_string(n) + (flow ? " flow" : " no-flow");
        if (!Wanted(name))
            continue;
        Server s;
        if (!s.Start(StandinArgs(n, 0, flow, false)))
            return 1;
        Pair p = Rounds(s, ToolClient(), RawClient(s.port));
        Print(name, n, p);
        failed |= p.failed;
        plain.pair[flow] = p;
        plain.n[flow] = n;
    }
    return failed;
}

int CompressedRows(const PlainListing &plain)
{
    int failed = 0;
    for (bool flow : {true, false})
    {
        long n = settings.quick ? (flow ? 10 * k : 100 * k) : 1000 * k;
        std::string name = "compressed " + std::to_string(n) + (flow ? " flow" : " no-flow");
        if (!Wanted(name))
            continue;
        Server s;
        if (!s.Start(StandinArgs(n, 0, flow, true)))
            return 1;
        Pair p = Rounds(s, ToolClient(), RawClient(s.port));
        Print(name, n, p);
        failed |= p.failed;
        std::string keep = settings.scratch + "/listing.z";
        RunClient(RawClient(s.port, {"--keep-compressed", keep}), s.port);
        std::string stream = ReadFile(keep);
        Samples zlib = InflateSeconds(stream);
        printf("%-30s %11.3f us/ws: zlib alone inflating the same %zu bytes\n", "  zlib",
               zlib.Median() * 1e6 / n, stream.size());
        if (plain.n[flow] == n)
        {
            // What compression adds to each client's CPU, to read beside
            // zlib's own time for the same stream above.
            const Pair &q = plain.pair[flow];
            printf("%-30s %11.0f%% of the plain listing's speed\n", "  tool compressed",
                   100 * Ratio(q.a.wall.Median(), p.a.wall.Median()));
            printf("%-30s CPU us/ws over the plain listing: tool %s, raw client %s\n", "",
                   Difference(p.a.cpu, q.a.cpu, 1e6 / n).c_str(),
                   Difference(p.b.cpu, q.b.cpu, 1e6 / n).c_str());
        }
    }
    return failed;
}

int ZqdRows()
{
    int failed = 0;
    const bool q = settings.quick;
    // zqd rewrites its store for every map state it sets, so the store is
    // reset before every run. Every workspace at the smaller size; at the
    // larger one as many updates among ten times the workspaces, so that
    // zqd's CPU per update can be compared across listing sizes.
    struct Size
    {
        long n, every;
    };
    std::vector<Size> sizes = q ? std::vector<Size>{{2 * k, 2}, {10 * k, 10}}
                                : std::vector<Size>{{10 * k, 1}, {100 * k, 10}};
    for (Size size : sizes)
    {
        long updates = size.n / size.every;
        std::string name = "zqd update " + std::to_string(size.n) + "/" + std::to_string(updates);
        if (!Wanted(name))
            continue;
        ZqdStore store;
        store.Prepare(size.n, size.every);
        ZqdUnderAcceptor zqd;
        if (!zqd.Start(store.StoreArgs()))
            return 1;
        Pair p = Rounds(zqd, ToolClient(), RawClient(zqd.port), [&store] { store.Reset(); });
        zqd.Stop();
        // The same conversation against the stand-in.
        Server s;
        if (!s.Start(StandinArgs(size.n, size.every, true, false)))
            return 1;
        Pair f = Rounds(s, ToolClient(), RawClient(s.port));
        Print(name, updates, p, "  (per update)");
        Print("  same on the stand-in", updates, f, "  (per update)");
        double scale = 1e6 / updates;
        printf("%-30s zqd's CPU us per update (its inner connection's process): %s in the tool's"
               " runs, %s in the raw client's\n",
               "  zqd", MedianAndSpread(p.a.servingInner, scale).c_str(),
               MedianAndSpread(p.b.servingInner, scale).c_str());
        // The wall time zqd adds holds its slower listing too, which is no
        // cost of the updates when few workspaces need one.
        printf("%-30s wall us per update that zqd adds to the raw client's run, its listing"
               " included (zqd minus stand-in): %s\n",
               "", Difference(p.b.wall, f.b.wall, scale).c_str());
        printf("%-30s %11.2f tool on zqd / tool on the stand-in\n", "",
               Ratio(p.a.wall.Median(), f.a.wall.Median()));
        failed |= p.failed | f.failed;
    }
    for (long n : {10 * k, q ? 30 * k : 1000 * k})
    {
        std::string name = "zqd listing " + std::to_string(n);
        if (!Wanted(name))
            continue;
        ZqdStore store;
        store.Prepare(n, 0);
        ZqdUnderAcceptor zqd;
        if (!zqd.Start(store.StoreArgs()))
            return 1;
        Pair p = Rounds(zqd, ToolClient(), RawClient(zqd.port));
        Print(name, n, p);
        failed |= p.failed;
        printf("%-30s zqd's CPU us per record (its listing process): %s in the tool's runs, %s in"
               " the raw client's; peak RSS %.1f MiB\n",
               "  zqd", MedianAndSpread(p.a.servingOuter, 1e6 / n).c_str(),
               MedianAndSpread(p.b.servingOuter, 1e6 / n).c_str(), p.servingPeakKiB / 1024.0);
    }
    return failed;
}

// The interpreter's own start and exit, which every run of the Python tool
// pays once: the median wall seconds of each of `variants` (the arguments
// after the interpreter), in the tool's environment. The variants take
// turns in every round, and a start is short, so each gets at least
// PythonStartRounds.
static const int PythonStartRounds = 15;
std::vector<double> PythonStart(const std::vector<std::vector<std::string>> &variants)
{
    std::vector<Samples> wall(variants.size());
    for (int r = 0; r < std::max(settings.rounds, PythonStartRounds); r++)
        for (size_t i = 0; i < variants.size(); i++)
        {
            Client c = PythonClient();
            c.args = {settings.python};
            c.args.insert(c.args.end(), variants[i].begin(), variants[i].end());
            wall[i].v.push_back(RunClient(c, 0).seconds);
        }
    std::vector<double> medians;
    for (const Samples &w : wall)
        medians.push_back(w.Median());
    return medians;
}

int PythonRows()
{
    int failed = 0;
    struct Row
    {
        std::string name;
        long n, every;
        const char *about;
    };
    const bool q = settings.quick;
    const long few = 2 * k, many = 10 * k;
    // Each run holds the interpreter's start and exit, a fixed cost that
    // the smaller sizes feel most (tens of microseconds a workspace at
    // 2000); the two update rows give the cost of an update beyond it, which
    // is what the target of the updates is about.
    std::vector<Row> rows = {
        {"python update " + std::to_string(few), few, 1,
         "each run's start included; the per-update line sets it aside"},
        {"python update " + std::to_string(many), many, 1, "target <= 1.5"},
        {"python listing " + std::to_string(q ? 10 * k : 100 * k), q ? 10 * k : 100 * k, 0,
         "target <= 3"},
    };
    std::vector<Pair> updates;
    for (const Row &row : rows)
    {
        if (!Wanted(row.name))
            continue;
        Server s;
        if (!s.Start(StandinArgs(row.n, row.every, true, false)))
            return 1;
        Pair p = Rounds(s, PythonClient(), ToolClient());
        std::string note =
            "  (first: the Python tool, second: the C++ tool; " + std::string(row.about) + ")";
        Print(row.name, row.n, p, note.c_str());
        failed |= p.failed;
        if (row.every)
            updates.push_back(p);
    }
    if (updates.size() == 2)
    {
        double scale = 1e6 / (many - few);
        printf("%-30s wall us per update beyond the first %ld (each tool's start and exit cancel"
               " out): Python %s, C++ %s, ratio %.2f (target <= 1.5)\n",
               "  per update", few, Difference(updates[1].a.wall, updates[0].a.wall, scale).c_str(),
               Difference(updates[1].b.wall, updates[0].b.wall, scale).c_str(),
               Ratio(updates[1].a.wall.Median() - updates[0].a.wall.Median(),
                     updates[1].b.wall.Median() - updates[0].b.wall.Median()));
    }
    // Without its site initialisation (-S) too: what an interpreter's
    // site-packages do at every start is this machine's, not the tool's.
    if (Wanted("python start"))
    {
        std::vector<double> start =
            PythonStart({{"-c", "pass"}, {"-S", "-c", "pass"}, {"-c", "import kestrana"}});
        printf("%-30s the interpreter alone (-c pass) %.1f ms, without its site initialisation"
               " (-S) %.1f ms, with the module imported %.1f ms\n",
               "python start", 1e3 * start[0], 1e3 * start[1], 1e3 * start[2]);
    }
    return failed;
}

int Bench()
{
    Header();
    int failed = UpdateRows();
    failed |= LineRows();
    PlainListing plain;
    failed |= ListingRows(plain);
    failed |= CompressedRows(plain);
    if (settings.withZqd)
        failed |= ZqdRows();
    if (!settings.python.empty())
        failed |= PythonRows();
    return failed;
}

int Usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [--rounds R] [--cpus SERVER,CLIENT] [--only WORD] [--quick] [--verify]"
            " [--no-zqd] [--tool PATH] [--zqd PATH] [--python PATH] [--python-script PATH]"
            " [--python-path DIR] [--no-python] [--baseline-tool PATH]\n",
            program);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ProgramDir();
    settings.tool = dir + "/setmapstate";
    settings.zqd = dir + "/zqd";
    settings.standin = dir + "/mapstate_standin";
    settings.raw = dir + "/mapstate_rawclient";
    settings.pythonScript = std::string(KESTRANA_SOURCE_DIR) + "/examples/python/setmapstate.py";
    // The module is built into the build tree's python/site, or python/.
    settings.pythonPath = dir + "/python/site";
    if (!HoldsModule(settings.pythonPath))
        settings.pythonPath = dir + "/python";
    bool python = true;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        bool value = i + 1 < argc;
        if (arg == "--rounds" && value)
            settings.rounds = std::max(1, atoi(argv[++i]));
        else if (arg == "--cpus" && value)
            sscanf(argv[++i], "%d,%d", &settings.serverCpu, &settings.clientCpu);
        else if (arg == "--only" && value)
            settings.only = argv[++i];
        else if (arg == "--quick")
            settings.quick = true;
        else if (arg == "--verify")
            settings.verify = true;
        else if (arg == "--no-zqd")
            settings.withZqd = false;
        else if (arg == "--tool" && value)
            settings.tool = argv[++i];
        else if (arg == "--zqd" && value)
            settings.zqd = argv[++i];
        else if (arg == "--python" && value)
            settings.python = argv[++i];
        else if (arg == "--python-script" && value)
            settings.pythonScript = argv[++i];
        else if (arg == "--python-path" && value)
            settings.pythonPath = argv[++i];
        else if (arg == "--no-python")
            python = false;
        else if (arg == "--baseline-tool" && value)
            settings.baseline = argv[++i];
        else
            return Usage(argv[0]);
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
    settings.strace = settings.verify ? FindOnPath("strace") : "";
    printf("mapstate_bench: %d rounds, server on CPU %d, client on CPU %d, zqd store: %s\n",
           settings.rounds, settings.serverCpu, settings.clientCpu,
           !settings.withZqd ? "not run" : settings.zqdHasDatabase ? "database" : "file");
    ProbePython(python);

    int failed = settings.verify ? Verify() : 0;
    if (!failed)
        failed = Bench();

    std::string cleanup = "rm -rf '" + settings.scratch + "'";
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "mapstate_bench: could not remove %s\n", settings.scratch.c_str());
    return failed;
}
