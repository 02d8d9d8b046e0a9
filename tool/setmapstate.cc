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
// waits. Its settings persist between records: a record without a host runs
// with the host of the last record that had one.
//
// Exit status: 0 when both connections opened, the listing completed and no
// command reported a failure (severity E_FAILED or worse); otherwise 1, with
// the failure on standard error. Warnings of the inner commands (the file
// does not exist, which is expected) are discarded; plain information they
// carry is shown on standard output.
//
// Settings come only from the kit's lookup (ZQPORT, ZQUSER, ZQPASSWD, ...,
// from ZQCONFIG's file or the environment). ZQDEBUG raises the kit's debug
// levels, e.g. ZQDEBUG=rpc=3 or ZQDEBUG=rpc=3,net=1.

#include "stdhdrs.h"

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "debug.h"
#include "enviro.h"
#include "hostenv.h"
#include "clientapi.h"
#include "clientuser.h"

// The commands, the protocol variable that asks for tagged output, and the
// fields read from each record (note the lower-case "client").
static const char ListCommand[] = "clients";
static const char FstatCommand[] = "fstat";
static const char TagVariable[] = "tag";
static const char MapStateField[] = "MapState";
static const char ClientField[] = "client";
static const char OwnerField[] = "Owner";
static const char HostField[] = "Host";

// The silent callback object of every inner command. Tagged records and
// warnings are discarded; a failure is reported on standard error with the
// workspace it belongs to, since the command ran in that workspace's name.
class ClientUser2 : public ClientUser
{
public:
    void HandleError(Error *err) override;
    void OutputError(char *errBuf) override;
    void OutputStat(StrDict *) override {}

    // The workspace of the command about to run, for failure reports.
    void SetWorkspace(const StrPtr *name) { workspace.Set(name); }

private:
    void Report(const char *text);

    StrBuf workspace;
};

// The callback object of the listing: runs the inner command for every
// record that needs it.
class ClientUser1 : public ClientUser
{
public:
    void OutputStat(StrDict *varList) override;

    // Opens the inner connection. Returns 0, after reporting the failure on
    // standard error, when it could not be opened.
    int Init();

    // Ends the inner connection. Returns 1 when it failed or any inner
    // command reported a failure; a lost connection is reported here.
    int Final();

private:
    void Skip(const StrPtr *client, const char *why);

    ClientUser2 ui2;
    ClientApi client2;
    Error e2;
};

void ClientUser2::HandleError(Error *err)
{
    if (!err->IsError())
        return;
    StrBuf text;
    err->Fmt(text, EF_NEWLINE);
    Report(text.Text());
}

// Error text without a severity arrives only from servers that predate
// messages; such a text is a failure unless the server marked it a warning.
void ClientUser2::OutputError(char *errBuf)
{
    if (varList && varList->GetVar("warning"))
        return;
    Report(errBuf);
}

void ClientUser2::Report(const char *text)
{
    StrBuf line;
    line << "Workspace " << workspace << ": " << text;
    if (!line.Length() || line.Text()[line.Length() - 1] != '\n')
        line << "\n";
    ClientUser::OutputError(line.Text());
}

int ClientUser1::Init()
{
    client2.Init(&e2);
    if (!e2.Test())
        return 1;
    HandleError(&e2);
    return 0;
}

int ClientUser1::Final()
{
    int failed = client2.Final(&e2);
    if (e2.Test())
        HandleError(&e2);
    return failed;
}

void ClientUser1::Skip(const StrPtr *client, const char *why)
{
    StrBuf line;
    line << "setmapstate: skipping ";
    if (client && client->Length())
        line << "workspace " << client;
    else
        line << "a workspace record";
    line << ": " << why << "\n";
    OutputError(line.Text());
}

void ClientUser1::OutputStat(StrDict *varList)
{
    // A record without a map state is not one this tool is meant to touch.
    StrPtr *mapstate = varList->GetVar(MapStateField);
    if (!mapstate || mapstate->Atoi() != 0)
        return;

    // An empty name would make the kit fall back to a default workspace or
    // user, so the command would run in the wrong name.
    StrPtr *client = varList->GetVar(ClientField);
    StrPtr *owner = varList->GetVar(OwnerField);
    StrPtr *host = varList->GetVar(HostField);
    if (!client || !client->Length())
    {
        Skip(client, "the record has no client name");
        return;
    }
    if (!owner || !owner->Length())
    {
        Skip(client, "the record has no owner");
        return;
    }

    // Once the inner connection is lost, no work can reach the server.
    if (client2.Dropped())
        return;

    int hasHost = host && host->Length();
    client2.SetClient(client);
    client2.SetUser(owner);
    if (hasHost)
        client2.SetHost(host);

    char file[12] = "//depot/foo";
    char *filep = file;

    printf("Executing zq -c %s -u %s ", client->Text(), owner->Text());
    if (hasHost)
        printf("-H %s ", host->Text());
    printf("fstat %s\n", file);

    ui2.SetWorkspace(client);
    client2.SetArgv(1, &filep);
    client2.Run(FstatCommand, &ui2);
}

// ZQDEBUG holds one or more debug settings ("rpc=3", "3"), separated by
// commas or blanks; it is looked up like every other setting, so the
// configuration file can hold it too.
static void SetDebugLevels()
{
    Enviro enviro;
    StrBuf cwd;
    HostEnv().GetCwd(cwd);
    enviro.Config(cwd);
    const char *levels = enviro.Get("ZQDEBUG");
    if (!levels)
        return;

    StrBuf setting;
    for (const char *p = levels;; p++)
    {
        if (*p && *p != ',' && *p != ' ' && *p != '\t')
        {
            setting.Extend(*p);
            continue;
        }
        if (setting.Length())
        {
            setting.Terminate();
            zqdebug.SetLevel(setting.Text());
            setting.Clear();
        }
        if (!*p)
            break;
    }
}

int main(int, char **)
{
    // A server started through "rsh:" that goes away must show up as a
    // failed write, not end the tool with a signal.
    signal(SIGPIPE, SIG_IGN);
    SetDebugLevels();

    ClientUser1 ui;
    ClientApi client;
    Error e;

    client.SetProtocol(TagVariable, "");
    client.Init(&e);
    if (e.Test())
    {
        ui.HandleError(&e);
        return 1;
    }
    if (!ui.Init())
    {
        client.Final(&e);
        return 1;
    }

    client.Run(ListCommand, &ui);

    int failed = client.Final(&e);
    if (e.Test())
        ui.HandleError(&e);
    failed |= ui.Final();

    // Progress lines that could not be written are a failure too.
    if (fflush(stdout) != 0 || ferror(stdout))
    {
        fprintf(stderr, "setmapstate: can't write standard output: %s\n", strerror(errno));
        failed = 1;
    }
    return failed ? 1 : 0;
}
