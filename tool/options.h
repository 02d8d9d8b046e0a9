// What a run of setmapstate is told: its command line and the debug levels
// of ZQDEBUG.
//
// ParseOptions reads the command line into an Options and decides whether
// the run goes on; the help, version and usage texts are printed there. An
// option is one row of its table, one letter of its short form (if it has
// one) and one case of its switch. SetDebugLevels applies ZQDEBUG to the
// kit's debug levels before the first connection is made.

#ifndef SETMAPSTATE_OPTIONS_H
#define SETMAPSTATE_OPTIONS_H

#include <string>
#include <vector>

// The name the tool's own messages begin with.
extern const char ProgramName[];

// Exit status of a command line the tool does not accept, told apart from a
// run that failed.
static const int UsageStatus = 2;

// Each job holds an inner connection here and a process on the
// server; past a few dozen they only add load on the server, and a typing
// mistake (-j 1000) must not open a thousand connections.
static const int MaxJobs = 64;

// --rate takes commands a second; past this the limit would only cost a
// clock reading per command, and a typing mistake (--rate 1e12) is caught.
static const double MaxRate = 1e6;

struct Options
{
    int jobs = 1;
    bool dryRun = false;
    bool summary = false;
    int progress = -1; // 1 on, 0 off, -1 when standard error is a terminal and not json
    bool json = false;
    double rate = 0; // commands a second at most; 0: no limit
    // The selection: a workspace is acted on only when its name matches
    // one of `match` (fnmatch) and its owner is one of `owners`; an empty
    // list selects every workspace.
    std::vector<std::string> match;
    std::vector<std::string> owners;
};

// Reads the command line into `options`. Returns -1 to go on, else the exit
// status: after the help or version text, or after a usage message.
int ParseOptions(int argc, char **argv, Options &options);

// ZQDEBUG holds one or more debug settings ("rpc=3", "3"), separated by
// commas or blanks; it is looked up like every other setting, so the
// configuration file can hold it too. A setting the kit would misread is
// left out and shown as a warning on standard error, once however often it
// is repeated.
void SetDebugLevels();

#endif
