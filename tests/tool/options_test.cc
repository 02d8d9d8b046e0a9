// The command line, alone: each option and what it sets, each mistake and
// its message, and the exit status of help, version and a usage error. A
// usage error names the option as it was typed and is followed by the help
// text on standard error, with status 2; help and version go to standard
// output with status 0.

#include "stdhdrs.h"

#include <getopt.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "version.h"

#include "options.h"

namespace
{

struct Parsed
{
    int status;
    Options options;
    std::string out, err;
};

Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "setmapstate");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Parsed p;
    // getopt starts afresh, as in a new process: optind 1 and no state
    // left from the line before.
    char name[] = "x";
    char *none[] = {name, nullptr};
    optind = 0;
    getopt(1, none, "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.status = ParseOptions((int)args.size(), argv.data(), p.options);
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// The command line as typed, for the failure messages.
std::string Typed(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &arg : args)
        line += " " + arg;
    return line;
}

const std::string &HelpText()
{
    static const std::string help = Parse({"--help"}).out;
    return help;
}

// A command line that goes on, and what it changes from the defaults.
struct Accepted
{
    std::vector<std::string> args;
    std::function<void(Options &)> expect;
};

const Accepted AcceptedLines[] = {
    {{}, [](Options &) {}},
    {{"-j", "4"}, [](Options &o) { o.jobs = 4; }},
    {{"-j4"}, [](Options &o) { o.jobs = 4; }},
    {{"--jobs", "1"}, [](Options &o) { o.jobs = 1; }},
    {{"--jobs=64"}, [](Options &o) { o.jobs = 64; }},
    {{"-n"}, [](Options &o) { o.dryRun = true; }},
    {{"--dry-run"}, [](Options &o) { o.dryRun = true; }},
    {{"-v"}, [](Options &o) { o.summary = true; }},
    {{"--summary"}, [](Options &o) { o.summary = true; }},
    {{"-nvj2"},
     [](Options &o) {
         o.dryRun = o.summary = true;
         o.jobs = 2;
     }},
    {{"--progress"}, [](Options &o) { o.progress = 1; }},
    {{"--no-progress"}, [](Options &o) { o.progress = 0; }},
    {{"--no-progress", "--progress"}, [](Options &o) { o.progress = 1; }},
    {{"--json"}, [](Options &o) { o.json = true; }},
    {{"--rate", "0.5"}, [](Options &o) { o.rate = 0.5; }},
    {{"--rate=1000000"}, [](Options &o) { o.rate = 1e6; }},
    {{"--match", "ws*", "--match", "x?"}, [](Options &o) { o.match = {"ws*", "x?"}; }},
    {{"--owner", "alice", "--owner", "bob"}, [](Options &o) { o.owners = {"alice", "bob"}; }},
    {{"--trace", testing::TempDir() + "/options_test_trace"}, [](Options &) {}},
};

TEST(OptionsParse, EveryOptionSetsWhatItSays)
{
    for (const Accepted &a : AcceptedLines)
    {
        Parsed p = Parse(a.args);
        std::string line = Typed(a.args);
        Options want;
        a.expect(want);
        EXPECT_EQ(p.status, -1) << line;
        EXPECT_EQ(p.options.jobs, want.jobs) << line;
        EXPECT_EQ(p.options.dryRun, want.dryRun) << line;
        EXPECT_EQ(p.options.summary, want.summary) << line;
        EXPECT_EQ(p.options.progress, want.progress) << line;
        EXPECT_EQ(p.options.json, want.json) << line;
        EXPECT_EQ(p.options.rate, want.rate) << line;
        EXPECT_EQ(p.options.match, want.match) << line;
        EXPECT_EQ(p.options.owners, want.owners) << line;
        EXPECT_EQ(p.out, "") << line;
        EXPECT_EQ(p.err, "") << line;
    }
}

// A command line that ends the run, with its status and its first line on
// standard error (the help text follows it there when `help`).
struct Refused
{
    std::vector<std::string> args;
    const char *message;
    bool help;
};

const Refused RefusedLines[] = {
    {{"-j", "0"}, "--jobs takes a number from 1 to 64, not '0'", true},
    {{"--jobs", "65"}, "--jobs takes a number from 1 to 64, not '65'", true},
    {{"-j", "two"}, "--jobs takes a number from 1 to 64, not 'two'", true},
    {{"-j", "4x"}, "--jobs takes a number from 1 to 64, not '4x'", true},
    {{"--jobs="}, "--jobs takes a number from 1 to 64, not ''", true},
    {{"-j", "99999999999999999999"},
     "--jobs takes a number from 1 to 64, not '99999999999999999999'", true},
    {{"--rate", "0"},
     "--rate takes a number of commands a second above 0, up to 1000000, not '0'", true},
    {{"--rate", "-1"},
     "--rate takes a number of commands a second above 0, up to 1000000, not '-1'", true},
    {{"--rate", "1e7"},
     "--rate takes a number of commands a second above 0, up to 1000000, not '1e7'", true},
    {{"--rate", "nan"},
     "--rate takes a number of commands a second above 0, up to 1000000, not 'nan'", true},
    {{"--rate", "1/s"},
     "--rate takes a number of commands a second above 0, up to 1000000, not '1/s'", true},
    {{"-j"}, "missing value for option '-j'", true},
    {{"--jobs"}, "missing value for option '--jobs'", true},
    {{"--rate"}, "missing value for option '--rate'", true},
    {{"--match"}, "missing value for option '--match'", true},
    {{"--owner"}, "missing value for option '--owner'", true},
    {{"--trace"}, "missing value for option '--trace'", true},
    {{"-x"}, "unknown option '-x'", true},
    {{"--bogus"}, "unknown option '--bogus'", true},
    {{"--json=yes"}, "unknown option '--json=yes'", true},
    {{"extra"}, "unexpected argument 'extra'", true},
    {{"-n", "extra"}, "unexpected argument 'extra'", true},
    // A mistake anywhere on the line wins over help and version.
    {{"--help", "-x"}, "unknown option '-x'", true},
    {{"-V", "extra"}, "unexpected argument 'extra'", true},
    {{"--trace", "/nonexistent/dir/trace"}, "can't write the traces: ", false},
};

TEST(OptionsParse, MistakesEndTheRunWithStatus2)
{
    for (const Refused &r : RefusedLines)
    {
        Parsed p = Parse(r.args);
        std::string line = Typed(r.args);
        EXPECT_EQ(p.status, UsageStatus) << line;
        EXPECT_EQ(p.out, "") << line;
        std::string first = p.err.substr(0, p.err.find('\n') + 1);
        std::string wanted = std::string("setmapstate: ") + r.message;
        EXPECT_EQ(first.compare(0, wanted.size(), wanted), 0) << line << ": " << first;
        if (r.help)
            EXPECT_EQ(p.err.substr(first.size()), HelpText()) << line;
        else
            EXPECT_EQ(p.err.size(), first.size()) << line;
    }
    EXPECT_EQ(UsageStatus, 2);
}

TEST(OptionsParse, HelpAndVersionGoToStandardOutput)
{
    const std::string version = std::string("setmapstate ") + KestranaVersion() + "\n";
    const struct
    {
        std::vector<std::string> args;
        std::string out;
    } lines[] = {
        {{"-h"}, HelpText()},
        {{"--help", "-n"}, HelpText()},
        {{"-V"}, version},
        {{"--version"}, version},
        {{"-h", "-V"}, HelpText()},
    };
    ASSERT_EQ(HelpText().compare(0, 19, "usage: setmapstate "), 0);
    EXPECT_NE(HelpText().find("runs 'fstat //depot/foo' in the name of that workspace"),
              std::string::npos);
    EXPECT_NE(HelpText().find("\nexit status:\n"), std::string::npos);
    for (const auto &l : lines)
    {
        Parsed p = Parse(l.args);
        EXPECT_EQ(p.status, 0) << l.args[0];
        EXPECT_EQ(p.out, l.out) << l.args[0];
        EXPECT_EQ(p.err, "") << l.args[0];
    }
}

} // namespace
