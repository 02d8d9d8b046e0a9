// Interrupt handling: the cleanup list and the SIGINT handler.
//
// The handler runs the actions at whatever point the main line was
// interrupted. Two things keep that safe: every change to the list happens
// with SIGINT blocked, so the handler always walks a whole list; and the
// actions know (InInterrupt) that they must confine themselves to
// async-signal-safe calls.

#include "stdhdrs.h"

#include "signaler.h"

struct SignalerEntry
{
    SignalerEntry *next; // registered before this one
    SignalFunc callback;
    void *ptr;
};

// The SIGINT disposition the last Catch replaced; restored on an interrupt.
static struct sigaction istat;

static volatile sig_atomic_t inInterrupt = 0;

// Entries removed while the actions run; see DeleteOnIntr.
static SignalerEntry *retired = nullptr;

// Constructed before main, so SIGINT is handled before the program's own
// code runs. Its destructor does nothing, so a late interrupt during exit
// still finds a valid (if by then usually empty) list.
Signaler signaler;

SignalerGuard::SignalerGuard()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &saved);
}

SignalerGuard::~SignalerGuard()
{
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

Signaler::Signaler() : list(nullptr)
{
    Catch();
}

void Signaler::Block()
{
    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, nullptr);
}

static bool IsHandlerFunction(const struct sigaction &sa)
{
    if (sa.sa_flags & SA_SIGINFO)
        return sa.sa_sigaction != nullptr;
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

void Signaler::Catch()
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = onintr;
    act.sa_flags = SA_RESTART;
    // A second interrupt waits until the first one's cleanup is done.
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);

    struct sigaction old;
    sigaction(SIGINT, &act, &old);

    // Catching again while already catching keeps the disposition that was
    // there before us.
    bool ours = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == onintr;
    if (ours)
        return;
    istat = old;

    // The application's own handler stays in force.
    if (IsHandlerFunction(old))
        sigaction(SIGINT, &old, nullptr);
}

void Signaler::OnIntr(SignalFunc callback, void *ptr)
{
    SignalerEntry *entry = new SignalerEntry;
    entry->callback = callback;
    entry->ptr = ptr;

    SignalerGuard guard;
    entry->next = list;
    list = entry;
}

void Signaler::DeleteOnIntr(void *ptr)
{
    SignalerEntry *gone = nullptr;
    {
        SignalerGuard guard;
        for (SignalerEntry **link = &list; *link; link = &(*link)->next)
        {
            if ((*link)->ptr == ptr)
            {
                gone = *link;
                *link = gone->next;
                break;
            }
        }
    }
    if (!gone)
        return;
    // Inside an interrupt nothing is freed (the handler may have interrupted
    // the allocator): the entry is parked until the process exits.
    if (inInterrupt)
    {
        gone->next = retired;
        retired = gone;
        return;
    }
    delete gone;
}

void Signaler::Intr()
{
    sigaction(SIGINT, &istat, nullptr);

    inInterrupt = 1;
    SignalerEntry *next;
    for (SignalerEntry *entry = list; entry; entry = next)
    {
        // Read first: the action may remove its own entry.
        next = entry->next;
        entry->callback(entry->ptr);
    }
    inInterrupt = 0;
}

bool Signaler::InInterrupt()
{
    return inInterrupt != 0;
}

void onintr(int)
{
    signaler.Intr();
    exit(-1);
}
