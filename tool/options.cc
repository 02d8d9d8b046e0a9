// The command line and ZQDEBUG; see options.h.

#include "stdhdrs.h"

#include <getopt.h>

#include <string>

#include "strbuf.h"
#include "debug.h"
#include "error.h"
#include "enviro.h"
#include "hostenv.h"
#include "version.h"
#include "clientsettings.h"

#include "console.h"
#include "innercommand.h"
#include "options.h"

// Turns the command line into an Options value or an exit status, and passes ZQDEBUG on to the
// kit's debug levels. One getopt_long loop stores each option as it is met, while help and version
// wait until the whole line has been accepted. Mistakes return UsageStatus through the same int
// that carries the status of the help and version texts, and -1 tells main to go on. main reads
// the options first, so a trace file is already chosen when the debug levels are set.
const char ProgramName[] = "setmapstate";

static const char UsageText[] =
    "usage: setmapstate [-j N|--jobs N] [-n|--dry-run] [-v|--summary] [--json]\n"
    "                   [--rate N] [--match GLOB]... [--owner NAME]...\n"
    "                   [--progress|--no-progress] [--trace FILE]\n"
    "                   [-h|--help] [-V|--version]\n"
    "\n"
    "Sets the map state of every client workspace that lacks one. The tool\n"
    "lists the server's workspaces and, for each whose MapState reads as 0,\n";

// The text goes on with "runs 'fstat //depot/foo'", built from
// innercommand.h, and this.
static const char UsageCommand[] = " in the name of that workspace, its owner and its\n";

static const char UsageOptions[] =
    "host, printing one line per such workspace on standard output.\n"
    "\n"
    "options:\n"
    "  -j, --jobs N     run the commands on N connections at once (1 to 64;\n"
    "                   default 1, one after another in the order listed)\n"
    "  -n, --dry-run    list the workspaces and print their lines, but run no\n"
    "                   command and open no second connection\n"
    "  -v, --summary    at the end, print one line on standard error: workspaces\n"
    "                   listed, updated, skipped (and why), failed, time taken\n"
    "      --json       write JSON Lines on standard output instead: one object\n"
    "                   per workspace acted on, each report as an object, and a\n"
    "                   summary object last (fields: see the manual page)\n"
    "      --rate N     send at most N commands a second, over all connections,\n"
    "                   evenly spread (N may have a fraction, as 0.5)\n"
    "      --match GLOB act only on workspaces whose name matches GLOB (a shell\n"
    "                   pattern; repeat for more); the others count as skipped\n"
    "      --owner NAME act only on workspaces that NAME owns (repeat for more);\n"
    "                   the others count as skipped\n"
    "      --progress   keep a status line on standard error (listed, updated,\n"
    "                   skipped, failed, workspaces listed per second); the\n"
    "                   default when standard error is a terminal\n"
    "      --no-progress  never show the status line\n"
    "      --trace FILE append the kit's trace lines (ZQDEBUG) to FILE instead\n"
    "                   of writing them to standard output\n"
    "  -h, --help       print this text and exit\n"
    "  -V, --version    print the version and exit\n"
    "\n"
    "settings (from the file named by ZQCONFIG, else the environment):\n";

// The settings' lines come from the kit's table of them, so that a setting
// the kit gains is listed here without anyone remembering to.
static const char ExitText[] =
    "exit status:\n"
    "  0    every workspace that needed it was updated (with -n: was listed)\n"
    "  1    a connection, the listing or a command failed\n"
    "  2    the command line was not understood\n"
    "  141  the reader of standard output went away (as killed by SIGPIPE)\n"
    "  143  ended by SIGTERM\n"
    "  255  interrupted\n";

// What the tool makes of a setting, beyond what the kit's table says of it.
static const char *ToolNote(const char *variable)
{
    static const struct
    {
        const char *variable, *note;
    } notes[] = {
        {"ZQUSER", "; the one that lists the workspaces"},
        {"ZQPASSWD", "; of every user the tool acts as"},
        {"ZQHOST", "; of workspaces whose record names none, until one does"},
        {"ZQCLIENT", "; of the listing"},
    };
    for (const auto &n : notes)
        if (!strcmp(n.variable, variable))
            return n.note;
    return "";
}

// Help lines: the name in a column of its own, then the text, wrapped under
// itself.
static void AppendSetting(std::string &out, const ClientSetting &s)
{
    static const size_t Indent = 14, Width = 78;
    std::string text = std::string(s.about) + ToolNote(s.variable) + " (default: " + s.fallback + ")";
    std::string line = "  " + std::string(s.variable);
    line.resize(Indent, ' ');
    size_t start = 0;
    while (start < text.size())
    {
        size_t room = Width - line.size();
        size_t end = text.size();
        if (end - start > room)
        {
            end = text.rfind(' ', start + room);
            if (end == std::string::npos || end <= start)
                end = start + room;
        }
        line.append(text, start, end - start);
        out += line + "\n";
        line.assign(Indent, ' ');
        start = end;
        while (start < text.size() && text[start] == ' ')
            ++start;
    }
}

static const std::string &Help()
{
    static const std::string text = [] {
        std::string out = std::string(UsageText) + "runs '" + InnerCommandText() + "'" +
                          UsageCommand + UsageOptions;
        const ClientSetting *rows = ClientSettings();
        for (int id = 0; id < CS_COUNT; ++id)
            if (*rows[id].variable)
                AppendSetting(out, rows[id]);
        for (const ClientSetting *s = ProcessSettings(); s->name; ++s)
            AppendSetting(out, *s);
        return out + "\n" + ExitText;
    }();
    return text;
}

static int Usage(const char *problem, const char *what)
{
    fprintf(stderr, "%s: %s '%s'\n", ProgramName, problem, what);
    fputs(Help().c_str(), stderr);
    return UsageStatus;
}

// Help and version text; output that could not be written is a failure.
static int Print(const char *text)
{
    fputs(text, stdout);
    return FlushOutput() ? 0 : 1;
}

int ParseOptions(int argc, char **argv, Options &options)
{
    enum
    {
        OptProgress = 256,
        OptNoProgress,
        OptTrace,
        OptJson,
        OptRate,
        OptMatch,
        OptOwner
    };
    static const struct option longOptions[] = {
        {"jobs", required_argument, nullptr, 'j'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"summary", no_argument, nullptr, 'v'},
        {"progress", no_argument, nullptr, OptProgress},
        {"no-progress", no_argument, nullptr, OptNoProgress},
        {"trace", required_argument, nullptr, OptTrace},
        {"json", no_argument, nullptr, OptJson},
        {"rate", required_argument, nullptr, OptRate},
        {"match", required_argument, nullptr, OptMatch},
        {"owner", required_argument, nullptr, OptOwner},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };

    // getopt's own messages are replaced by the tool's, which name the
    // option as it was typed.
    opterr = 0;
    bool help = false, version = false;
    for (;;)
    {
        int previous = optind;
        int opt = getopt_long(argc, argv, "+:j:nvhV", longOptions, nullptr);
        if (opt == -1)
            break;
        char shortName[3] = {'-', (char)optopt, 0};
        const char *typed = strncmp(argv[previous], "--", 2) ? shortName : argv[previous];
        switch (opt)
        {
        case 'j':
        {
            char *end;
            errno = 0;
            long n = strtol(optarg, &end, 10);
            if (!*optarg || *end || errno || n < 1 || n > MaxJobs)
                return Usage("--jobs takes a number from 1 to 64, not", optarg);
            options.jobs = (int)n;
            break;
        }
        case 'n':
            options.dryRun = true;
            break;
        case 'v':
            options.summary = true;
            break;
        case OptProgress:
            options.progress = 1;
            break;
        case OptNoProgress:
            options.progress = 0;
            break;
        case OptTrace:
        {
            // Opened at once: a file that cannot be written is a mistake of
            // the command line, told before anything is done.
            Error e;
            Debug::SetTraceFile(optarg, &e);
            if (e.Test())
            {
                StrBuf why;
                e.Fmt(why, EF_PLAIN);
                fprintf(stderr, "%s: can't write the traces: %s\n", ProgramName, why.Text());
                return UsageStatus;
            }
            break;
        }
        case OptJson:
            options.json = true;
            break;
        case OptRate:
        {
            char *end;
            errno = 0;
            double n = strtod(optarg, &end);
            if (!*optarg || *end || errno || !(n > 0) || n > MaxRate)
                return Usage("--rate takes a number of commands a second above 0, up to 1000000,"
                             " not",
                             optarg);
            options.rate = n;
            break;
        }
        case OptMatch:
            options.match.push_back(optarg);
            break;
        case OptOwner:
            options.owners.push_back(optarg);
            break;
        case 'h':
            help = true;
            break;
        case 'V':
            version = true;
            break;
        case ':':
            return Usage("missing value for option", typed);
        default:
            return Usage("unknown option", typed);
        }
    }
    if (optind < argc)
        return Usage("unexpected argument", argv[optind]);
    if (help)
        return Print(Help().c_str());
    if (version)
        return Print((std::string(ProgramName) + " " + KestranaVersion() + "\n").c_str());
    return -1;
}

static void WarnIgnored(void *, const char *setting, const char *why)
{
    fprintf(stderr, "%s: warning: ignoring ZQDEBUG setting '%s': %s\n", ProgramName, setting, why);
}

void SetDebugLevels()
{
    // The configuration file is looked for from the working directory, so Config has to come
    // before Get for a ZQDEBUG set in that file to be found.
    Enviro enviro;
    StrBuf cwd;
    HostEnv().GetCwd(cwd);
    enviro.Config(cwd);
    zqdebug.SetLevels(enviro.Get("ZQDEBUG"), WarnIgnored, nullptr);
}
