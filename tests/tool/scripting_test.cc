// End to end: setmapstate in scripts and pipelines, against the scripted
// listing peer. --json against the human lines, lines that leave as they
// are made (`| head -1`), --rate, --match and --owner; and the reports that
// must name the right workspace: a name holding a NUL, and every command
// cut short when the server's connections all end at once.
//
// Test labels: threads

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "jsonreader.h"
#include "listingpeer.h"
#include "zqdharness.h"

namespace
{

std::string Line(const std::string &client, const std::string &owner, const std::string &host = "")
{
    std::string line = "Executing zq -c " + client + " -u " + owner + " ";
    if (!host.empty())
        line += "-H " + host + " ";
    return line + "fstat //depot/foo\n";
}

std::string Name(const char *stem, int i)
{
    char name[32];
    snprintf(name, sizeof name, "%s%02d", stem, i);
    return name;
}

// The tool against `peer`, which it is started for (the listing and
// `jobs` inner connections, none in a dry run).
ProgramResult Tool(ListingPeer &peer, const TempDir &dir, std::vector<std::string> args)
{
    int jobs = 1;
    bool dryRun = false;
    for (size_t i = 0; i < args.size(); i++)
    {
        if (args[i] == "--jobs" && i + 1 < args.size())
            jobs = std::stoi(args[i + 1]);
        dryRun |= args[i] == "-n";
    }
    args.insert(args.begin(), SETMAPSTATE_PATH);
    peer.Start(dryRun ? 1 : 1 + jobs);
    ProgramResult r = RunProgram(args,
                                 {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                  "ZQHOST=toolhost", "ZQPORT=" + peer.Address()},
                                 dir.Path());
    peer.Join();
    return r;
}

// Every line of `out` as JSON; a line that does not read fails the test.
std::vector<JsonValue> JsonLines(const std::string &out)
{
    std::vector<JsonValue> objects;
    size_t start = 0;
    while (start < out.size())
    {
        size_t end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no newline";
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start), why;
        objects.emplace_back();
        EXPECT_TRUE(ParseJson(line, objects.back(), why)) << why << ": " << line;
        EXPECT_EQ(objects.back().kind, JsonValue::Object) << line;
        EXPECT_EQ(objects.back().keys.empty() ? "" : objects.back().keys[0], "type") << line;
        start = end + 1;
    }
    return objects;
}

std::string Dots(const JsonValue &level)
{
    return level.number == 1 ? "... " : level.number == 2 ? "... ... " : "";
}

// What the human mode writes for the objects of a JSON run, but for the
// summary: the lines each object stands for.
ProgramResult AsHuman(const std::vector<JsonValue> &objects)
{
    ProgramResult human;
    for (const JsonValue &o : objects)
    {
        const std::string &type = o["type"].string;
        if (type == "workspace")
        {
            EXPECT_EQ(o["command"].string, "fstat //depot/foo");
            human.out += Line(o["workspace"].string, o["owner"].string, o["host"].string);
            for (const JsonValue &info : o["info"].array)
                human.out += info.Has("level") ? Dots(info["level"]) + info["text"].string + "\n"
                                               : info["text"].string;
            for (const JsonValue &failure : o["failures"].array)
                human.err += "Workspace " + o["workspace"].string + ": " + failure.string + "\n";
        }
        else if (type == "skipped" || type == "error")
            human.err += o["message"].string + "\n";
        else if (type == "info")
            human.out += Dots(o["level"]) + o["text"].string + "\n";
        else
            EXPECT_EQ(type, "summary");
    }
    return human;
}

// The summary, which must be the last object, and the only one.
const JsonValue &Summary(const std::vector<JsonValue> &objects)
{
    static const JsonValue none;
    if (objects.empty() || objects.back()["type"].string != "summary")
    {
        ADD_FAILURE() << "no summary last";
        return none;
    }
    for (size_t i = 0; i + 1 < objects.size(); i++)
        EXPECT_NE(objects[i]["type"].string, "summary");
    return objects.back();
}

// Information, failures, records skipped and an inner connection lost:
// each JSON object stands for the human lines of the same run, one for
// one and in their order, with one job and with four, and the exit status
// is the human one. Standard error stays empty.
TEST(SetMapStateJson, ObjectsMatchTheHumanLinesOneForOne)
{
    ListingPeer peer;
    for (int i = 1; i <= 15; i++)
    {
        std::string name = Name("ws", i);
        WireVars fields = {{"client", name}, {"MapState", "0"}};
        if (i != 6 && i != 14)
            fields.push_back({"Owner", "o" + std::to_string(i % 3)});
        if (i % 5 == 2)
            fields.push_back({"Host", "h" + std::to_string(i)});
        peer.Record(fields);
        if (i % 3 == 1)
            peer.Answer(name, ListingPeer::Info, "Compressed note for " + name + ".");
        if (i == 9)
            peer.Hold();
    }
    peer.Answer("ws05", ListingPeer::Fail, "Password invalid.");
    peer.Answer("ws09", ListingPeer::Drop);
    peer.Answer("ws13", ListingPeer::Fail, "Password invalid.");

    TempDir dir;
    ProgramResult human = Tool(peer, dir, {});
    ASSERT_NE(human.err.find("Workspace ws05: Password invalid.\n"), std::string::npos);
    ASSERT_NE(human.err.find("in the command of workspace ws09"), std::string::npos);
    for (const char *jobs : {"1", "4"})
    {
        SCOPED_TRACE(jobs);
        ProgramResult r = Tool(peer, dir, {"--json", "--jobs", jobs});
        std::vector<JsonValue> objects = JsonLines(r.out);
        ProgramResult shown = AsHuman(objects);
        EXPECT_EQ(shown.out, human.out);
        EXPECT_EQ(shown.err, human.err);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, human.status);
        EXPECT_EQ(r.status, 1);

        // The workspaces' own members, the failed one and the lost one.
        ASSERT_GE(objects.size(), 2u);
        EXPECT_EQ(objects[0]["workspace"].string, "ws01");
        EXPECT_EQ(objects[0]["host"].kind, JsonValue::Null);
        EXPECT_EQ(objects[0]["outcome"].string, "done");
        ASSERT_EQ(objects[0]["info"].array.size(), 1u);
        EXPECT_EQ(objects[0]["info"].array[0]["level"].number, 1);
        EXPECT_EQ(objects[1]["host"].string, "h2");
        for (size_t i = 0; i + 1 < objects.size(); i++)
        {
            const JsonValue &o = objects[i];
            if (o["workspace"].string == "ws05" && o["type"].string == "workspace")
            {
                EXPECT_EQ(o["outcome"].string, "failed");
                ASSERT_EQ(o["failures"].array.size(), 1u);
                EXPECT_EQ(o["failures"].array[0].string, "Password invalid.");
            }
            if (o["workspace"].string == "ws09")
            {
                EXPECT_EQ(o["outcome"].string, "failed");
                EXPECT_EQ(objects[i + 1]["type"].string, "error");
                EXPECT_EQ(objects[i + 1]["error"].string, "connection lost");
            }
        }

        const JsonValue &summary = Summary(objects);
        EXPECT_EQ(summary["listed"].number, 15);
        EXPECT_EQ(summary["updated"].number, 6);
        EXPECT_EQ(summary["failed"].number, 2);
        EXPECT_EQ(summary["skipped"].number, 7);
        EXPECT_EQ(summary["skipped_by"]["no_owner"].number, 2);
        EXPECT_EQ(summary["skipped_by"]["connection_lost"].number, 5);
        EXPECT_EQ(summary["skipped_by"]["already_set"].number, 0);
        EXPECT_EQ(summary["dry_run"].kind, JsonValue::Bool);
        EXPECT_FALSE(summary["dry_run"].boolean);
        EXPECT_EQ(summary["seconds"].kind, JsonValue::Number);
        EXPECT_EQ(summary["rate_limit"].kind, JsonValue::Null);
    }
}

// A dry run lists what would be done, with the human lines of -n, and
// sends nothing; texts that are not plain ASCII come through whole.
TEST(SetMapStateJson, DryRunListsWhatWouldBeDone)
{
    ListingPeer peer;
    const std::string odd = "w\xc3\xa9s\x1b\"\\\xff"; // UTF-8, a control, quotes, a stray byte
    peer.Record({{"client", "ws1"}, {"Owner", "jo"}, {"Host", "hostA"}, {"MapState", "0"}});
    peer.Record({{"client", odd}, {"Owner", "o\xc2\x9b"}, {"MapState", ""}});
    peer.Record({{"client", "ws3"}, {"Owner", "jo"}, {"MapState", "1"}});
    TempDir dir;
    ProgramResult human = Tool(peer, dir, {"-n"});
    ProgramResult r = Tool(peer, dir, {"-n", "--json"});
    EXPECT_TRUE(peer.Commands().empty());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);

    std::vector<JsonValue> objects = JsonLines(r.out);
    EXPECT_EQ(AsHuman(objects).out, human.out);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]["outcome"].string, "dry run");
    EXPECT_EQ(objects[0]["host"].string, "hostA");
    EXPECT_EQ(objects[1]["workspace"].string, odd);
    EXPECT_EQ(objects[1]["owner"].string, "o\xc2\x9b");
    const JsonValue &summary = Summary(objects);
    EXPECT_TRUE(summary["dry_run"].boolean);
    EXPECT_EQ(summary["updated"].number, 2);
    EXPECT_EQ(summary["skipped_by"]["already_set"].number, 1);
}

// What the human mode reports on standard error is an object on standard
// output, before the summary: here the connection that cannot be made.
TEST(SetMapStateJson, ErrorsAreObjectsOnStandardOutput)
{
    ClosedPort closed;
    TempDir dir;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                    "ZQPORT=127.0.0.1:" + std::to_string(closed.Port())};
    ProgramResult human = RunProgram({SETMAPSTATE_PATH}, env, dir.Path());
    ProgramResult r = RunProgram({SETMAPSTATE_PATH, "--json", "-j", "2"}, env, dir.Path());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, human.status);
    EXPECT_EQ(r.status, 1);
    std::vector<JsonValue> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["type"].string, "error");
    EXPECT_EQ(objects[0]["error"].string, "failure");
    EXPECT_EQ(objects[0]["message"].string + "\n", human.err);
    EXPECT_EQ(Summary(objects)["listed"].number, 0);
}

// A reader that stops after one line (`| head -1`) stops the tool within a
// few updates, counted at the server. Every answer waits, and once the
// reader has gone the one whose line comes next is let go, so that no more
// commands can be sent meanwhile than the connections hold (a JSON line is
// written once its command has ended, so there the first answer goes at
// once, and the second is let go). A tool that buffered its lines would
// run some hundred commands before the reader saw its first line.
TEST(SetMapStateOutput, ClosedReaderStopsTheRunWithinAFewUpdates)
{
    struct Case
    {
        bool json;
        const char *jobs;
        size_t most;
    } cases[] = {{false, "1", 1}, {false, "4", 4}, {true, "1", 2}, {true, "4", 5}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.json ? "json " : "") + c.jobs);
        ListingPeer peer;
        for (int i = 0; i < 300; i++)
        {
            std::string name = Name("ws", i);
            peer.Record({{"client", name}, {"Owner", "o"}, {"MapState", "0"}});
            if (!c.json || i)
                peer.Answer(name, ListingPeer::Gate);
        }
        TempDir dir;
        std::vector<std::string> args = {SETMAPSTATE_PATH, "--jobs", c.jobs};
        if (c.json)
            args.push_back("--json");
        peer.Start(1 + std::stoi(c.jobs));
        ProgramResult r = RunProgramReadingOneLine(
            args,
            {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
             "ZQPORT=" + peer.Address()},
            dir.Path(), [&] { peer.Open(c.json ? "ws01" : "ws00"); });
        // The answers still held go to a tool that has gone.
        peer.OpenAll();
        peer.Join();
        EXPECT_EQ(r.status, 141);
        EXPECT_EQ(r.err, "");
        std::string first = r.out.substr(0, r.out.find('\n') + 1);
        if (c.json)
            EXPECT_EQ(JsonLines(first).at(0)["workspace"].string, "ws00");
        else
            EXPECT_EQ(first, Line("ws00", "o"));
        EXPECT_GE(peer.Commands().size(), 1u);
        EXPECT_LE(peer.Commands().size(), c.most);
    }
}

// --rate: K commands at R a second cannot be done in less than (K-1)/R
// seconds, whatever the jobs, and they do not go in bursts: no two arrive
// much closer than 1/R apart. The summary reports the rate reached, which
// is never above the limit.
TEST(SetMapStateRate, CommandsAreSpreadEvenlyUnderTheLimit)
{
    const int K = 6;
    const double R = 8;
    ListingPeer peer;
    for (int i = 0; i < K; i++)
        peer.Record({{"client", Name("ws", i)}, {"Owner", "o"}, {"MapState", "0"}});
    TempDir dir;
    for (const char *jobs : {"1", "4"})
    {
        SCOPED_TRACE(jobs);
        auto start = std::chrono::steady_clock::now();
        ProgramResult r = Tool(peer, dir, {"--json", "--rate", "8", "--jobs", jobs});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 0);
        EXPECT_GE(seconds, (K - 1) / R);
        ASSERT_EQ(peer.Arrivals().size(), (size_t)K);
        for (int i = 1; i < K; i++)
            EXPECT_GE(std::chrono::duration<double>(peer.Arrivals()[i] - peer.Arrivals()[i - 1])
                          .count(),
                      0.5 / R)
                << i;
        std::vector<JsonValue> objects = JsonLines(r.out);
        const JsonValue &summary = Summary(objects);
        EXPECT_EQ(summary["updated"].number, K);
        EXPECT_EQ(summary["rate_limit"].number, R);
        EXPECT_GT(summary["rate_reached"].number, 0);
        EXPECT_LE(summary["rate_reached"].number, R);
    }

    ProgramResult r = Tool(peer, dir, {"-v", "--rate", "8"});
    EXPECT_TRUE(std::regex_search(r.err, std::regex(", [0-9]+\\.[0-9] commands/s \\(limit 8\\)\n$")))
        << r.err;
    for (const char *bad : {"0", "-1", "x", "", "1e9", "nan", "inf"})
    {
        ProgramResult u = RunProgram({SETMAPSTATE_PATH, "--rate", bad}, {}, dir.Path());
        EXPECT_EQ(u.status, 2) << bad;
        EXPECT_NE(u.err.find("--rate takes a number"), std::string::npos) << bad;
    }
}

// --match and --owner: only the workspaces selected get a command; the
// others that needed one count as skipped, each with its reason.
TEST(SetMapStateSelection, MatchAndOwnerSelectTheWorkspaces)
{
    ListingPeer peer;
    peer.Record({{"client", "ws-a1"}, {"Owner", "o1"}, {"MapState", "0"}});
    peer.Record({{"client", "ws-a2"}, {"Owner", "o2"}, {"MapState", "0"}});
    peer.Record({{"client", "ws-b1"}, {"Owner", "o1"}, {"MapState", "0"}});
    peer.Record({{"client", "ws-b2"}, {"Owner", "o2"}, {"MapState", "0"}});
    peer.Record({{"client", "ws-a3"}, {"Owner", "o1"}, {"MapState", "1"}});
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> updated;
        int notMatched, otherOwner;
    } cases[] = {
        {{}, {"ws-a1", "ws-a2", "ws-b1", "ws-b2"}, 0, 0},
        {{"--match", "ws-a*"}, {"ws-a1", "ws-a2"}, 2, 0},
        {{"--match", "ws-a*", "--match", "*1"}, {"ws-a1", "ws-a2", "ws-b1"}, 1, 0},
        {{"--match", "ws-[!a]?"}, {"ws-b1", "ws-b2"}, 2, 0},
        {{"--owner", "o2"}, {"ws-a2", "ws-b2"}, 0, 2},
        {{"--match", "ws-b?", "--owner", "o1", "--owner", "o3"}, {"ws-b1"}, 2, 1},
        {{"--match", "ws-a"}, {}, 4, 0},
    };
    TempDir dir;
    for (const Case &c : cases)
    {
        std::string name;
        for (const std::string &a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--json", "--jobs", "2"});
        ProgramResult r = Tool(peer, dir, args);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> sent;
        for (const std::string &command : peer.Commands())
            sent.push_back(command.substr(0, command.find(' ')));
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, c.updated);
        std::vector<JsonValue> objects = JsonLines(r.out);
        const JsonValue &summary = Summary(objects);
        EXPECT_EQ(summary["listed"].number, 5) << r.out;
        EXPECT_EQ(summary["updated"].number, c.updated.size());
        EXPECT_EQ(summary["skipped_by"]["already_set"].number, 1);
        EXPECT_EQ(summary["skipped_by"]["not_matched"].number, c.notMatched);
        EXPECT_EQ(summary["skipped_by"]["other_owner"].number, c.otherOwner);
    }

    ProgramResult r = Tool(peer, dir, {"-v", "--match", "ws-b?", "--owner", "o1"});
    EXPECT_EQ(r.out, Line("ws-b1", "o1"));
    EXPECT_TRUE(std::regex_match(r.err, std::regex("setmapstate: 5 listed, 1 updated, 4 skipped "
                                                   "\\(1 already set, 2 not matched, 1 other "
                                                   "owner\\), 0 failed, [0-9.]+ s\n")))
        << r.err;
}

// A name that holds a NUL would show up to the NUL while the kit sends it
// whole: such a record is refused, with its name shown whole.
TEST(SetMapStateNames, NameWithANulIsRefused)
{
    const std::string hidden("ws3\0hidden", 10), owner("o\0x", 3);
    ListingPeer peer;
    peer.Record({{"client", "ws1"}, {"Owner", "o"}, {"MapState", "0"}});
    peer.Record({{"client", hidden}, {"Owner", "o"}, {"MapState", "0"}});
    peer.Record({{"client", "ws4"}, {"Owner", owner}, {"MapState", "0"}});
    peer.Record({{"client", "ws5"}, {"Owner", "o"}, {"Host", std::string("h\0", 2)},
                 {"MapState", "0"}});
    TempDir dir;
    ProgramResult r = Tool(peer, dir, {"-v"});
    EXPECT_EQ(peer.Commands(), std::vector<std::string>{"ws1 o toolhost"});
    EXPECT_EQ(r.out, Line("ws1", "o"));
    const std::string why = ": a name in the record holds a NUL byte\n";
    EXPECT_EQ(r.err.substr(0, r.err.rfind("setmapstate: 4 listed")),
              "setmapstate: skipping workspace ws3\\x00hidden" + why +
                  "setmapstate: skipping workspace ws4" + why +
                  "setmapstate: skipping workspace ws5" + why);
    EXPECT_NE(r.err.find("(3 a NUL in a name)"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 0);

    r = Tool(peer, dir, {"--json"});
    std::vector<JsonValue> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 5u);
    EXPECT_EQ(objects[1]["type"].string, "skipped");
    EXPECT_EQ(objects[1]["workspace"].string, hidden);
    EXPECT_EQ(objects[1]["reason"].string, "nul_in_name");
}

// Every connection ends at once with four commands in flight on eight
// jobs, as when the server is killed, two of them by a reset (the server
// left bytes unread): each of the four gets its failure line, in its
// workspace's name, as one job would give it, and standard error agrees
// with the summary.
TEST(SetMapStateJobs, EveryCommandCutShortHasItsFailureLine)
{
    ListingPeer peer;
    for (int i = 1; i <= 4; i++)
    {
        peer.Record({{"client", Name("ws", i)}, {"Owner", "o"}, {"MapState", "0"}});
        peer.Answer(Name("ws", i), ListingPeer::Vanish, i % 2 ? "" : "reset");
    }
    TempDir dir;
    ProgramResult r = Tool(peer, dir, {"--jobs", "8", "-v"});
    std::string lines;
    for (int i = 1; i <= 4; i++)
        lines += Line(Name("ws", i), "o");
    EXPECT_EQ(r.out, lines);
    // The reason of a reset is the system's, in the workspace's name; the
    // end of the stream names the server.
    std::string failures = "setmapstate: lost the connection to " + peer.Address() +
                           " in the command of workspace ws01: Partner exited unexpectedly.\n"
                           "Workspace ws02: (?:.+\n)+"
                           "setmapstate: lost the connection to " +
                           peer.Address() +
                           " in the command of workspace ws03: Partner exited unexpectedly.\n"
                           "Workspace ws04: (?:.+\n)+";
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(failures + "setmapstate: 4 listed, 0 updated, 0 skipped, 4 failed, "
                                     "[0-9.]+ s\n")))
        << r.err;
    EXPECT_EQ(r.status, 1);

    ProgramResult json = Tool(peer, dir, {"--jobs", "8", "--json"});
    std::vector<JsonValue> objects = JsonLines(json.out);
    EXPECT_TRUE(std::regex_match(AsHuman(objects).err, std::regex(failures)))
        << AsHuman(objects).err;
    EXPECT_EQ(Summary(objects)["failed"].number, 4);
}

} // namespace
