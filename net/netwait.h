// NetWaitHook: a host program's say in the waits of the transports on one
// thread. A program that must notice its own events while the kit waits on
// a peer (an interpreter that looks at its signals, a caller that wants a
// command stopped) installs a hook for the length of a call into the kit.
// Every wait of a TCP, TLS or command-pipe transport on that thread (the
// connect, each receive, each blocked send, the wait for the peer's close)
// then polls in slices of at most `sliceMs`, and calls `stop(ctx)` before it
// waits and after each slice. When stop returns true the wait ends as a
// failure with errno EINTR: the transport drops the connection and records
// the failure as any failed read or write, so the command in progress ends
// at once. The transport's own timeout still bounds the whole wait.
//
// Ownership and lifetime: the hook is the caller's, usually a local; the
// constructor installs it for the calling thread and the destructor puts
// back the one it replaced, so hooks nest. Without a hook, waits are as
// they have always been. `stop` runs on the waiting thread, and must not
// start a wait of its own.
#pragma once

#include "export.h"

typedef bool (*NetWaitStop)(void *ctx);

class KESTRANA_API NetWaitHook
{
public:
    NetWaitHook(NetWaitStop stop, void *ctx, int sliceMs);
    ~NetWaitHook();
    NetWaitHook(const NetWaitHook &) = delete;
    NetWaitHook &operator=(const NetWaitHook &) = delete;

    // The hook of the calling thread, null for none.
    static const NetWaitHook *Current();

    bool Stop() const { return stop(ctx); }
    int SliceMs() const { return sliceMs; }

private:
    NetWaitStop stop;
    void *ctx;
    int sliceMs;
    const NetWaitHook *previous;
};
