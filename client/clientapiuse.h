// ClientApi::Use: how every entry point of a ClientApi reaches its
// connection, for the facade (clientapi.cc) and its poll-loop steps
// (clientpoll.cc), so that both are watched by the owner check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "clientapi.h"
#include "client.h"

// Every entry point reaches the connection through a Use, which lives until
// the end of the call; the const getters only read, and any thread may call
// them while nothing sets or resolves a setting, so they go straight to it. In a debug build a call from a thread that does not
// own the ClientApi ends the process at once: it would race with the
// owner's use of the connection, and the fault that caused would show far
// from here, if at all.
class ClientApi::Use
{
public:
    explicit Use(ClientApi *a) : api(a)
    {
#ifndef NDEBUG
        std::thread::id self = std::this_thread::get_id();
        std::thread::id current;
        if (!api->owner.compare_exchange_strong(current, self) && current != self)
        {
            fprintf(stderr,
                    "ClientApi %p called on a thread that does not own it: the thread that "
                    "used it last must hand it over first (ClientApi::HandOver)\n",
                    static_cast<void *>(api));
            abort();
        }
        ++api->depth;
#endif
    }

    ~Use()
    {
#ifndef NDEBUG
        if (--api->depth == 0 && api->inTurns)
            api->owner.store(std::thread::id());
#endif
    }

    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    Client *operator->() const { return api->client; }

private:
    ClientApi *api;
};

inline ClientApi::Use ClientApi::Owned()
{
    return Use(this);
}
