#include "netwait.h"

// The hook in force on each thread.
static thread_local const NetWaitHook *current = nullptr;

NetWaitHook::NetWaitHook(NetWaitStop s, void *c, int slice)
    : stop(s), ctx(c), sliceMs(slice > 0 ? slice : 1), previous(current)
{
    current = this;
}

NetWaitHook::~NetWaitHook()
{
    current = previous;
}

const NetWaitHook *NetWaitHook::Current()
{
    return current;
}
