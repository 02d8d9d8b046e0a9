// The map-state benchmark's rows, as data: each names its sizes, its server,
// its two clients (the one measured and its floor) and the ratio it
// promises, and may add figures derived from what it and earlier rows
// measured. One runner runs them all through one printer (mapstate_report.h).
//
// A row runs R rounds of its two clients, interleaved and alternating which
// goes first, against one server started for the row alone; zqd's store is
// reset before every client run, since zqd records the map states it sets.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mapstate_report.h"
#include "mapstate_run.h"

namespace mapstate
{

enum class ServerKind
{
    Standin, // mapstate_standin: zqd's answers, precomputed
    Zqd,     // zqd itself, under the bench's acceptor (its CPU accounted)
};

enum class ClientKind
{
    None, // no measurement: the row only derives figures
    Tool,
    Raw,
    Python,
    Baseline,    // the build of the tool that --baseline-tool names
    PythonAsync, // the asyncio tool, with --jobs
};

struct ClientSpec
{
    ClientKind kind = ClientKind::None;
    int jobs = 1;                   // the tool's --jobs
    std::vector<std::string> extra; // the raw client's or the tool's own arguments
    bool toFile = false;            // the tool's standard output into a file

    static ClientSpec Tool(int jobs = 1) { return {ClientKind::Tool, jobs, {}, false}; }
    static ClientSpec Raw(std::vector<std::string> extra = {})
    {
        return {ClientKind::Raw, 1, std::move(extra), false};
    }
    static ClientSpec Python() { return {ClientKind::Python, 1, {}, false}; }
    // The tool (or the baseline build) with arguments of its own.
    static ClientSpec ToolWith(ClientKind kind, std::vector<std::string> extra, bool toFile)
    {
        return {kind, 1, std::move(extra), toFile};
    }
    static ClientSpec PythonAsync(int jobs) { return {ClientKind::PythonAsync, jobs, {}, false}; }
};

struct RowSpec;

// What a row's figures are made from.
struct RowContext
{
    const RowSpec &row;
    Server &server;
    const Pair &pair;
    const std::map<std::string, Pair> &done; // the rows run so far, by name
    Report &report;
};

struct RowSpec
{
    std::string name;
    long n = 0;     // workspaces listed
    long every = 0; // every so many needs its map state; 0: none
    ServerKind server = ServerKind::Standin;
    bool flow = true, compress = false;
    ClientSpec a, b;
    double target = 0; // the largest a/b ratio of wall medians promised; 0: none
    int rounds = 0;    // rounds of each client; 0: the run's (--rounds)
    std::string note;
    // Figures derived from this row and those before it; null for none.
    std::function<void(const RowContext &)> derive;

    // What the per-workspace figures are per: updates, or records; for a
    // listing of nothing, the run.
    long Count() const { return every ? n / every : n ? n : 1; }

    // The table reads as a list of these: RowSpec::Of("update 2000", 2000,
    // 1).Clients(...).Note(...).
    static RowSpec Of(std::string name, long n, long every)
    {
        RowSpec r;
        r.name = std::move(name);
        r.n = n;
        r.every = every;
        r.a = ClientSpec::Tool();
        r.b = ClientSpec::Raw();
        return r;
    }
    RowSpec &On(ServerKind kind, bool withFlow = true, bool compressed = false)
    {
        server = kind;
        flow = withFlow;
        compress = compressed;
        return *this;
    }
    RowSpec &Clients(ClientSpec measured, ClientSpec floor)
    {
        a = std::move(measured);
        b = std::move(floor);
        return *this;
    }
    RowSpec &Target(double ratio)
    {
        target = ratio;
        return *this;
    }
    RowSpec &Rounds(int count)
    {
        rounds = count;
        return *this;
    }
    RowSpec &Note(std::string text)
    {
        note = std::move(text);
        return *this;
    }
    RowSpec &Derive(std::function<void(const RowContext &)> figures)
    {
        derive = std::move(figures);
        return *this;
    }
};

// The rows for the settings (quick or full sizes; zqd and Python rows only
// when those run).
std::vector<RowSpec> Rows();

// Runs the rows whose name holds `only` (all when empty); non-zero when a
// run failed or a server did not start.
int RunRows(const std::vector<RowSpec> &rows, const std::string &only, Report &report);

} // namespace mapstate
