// The interrupt and SIGTERM; see interrupt.h.

#include "stdhdrs.h"

#include <signal.h>
#include <ucontext.h>

#include "signaler.h"

#include "interrupt.h"

// The cleanups are only walked while the interrupt is not held off: a
// SIGTERM that comes while it is (the cleanup list is being changed) is
// held off with it, by the mask the interrupted code gets back, and comes
// again as soon as the interrupt is let through.
static void Terminate(int sig, siginfo_t *, void *context)
{
    ucontext_t *interrupted = static_cast<ucontext_t *>(context);
    if (sigismember(&interrupted->uc_sigmask, SIGINT) == 1)
    {
        sigaddset(&interrupted->uc_sigmask, sig);
        raise(sig);
        return;
    }
    signaler.Intr();
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void CatchTermination()
{
    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_sigaction = Terminate;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);
    sigaction(SIGTERM, &act, &old);
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
        sigaction(SIGTERM, &old, nullptr);
}
