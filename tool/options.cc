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

#include "console.h"
#include "options.h"

const char ProgramName[] = "setmapstate";

static const char UsageText[] =
    "usage: setmapstate [-j N|--jobs N] [-n|--dry-run] [-v|--summary] [--json]\n"
    "                   [--rate N] [--match GLOB]... [--owner NAME]...\n"
    "                   [--progress|--no-progress] [--trace FILE]\n"
    "                   [-h|--help] [-V|--version]\n"
    "\n"
    "Sets the map state of every client workspace that lacks one. The tool\n"
    "lists the server's workspaces and, for each whose MapState reads as 0,\n"
    "runs 'fstat //depot/foo' in the name of that workspace, its owner and its\n"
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
    "settings (from the file named by ZQCONFIG, else the environment):\n"
    "  ZQPORT      the server: host:port, tls:host:port, or rsh:command\n"
    "              (default localhost:1666)\n"
    "  ZQUSER      the user that lists the workspaces (default: the login name)\n"
    "  ZQPASSWD    the password of every user the tool acts as (default: none)\n"
    "  ZQHOST      the host of workspaces whose record names none, until one\n"
    "              does (default: this machine's name)\n"
    "  ZQCLIENT    the workspace of the listing (default: the host name up to\n"
    "              its first dot)\n"
    "  ZQCHARSET   the character set of the server's texts (default: none)\n"
    "  ZQLANGUAGE  the language of the server's messages (default: none)\n"
    "  ZQTIMEOUT   seconds to wait for the server (default 0: no limit)\n"
    "  ZQTLSCA     the PEM file of the authorities a tls: server's certificate\n"
    "              must chain to (default: the system's store)\n"
    "  ZQDEBUG     debug levels, such as rpc=3,net=1 (default: none)\n"
    "  ZQCONFIG    the name of the configuration file, looked for from the\n"
    "              working directory upwards (default: none)\n"
    "\n"
    "exit status:\n"
    "  0    every workspace that needed it was updated (with -n: was listed)\n"
    "  1    a connection, the listing or a command failed\n"
    "  2    the command line was not understood\n"
    "  141  the reader of standard output went away (as killed by SIGPIPE)\n"
    "  143  ended by SIGTERM\n"
    "  255  interrupted\n";

static int Usage(const char *problem, const char *what)
{
    fprintf(stderr, "%s: %s '%s'\n", ProgramName, problem, what);
    fputs(UsageText, stderr);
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
        return Print(UsageText);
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
    Enviro enviro;
    StrBuf cwd;
    HostEnv().GetCwd(cwd);
    enviro.Config(cwd);
    zqdebug.SetLevels(enviro.Get("ZQDEBUG"), WarnIgnored, nullptr);
}
