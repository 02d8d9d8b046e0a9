// The benchmark's rows and their runner; see mapstate_rows.h.

#include "mapstate_rows.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace mapstate
{

namespace
{

const long k = 1000;

// The file the tool's standard output goes to in the rows that ask for
// one, emptied before every run.
std::string LinesFile()
{
    return settings.scratch + "/lines.out";
}

Client MakeClient(const ClientSpec &wanted, int port)
{
    switch (wanted.kind)
    {
    case ClientKind::Tool:
    case ClientKind::Baseline:
    {
        Client c = ToolClient(wanted.jobs);
        if (wanted.kind == ClientKind::Baseline)
            c.args[0] = settings.baseline;
        c.args.insert(c.args.end(), wanted.extra.begin(), wanted.extra.end());
        // Through a shell that sends standard output to the file, for
        // both clients of a row alike.
        if (wanted.toFile)
            c.args.insert(c.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>" + LinesFile()});
        return c;
    }
    case ClientKind::Raw:
        return RawClient(port, wanted.extra);
    case ClientKind::Python:
        return PythonClient();
    case ClientKind::PythonAsync:
        return PythonAsyncClient(wanted.jobs);
    case ClientKind::None:
        break;
    }
    return Client();
}

// R rounds of clients `a` and `b`, interleaved. `before` runs ahead of every
// client run (to reset a server's store).
Pair Rounds(Server &server, const Client &a, const Client &b, const std::function<void()> &before)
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
            side.switches.v.push_back((double)run.switches);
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

// zlib alone: the time to inflate `stream` into a 64 KiB buffer, each round.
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

const Pair *Find(const RowContext &c, const std::string &name)
{
    auto found = c.done.find(name);
    return found == c.done.end() ? nullptr : &found->second;
}

std::string Fixed(double v, const char *format = "%.2f")
{
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

// --jobs J beside the serial raw client of the same size, and each one's
// context switches per update.
std::function<void(const RowContext &)> AgainstSerial(const std::string &serialRow, int jobs)
{
    return [serialRow, jobs](const RowContext &c) {
        double updates = (double)c.row.Count();
        Figure tool = Figure::Of(c.pair.a.switches, 1 / updates),
               raw = Figure::Of(c.pair.b.switches, 1 / updates);
        c.report.Derived("", Fixed(tool.value, "%.3f") + " tool, " + Fixed(raw.value, "%.3f") +
                                 " raw: context switches per update",
                         {{"tool_switches_per_update", tool}, {"raw_switches_per_update", raw}});
        const Pair *serial = Find(c, serialRow);
        if (!serial)
            return;
        double r = Ratio(c.pair.a.wall.Median(), serial->b.wall.Median());
        c.report.Derived("", Fixed(r) + " tool -j " + std::to_string(jobs) +
                                 " / serial raw client, wall",
                         {{"tool_jobs_over_serial_raw", Figure{r, 0, false}}});
    };
}

// zlib's own time on the same stream, and what compression adds to each
// client's CPU over the plain listing of the same size.
std::function<void(const RowContext &)> AgainstZlib(const std::string &plainRow)
{
    return [plainRow](const RowContext &c) {
        long n = c.row.n;
        std::string keep = settings.scratch + "/listing.z";
        RunClient(RawClient(c.server.port, {"--keep-compressed", keep}), c.server.port);
        std::string stream = ReadFile(keep);
        Figure zlib = Figure::Of(InflateSeconds(stream), 1e6 / n);
        c.report.Derived("  zlib", Fixed(zlib.value, "%11.3f") + " us/ws: zlib alone inflating the same " +
                                       std::to_string(stream.size()) + " bytes",
                         {{"zlib_us", zlib}});
        const Pair *plain = Find(c, plainRow);
        if (!plain)
            return;
        Figure tool = Figure::Difference(c.pair.a.cpu, plain->a.cpu, 1e6 / n);
        Figure raw = Figure::Difference(c.pair.b.cpu, plain->b.cpu, 1e6 / n);
        double speed = 100 * Ratio(plain->a.wall.Median(), c.pair.a.wall.Median());
        c.report.Derived("  tool compressed",
                         Fixed(speed, "%11.0f") + "% of the plain listing's speed; CPU us/ws over"
                                                  " the plain listing: tool " +
                             tool.Text() + ", raw client " + raw.Text(),
                         {{"speed_percent", Figure{speed, 0, false}},
                          {"tool_cpu_us", tool},
                          {"raw_cpu_us", raw}});
    };
}

// zqd's serving process of the inner connection, by its own accounting
// (wait4), per update; and the wall time zqd adds beside the stand-in.
std::function<void(const RowContext &)> ZqdUpdates(const std::string &zqdRow)
{
    return [zqdRow](const RowContext &c) {
        const Pair *z = Find(c, zqdRow);
        if (!z)
            return;
        double scale = 1e6 / c.row.Count();
        Figure toolRuns = Figure::Of(z->a.servingInner, scale);
        Figure rawRuns = Figure::Of(z->b.servingInner, scale);
        c.report.Derived("  zqd", "zqd's CPU us per update (its inner connection's process, by"
                                  " its own accounting): " +
                                      toolRuns.Text() + " in the tool's runs, " + rawRuns.Text() +
                                      " in the raw client's",
                         {{"zqd_cpu_us_tool", toolRuns}, {"zqd_cpu_us_raw", rawRuns}});
        Figure added = Figure::Difference(z->b.wall, c.pair.b.wall, scale);
        c.report.Derived("", "wall us per update that zqd adds to the raw client's run, its"
                             " listing included (zqd minus stand-in): " +
                                 added.Text(),
                         {{"zqd_added_wall_us", added}});
        double r = Ratio(z->a.wall.Median(), c.pair.a.wall.Median());
        c.report.Derived("", Fixed(r, "%11.2f") + " tool on zqd / tool on the stand-in",
                         {{"zqd_over_standin", Figure{r, 0, false}}});
    };
}

void ZqdListing(const RowContext &c)
{
    double scale = 1e6 / c.row.n;
    Figure toolRuns = Figure::Of(c.pair.a.servingOuter, scale);
    Figure rawRuns = Figure::Of(c.pair.b.servingOuter, scale);
    c.report.Derived("  zqd", "zqd's CPU us per record (its listing process): " + toolRuns.Text() +
                                  " in the tool's runs, " + rawRuns.Text() +
                                  " in the raw client's; peak RSS " +
                                  Fixed(c.pair.servingPeakKiB / 1024.0, "%.1f") + " MiB",
                     {{"zqd_cpu_us_tool", toolRuns}, {"zqd_cpu_us_raw", rawRuns}});
}

// The cost of an update beyond the first rows' size, where each tool's start
// and exit cancel out.
std::function<void(const RowContext &)> PerUpdate(const std::string &fewRow, long few)
{
    return [fewRow, few](const RowContext &c) {
        const Pair *f = Find(c, fewRow);
        if (!f)
            return;
        double scale = 1e6 / (c.row.n - few);
        Figure py = Figure::Difference(c.pair.a.wall, f->a.wall, scale);
        Figure cc = Figure::Difference(c.pair.b.wall, f->b.wall, scale);
        double r = Ratio(c.pair.a.wall.Median() - f->a.wall.Median(),
                         c.pair.b.wall.Median() - f->b.wall.Median());
        c.report.Derived("  per update", "wall us per update beyond the first " +
                                             std::to_string(few) +
                                             " (each tool's start and exit cancel out): Python " +
                                             py.Text() + ", C++ " + cc.Text() + ", ratio " +
                                             Fixed(r) + (r <= 1.5 ? " (target <= 1.5: met)" : " (target <= 1.5: MISSED)"),
                         {{"python_us", py}, {"cpp_us", cc}, {"ratio", Figure{r, 0, false}}});
    };
}

// The interpreter's own start and exit, which every run of the Python tool
// pays once: without its site initialisation (-S) too, since what an
// interpreter's site-packages do at every start is this machine's, not the
// tool's. The variants take turns in every round, and a start is short, so
// each gets at least PythonStartRounds.
const int PythonStartRounds = 15;
void PythonStart(const RowContext &c)
{
    const std::vector<std::vector<std::string>> variants = {
        {"-c", "pass"}, {"-S", "-c", "pass"}, {"-c", "import kestrana"}};
    std::vector<Samples> wall(variants.size());
    for (int r = 0; r < std::max(settings.rounds, PythonStartRounds); r++)
        for (size_t i = 0; i < variants.size(); i++)
        {
            Client py = PythonClient();
            py.args = {settings.python};
            py.args.insert(py.args.end(), variants[i].begin(), variants[i].end());
            wall[i].v.push_back(RunClient(py, 0).seconds);
        }
    Figure alone = Figure::Of(wall[0], 1e3), bare = Figure::Of(wall[1], 1e3),
           module = Figure::Of(wall[2], 1e3);
    c.report.Derived(c.row.name, "the interpreter alone (-c pass) " + Fixed(alone.value, "%.1f") +
                                     " ms, without its site initialisation (-S) " +
                                     Fixed(bare.value, "%.1f") + " ms, with the module imported " +
                                     Fixed(module.value, "%.1f") + " ms",
                     {{"alone_ms", alone}, {"no_site_ms", bare}, {"module_ms", module}});
}

// What writing each line costs the tool over the baseline's blocks.
void LineCost(const RowContext &c)
{
    Figure wall = Figure::Difference(c.pair.a.wall, c.pair.b.wall, 1e6 / c.row.n);
    Figure cpu = Figure::Difference(c.pair.a.cpu, c.pair.b.cpu, 1e6 / c.row.n);
    c.report.Derived("", "us per line that writing each line costs: wall " + wall.Text() +
                             ", CPU " + cpu.Text(),
                     {{"line_wall_us", wall}, {"line_cpu_us", cpu}});
}

} // namespace

std::vector<RowSpec> Rows()
{
    const bool q = settings.quick;
    using C = ClientSpec;
    std::vector<RowSpec> rows;

    // The fixed cost of a run: start, the listing and the inner connection
    // opened, a listing of nothing, exit. A run takes about a millisecond,
    // so it gets more rounds than the others.
    rows.push_back(RowSpec::Of("empty run", 0, 0)
                       .Rounds(std::max(settings.rounds * 5, 25))
                       .Target(1.3)
                       .Note("per run, not per workspace: start, two connections, exit"));

    // Every workspace updated; against the raw client that acknowledges at
    // once; and with --jobs against the raw client's one poll loop.
    for (long n : q ? std::vector<long>{500} : std::vector<long>{2 * k, 10 * k})
    {
        std::string name = "update " + std::to_string(n);
        rows.push_back(RowSpec::Of(name, n, 1));
        rows.push_back(RowSpec::Of(name + ", early-ack raw", n, 1)
                           .Clients(C::Tool(), C::Raw({"--early-ack"}))
                           .Note("raw: acknowledges at once"));
        for (int jobs : {4, 16})
        {
            std::string j = std::to_string(jobs);
            rows.push_back(RowSpec::Of(name + " -j " + j, n, 1)
                               .Clients(C::Tool(jobs), C::Raw({"-j", j}))
                               .Note("raw: one poll loop, " + j + " connections")
                               .Derive(AgainstSerial(name, jobs)));
        }
    }

    // No workspace needs it: the listing, with and without flow control,
    // then compressed, beside zlib's own time on the same stream.
    std::vector<std::pair<long, bool>> listings;
    if (q)
        listings = {{10 * k, true}, {10 * k, false}, {100 * k, false}};
    else
        for (long n : {10 * k, 100 * k, 1000 * k})
            listings.insert(listings.end(), {{n, true}, {n, false}});
    for (auto [n, flow] : listings)
        rows.push_back(RowSpec::Of("listing " + std::to_string(n) + (flow ? " flow" : " no-flow"),
                                   n, 0)
                           .On(ServerKind::Standin, flow));
    for (bool flow : {true, false})
    {
        long n = q ? (flow ? 10 * k : 100 * k) : 1000 * k;
        std::string suffix = std::to_string(n) + (flow ? " flow" : " no-flow");
        rows.push_back(RowSpec::Of("compressed " + suffix, n, 0)
                           .On(ServerKind::Standin, flow, true)
                           .Derive(AgainstZlib("listing " + suffix)));
    }

    // The tool's lines, each written when it is complete, against a build
    // whose lines leave in 4 KiB blocks: what writing each line costs,
    // beside an update's round trip and in a dry run, where writing the
    // line is all the work there is; to /dev/null and to a file.
    if (!settings.baseline.empty())
    {
        long n = q ? 2 * k : 10 * k;
        for (bool dry : {false, true})
            for (bool file : {false, true})
            {
                std::vector<std::string> extra;
                if (dry)
                    extra.push_back("-n");
                rows.push_back(
                    RowSpec::Of(std::string(dry ? "lines: dry run " : "lines: update ") +
                                    std::to_string(n) + (file ? " file" : ""),
                                n, 1)
                        .Clients(C::ToolWith(ClientKind::Tool, extra, file),
                                 C::ToolWith(ClientKind::Baseline, extra, file))
                        .Note("second: --baseline-tool, lines in blocks")
                        .Derive(LineCost));
            }
    }

    if (settings.withZqd)
    {
        // Every workspace at the smaller size; at the larger one as many
        // updates among ten times the workspaces, so that zqd's CPU per
        // update compares across listing sizes.
        struct Size
        {
            long n, every;
        };
        for (Size s : q ? std::vector<Size>{{2 * k, 2}, {10 * k, 10}}
                        : std::vector<Size>{{10 * k, 1}, {100 * k, 10}})
        {
            std::string name =
                "zqd update " + std::to_string(s.n) + "/" + std::to_string(s.n / s.every);
            rows.push_back(RowSpec::Of(name, s.n, s.every).On(ServerKind::Zqd).Note("per update"));
            rows.push_back(RowSpec::Of(name + " stand-in", s.n, s.every)
                               .Note("per update: the same on the stand-in")
                               .Derive(ZqdUpdates(name)));
        }
        for (long n : {10 * k, q ? 30 * k : 1000 * k})
            rows.push_back(RowSpec::Of("zqd listing " + std::to_string(n), n, 0)
                               .On(ServerKind::Zqd)
                               .Derive(ZqdListing));
    }

    if (!settings.python.empty())
    {
        // Each run holds the interpreter's start and exit, a fixed cost the
        // smaller size feels most; the per-update line sets it aside, and
        // it is what the target of the updates is about.
        const long few = 2 * k, many = 10 * k, listed = q ? 10 * k : 100 * k;
        const std::string first = "first: the Python tool, second: the C++ tool";
        std::string fewRow = "python update " + std::to_string(few);
        rows.push_back(
            RowSpec::Of(fewRow, few, 1)
                .Clients(C::Python(), C::Tool())
                .Note(first + "; each run's start included; the per-update line sets it aside"));
        rows.push_back(RowSpec::Of("python update " + std::to_string(many), many, 1)
                           .Clients(C::Python(), C::Tool())
                           .Target(1.5)
                           .Note(first)
                           .Derive(PerUpdate(fewRow, few)));
        rows.push_back(RowSpec::Of("python listing " + std::to_string(listed), listed, 0)
                           .Clients(C::Python(), C::Tool())
                           .Target(3)
                           .Note(first));
        rows.push_back(RowSpec::Of("python start", 0, 0).Clients(C(), C()).Derive(PythonStart));
        // The asyncio tool's commands on 16 connections from one loop,
        // beside the C++ tool's --jobs 16. Against the stand-in the C++
        // tool's whole run is short enough that the interpreter's start
        // and asyncio's import weigh in it; the per-update line, from the
        // smaller size, sets them aside as it does for the blocking tool.
        for (ServerKind server : {ServerKind::Standin, ServerKind::Zqd})
        {
            if (server == ServerKind::Zqd && !settings.withZqd)
                continue;
            std::string on = server == ServerKind::Zqd ? " zqd" : " stand-in";
            const std::string note = "first: the asyncio tool, second: the C++ tool";
            std::string aioFew = "python aio update " + std::to_string(few) + " -j 16" + on;
            rows.push_back(RowSpec::Of(aioFew, few, 1)
                               .On(server)
                               .Clients(C::PythonAsync(16), C::Tool(16))
                               .Note(note + "; each run's start included"));
            rows.push_back(RowSpec::Of("python aio update " + std::to_string(many) + " -j 16" + on,
                                       many, 1)
                               .On(server)
                               .Clients(C::PythonAsync(16), C::Tool(16))
                               .Target(1.5)
                               .Note(note)
                               .Derive(PerUpdate(aioFew, few)));
        }
    }
    return rows;
}

int RunRows(const std::vector<RowSpec> &rows, const std::string &only, Report &report)
{
    std::map<std::string, Pair> done;
    int failed = 0;
    for (const RowSpec &row : rows)
    {
        if (!only.empty() && row.name.find(only) == std::string::npos)
            continue;
        std::unique_ptr<Server> server;
        ZqdStore store;
        std::function<void()> before = [] { unlink(LinesFile().c_str()); };
        Pair pair;
        if (row.a.kind != ClientKind::None)
        {
            if (row.server == ServerKind::Zqd)
            {
                store.Prepare(row.n, row.every);
                auto zqd = std::make_unique<ZqdUnderAcceptor>();
                if (!zqd->Start(store.StoreArgs(row.compress)))
                    return 1;
                before = [&store] { store.Reset(); };
                server = std::move(zqd);
            }
            else
            {
                server = std::make_unique<Server>();
                if (!server->Start(StandinArgs(row.n, row.every, row.flow, row.compress)))
                    return 1;
            }
            int rounds = settings.rounds;
            if (row.rounds)
                settings.rounds = row.rounds;
            pair = Rounds(*server, MakeClient(row.a, server->port), MakeClient(row.b, server->port),
                          before);
            settings.rounds = rounds;
            report.Row(row.name, row.Count(), pair, row.note, row.target);
            failed |= pair.failed;
            done[row.name] = pair;
        }
        else
            server = std::make_unique<Server>();
        if (row.derive)
            row.derive(RowContext{row, *server, pair, done, report});
    }
    return failed;
}

} // namespace mapstate
