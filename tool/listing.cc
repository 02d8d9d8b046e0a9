// The listing's record callback; see listing.h.

#include "stdhdrs.h"

#include <memory>

#include "listing.h"
#include "zqtags.h"


void ClientUser1::OutputError(char *errBuf)
{
    console.Emit(std::string(), errBuf);
}

void ClientUser1::OutputInfo(char level, char *data)
{
    console.Emit(InfoLine(level, data), std::string());
}

void ClientUser1::Skip(const StrPtr *client, const char *why, SkipReason reason)
{
    StrBuf line;
    line << "setmapstate: skipping ";
    if (client && client->Length())
        line << "workspace " << client;
    else
        line << "a workspace record";
    line << ": " << why << "\n";
    OutputError(line.Text());
    console.CountSkipped(reason);
}

// A map state reads as 0 when its leading number is 0 or it has none (an
// empty or non-numeric value). Only the digits decide, so a number too
// large for any integer type still counts as set.
static bool ReadsAsZero(const StrPtr &value)
{
    const char *p = value.Text();
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    for (; isdigit((unsigned char)*p); p++)
        if (*p != '0')
            return false;
    return true;
}

void ClientUser1::OutputStat(StrDict *varList)
{
    console.CountListed();

    // A record without a map state is not one this tool is meant to touch.
    StrPtr *mapstate = varList->GetVar(ZQTag::v_MapState);
    if (!mapstate)
    {
        console.CountSkipped(SkipNoMapState);
        return;
    }
    if (!ReadsAsZero(*mapstate))
    {
        console.CountSkipped(SkipAlreadySet);
        return;
    }

    // An empty name would make the kit fall back to a default workspace or
    // user, so the command would run in the wrong name.
    StrPtr *client = varList->GetVar(ZQTag::v_client);
    StrPtr *owner = varList->GetVar(ZQTag::v_Owner);
    StrPtr *host = varList->GetVar(ZQTag::v_Host);
    if (!client || !client->Length())
    {
        Skip(client, "the record has no client name", SkipNoClient);
        return;
    }
    if (!owner || !owner->Length())
    {
        Skip(client, "the record has no owner", SkipNoOwner);
        return;
    }

    // The host persists from record to record, as the settings of one
    // inner connection do, whichever connection runs the command.
    int hasHost = host && host->Length();
    if (hasHost)
        lastHost.Set(host);

    auto job = std::make_unique<Job>();
    job->line << "Executing zq -c " << client->Text() << " -u " << owner->Text() << " ";
    if (hasHost)
        job->line << "-H " << host->Text() << " ";
    job->line << "fstat //depot/foo\n";

    if (!pool)
    {
        // A block of its own, so that its line is shown as every line is.
        std::string none;
        console.Fill(console.Reserve(job->line, true), none, none, none, Console::Updated);
        return;
    }

    job->client.Set(client);
    job->owner.Set(owner);
    job->host.Set(lastHost);
    if (!pool->Submit(std::move(job)))
        console.CountSkipped(SkipConnectionLost);
}
