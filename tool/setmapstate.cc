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
// The whole run is on one thread. With one job, the inner connection is
// opened before the listing starts and used from inside the listing's
// record callback, so inner commands run one after another in the order of
// the records while the listing waits. A record without a host runs with
// the host of the last record that had one.
//
// With --jobs N the inner commands run on N inner connections at once, all
// driven with the listing from one poll loop (innerpool.h,
// client/clientpoll.h), because a command in flight costs a round trip
// that other workspaces need not wait for. (Pipelining on one connection
// would not help: every workspace changes the user, and the kit does not
// pipeline across a change of identity.) The records are still handed out
// in order, and what each produces (its progress line, what its command
// printed and reported) is written as one block in the order of the
// records, so both outputs read as they do with one job. Once a connection
// is lost no command is sent any more; those already sent are reported as
// they went, the one difference from one job that the manual page states.
//
// The options (options.h) add a dry run that opens no inner connection,
// a closing summary and a status line on a terminal, all on standard
// error, so that standard output is the same with or without them; JSON Lines in place of every human line (jsonlines.h); a limit on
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

// The run, in order (main below):
//
// 1. The command line is read (options.h); help, version and a command
//    line the tool does not take end the run there. SIGPIPE is ignored,
//    SIGTERM is caught (interrupt.h) and ZQDEBUG sets the kit's debug
//    levels (options.h), all before the first connection is made.
//
// 2. The parts are made: the Console (console.h), through which every
//    line goes, in order; the RateLimit (ratelimit.h) when --rate asks for
//    one; the InnerPool (innerpool.h) of --jobs inner connections, except
//    in a dry run; and the listing's callback object ClientUser1
//    (listing.h). The listing's connection is opened first, then every
//    inner one; a failure to open either ends the run with status 1.
//
// 3. The listing runs: with one job, Run on the listing's connection;
//    with more, the pool's one poll loop drives it beside the inner
//    connections (client/clientpoll.h). Each record reaches ClientUser1,
//    which skips it with a reason, or describes it and submits it to the
//    pool (in a dry run it only prints the line). The pool reserves the
//    record's block in the console, sends the command (innercommand.h) in
//    the workspace's names, collects what it prints in that connection's
//    ClientUser2 and fills the block once the answer has come. After a
//    lost connection the pool sends nothing more (innerpool.h).
//
// 4. The listing's connection is closed, a loss of it reported; the pool
//    runs what is still in flight and closes its connections. The console
//    writes what it still holds and the summary, standard output is
//    flushed, and the exit status says whether anything failed.

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "clientapi.h"

#include "console.h"
#include "innerpool.h"
#include "interrupt.h"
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
