// The listing's record callback; see listing.h.

#include "stdhdrs.h"

#include <fnmatch.h>

#include <algorithm>
#include <memory>

#include "listing.h"
#include "zqtags.h"


void ClientUser1::OutputError(char *errBuf)
{
    console.Emit(std::string(), errBuf);
}

void ClientUser1::OutputInfo(char level, char *data)
{
    console.EmitInfo(level, data);
}

static bool HoldsNul(const StrPtr *name)
{
    return name && memchr(name->Text(), 0, (size_t)name->Length());
}

// Whether the selection of the command line takes the workspace; when not,
// the reason it is skipped.
static bool Selected(const Options &options, const StrPtr &client, const StrPtr &owner,
                     SkipReason &why)
{
    auto matches = [&](const std::string &glob) { return !fnmatch(glob.c_str(), client.Text(), 0); };
    if (!options.match.empty() &&
        std::none_of(options.match.begin(), options.match.end(), matches))
    {
        why = SkipNotMatched;
        return false;
    }
    auto owns = [&](const std::string &name) { return owner == StrRef(name.c_str()); };
    if (!options.owners.empty() && std::none_of(options.owners.begin(), options.owners.end(), owns))
    {
        why = SkipOtherOwner;
        return false;
    }
    return true;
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
        console.Skip(client, "the record has no client name", SkipNoClient);
        return;
    }
    if (!owner || !owner->Length())
    {
        console.Skip(client, "the record has no owner", SkipNoOwner);
        return;
    }

    // The kit sends a name whole, NUL and all, while a line can show it
    // only up to the NUL: the workspace updated would not be the one shown.
    // No client names such a workspace either.
    if (HoldsNul(client) || HoldsNul(owner) || HoldsNul(host))
    {
        console.Skip(client, "a name in the record holds a NUL byte", SkipNulInName);
        return;
    }

    // Only the workspaces that would be acted on are matched, so that the
    // skips for the selection count exactly what it left out.
    SkipReason why;
    if (!Selected(options, *client, *owner, why))
    {
        console.CountSkipped(why);
        return;
    }

    // The host persists from record to record, as the settings of one
    // inner connection do, whichever connection runs the command.
    int hasHost = host && host->Length();
    if (hasHost)
        lastHost.Set(host);

    auto job = std::make_unique<Job>();
    console.Describe(job->line, *client, *owner, host);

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
