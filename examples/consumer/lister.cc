// Lists the names of the server's client workspaces, one per line: the
// smallest program built on the kit, as a project of its own would write it.
// Every failure is reported on standard error (the connection that could not
// be opened, a command the server refused, a connection lost on the way) and
// makes the exit status 1.

#include <cstdio>

#include <kestrana/clientapi.h>
#include <kestrana/clientuser.h>

class Lister : public ClientUser
{
public:
    void OutputStat(StrDict *record) override
    {
        if (StrPtr *name = record->GetVar("client"))
            printf("%s\n", name->Text());
    }

    // Every error of a command comes here: counting the failures tells,
    // after Run, whether the command failed.
    void HandleError(Error *e) override
    {
        if (e->GetSeverity() >= E_FAILED)  // a warning is no failure
            ++failures;
        ClientUser::HandleError(e);        // prints it on standard error
    }

    int failures = 0;
};

int main()
{
    Lister ui;
    ClientApi client;
    Error e;

    client.SetProtocol("tag", "");  // tagged output: one record per callback
    client.Init(&e);                 // settings from ZQPORT, ZQUSER, ZQCONFIG...
    if (e.Test())
    {
        ui.HandleError(&e);          // prints the error on standard error
        return 1;
    }

    client.Run("clients", &ui);      // the server's errors reach ui.HandleError

    // Whether that command failed: an error from the server, or the
    // connection lost on the way.
    if (ui.failures || client.Dropped())
        fprintf(stderr, "lister: the list of workspaces is incomplete\n");

    int failed = client.Final(&e);   // 1 if anything failed
    if (e.Test())
        ui.HandleError(&e);
    return failed;
}
