// setmapstate: sets the map state of every client workspace that lacks one.
//
// The tool asks the server for every workspace (`clients`, tagged) on one
// connection and, for each record whose MapState reads as 0, runs
// `fstat //depot/foo` on a second connection in the name of that workspace,
// its owner and, where the record names one, its host. Running a command in
// a workspace's name is what makes the server record the workspace's map
// state; the command's own answer does not matter. One progress line per
// such workspace goes to standard output, worded like the equivalent
// invocation of the command-line client.
//
// The inner connection is opened before the listing starts and is used from
// inside the outer connection's record callback, so inner commands run one
// after another in the order of the records while the outer connection
// waits. A record without a host runs with the host of the last record that
// had one.
//
// With --jobs N the inner commands run on N inner connections at once,
// driven with the listing from one poll loop (innerpool.h), because a
// command in flight costs a round trip that other workspaces need not wait
// for. (Pipelining on one
// connection would not help: every workspace changes the user, and the kit
// does not pipeline across a change of identity.) The records are still
// handed out in order, and what each produces (its progress line, what its
// command printed and reported) is written as one block in the order of the
// records, so both outputs read as they do with one job. Once a connection
// is lost no command is sent any more; those already sent are reported as
// they went, the one difference from one job that the manual page states.
//
// The options (options.cc) add a dry run that opens no inner
// connection, a closing summary and a status line on a terminal, all on
// standard error, so that standard output is the same with or without
// them; JSON Lines in place of every human line (jsonlines.h); a limit on
// the commands sent a second (ratelimit.h); and a selection of the
// workspaces by name and owner.
//
// Exit status: 0 when every connection opened, the listing completed and no
// command reported a failure (severity E_FAILED or worse); otherwise 1, with
// the failure on standard error; 2 for a command line it does not accept;
// 255 when interrupted; killed by SIGTERM (143 to a shell) after clearing
// the status line, and by SIGPIPE (141) when the reader of standard output
// went away.
// Warnings of the inner commands (the file does not exist, which is
// expected) are discarded; plain information they carry is shown on
// standard output.
//
// Settings come only from the kit's lookup (ZQPORT, ZQUSER, ZQPASSWD, ...,
// from ZQCONFIG's file or the environment). ZQDEBUG raises the kit's debug
// levels, e.g. ZQDEBUG=rpc=3 or ZQDEBUG=rpc=3,net=1.

// The run is told in main below; its parts are options.h (the command line
// and ZQDEBUG), console.h (all output, in order, and the status line),
// listing.h (the record callback) and innerpool.h (the inner connections).

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "clientapi.h"

#include "console.h"
#include "innerpool.h"
#include "zqtags.h"
#include "listing.h"
#include "options.h"
#include "ratelimit.h"

int main(int argc, char **argv)
{
    Options options;
    int status = ParseOptions(argc, argv, options);
    if (status >= 0)
        return status;

    // A server started through "rsh:" that goes away must show up as a
    // failed write, not end the tool with a signal; a closed standard
    // output is seen by the console.
    signal(SIGPIPE, SIG_IGN);
    CatchTermination();
    SetDebugLevels();

    Console console(options);
    std::unique_ptr<RateLimit> limit;
    if (options.rate > 0)
        limit = std::make_unique<RateLimit>(options.rate);
    std::unique_ptr<InnerPool> pool;
    if (!options.dryRun)
        pool = std::make_unique<InnerPool>(console, options.jobs, limit.get());
    ClientUser1 ui(console, pool.get(), options);
    ClientApi client;
    Error e;

    int failed = 0;
    // Records come tagged: one variable per field.
    client.SetProtocol(ZQTag::v_tag, "");
    client.Init(&e);
    if (e.Test())
    {
        ui.HandleError(&e);
        failed = 1;
    }
    else if (pool && !pool->Init())
    {
        client.Final(&e);
        failed = 1;
    }
    else
    {
        if (pool)
            pool->Run(client, ZQTag::u_clients, &ui);
        else
            client.Run(ZQTag::u_clients, &ui);
        bool lost = client.Dropped();
        failed = client.Final(&e);
        if (e.Test() && lost)
            console.EmitLoss(LossReport(client.GetPort(), StrRef("the listing"), e));
        else if (e.Test())
            ui.HandleError(&e);
        if (pool)
            failed |= pool->Final();
    }
    console.Finish(limit ? limit->Reached() : 0);

    // Progress lines that could not be written are a failure too.
    if (!FlushOutput())
        failed = 1;
    return failed ? 1 : 0;
}
