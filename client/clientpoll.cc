// A connection's commands stepped from the application's poll loop; see
// clientpoll.h. Every step goes through the facade's owner check.

#include "stdhdrs.h"

#include <poll.h>

#include "clientpoll.h"
#include "clientapi.h"
#include "clientapiuse.h"
#include "msgrpc.h"

ClientPoll::ClientPoll(ClientApi &a) : api(a) {}

void ClientPoll::Start(const char *func, ClientUser *ui)
{
    auto client = api.Owned();
    client->SendTag(func, ui);
    busy = 1;
    // No answer comes to a command that could not be sent.
    if (client->Dropped())
    {
        client->AbandonTags(*client->IoError());
        busy = 0;
    }
}

int ClientPoll::Descriptor()
{
    return api.Owned()->GetDescriptor();
}

short ClientPoll::Events() const
{
    return busy ? POLLIN : 0;
}

int ClientPoll::WaitMillis()
{
    return busy ? api.Owned()->WaitMillis() : -1;
}

int ClientPoll::Ready()
{
    return busy && api.Owned()->Ready();
}

int ClientPoll::Advance()
{
    if (!busy)
        return 1;
    if (!api.Owned()->AdvanceTag())
        return 0;
    busy = 0;
    return 1;
}

void ClientPoll::Drop()
{
    auto client = api.Owned();
    if (!client->GetPeerAddress(0))
        return;
    Error why;
    why.Set(MsgRpc::Abandoned) << client->GetPort();
    client->AbandonTags(why);
    busy = 0;
}
