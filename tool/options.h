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

// The name the tool's own messages begin with.
extern const char ProgramName[];

// Exit status of a command line the tool does not accept, told apart from a
// run that failed.
static const int UsageStatus = 2;

// Each job holds an inner connection and a thread here and a process on the
// server; past a few dozen they only add load on the server, and a typing
// mistake (-j 1000) must not open a thousand connections.
static const int MaxJobs = 64;

struct Options
{
    int jobs = 1;
    bool dryRun = false;
    bool summary = false;
    int progress = -1; // 1 on, 0 off, -1 when standard error is a terminal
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
