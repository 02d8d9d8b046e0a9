// A connection's commands stepped from the application's poll loop; see
// clientpoll.h.

#include "stdhdrs.h"

#include <poll.h>

#include "clientpoll.h"
#include "clientapi.h"
#include "client.h"
#include "msgrpc.h"

ClientPoll::ClientPoll(ClientApi &a) : api(a) {}

void ClientPoll::Start(const char *func, ClientUser *ui)
{
    api.client->SendTag(func, ui);
    busy = 1;
    // No answer comes to a command that could not be sent.
    if (api.client->Dropped())
    {
        api.client->AbandonTags(*api.client->IoError());
        busy = 0;
    }
}

int ClientPoll::Descriptor()
{
    return api.client->GetDescriptor();
}

short ClientPoll::Events() const
{
    return busy ? POLLIN : 0;
}

int ClientPoll::WaitMillis()
{
    return busy ? api.client->WaitMillis() : -1;
}

int ClientPoll::Ready()
{
    return busy && api.client->Ready();
}

int ClientPoll::Advance()
{
    if (!busy)
        return 1;
    if (!api.client->AdvanceTag())
        return 0;
    busy = 0;
    return 1;
}

void ClientPoll::Drop()
{
    StrPtr *peer = api.client->GetPeerAddress(0);
    if (!peer)
        return;
    Error why;
    why.Set(MsgRpc::Abandoned) << api.client->GetPort();
    api.client->AbandonTags(why);
    busy = 0;
}
