// Interrupt handling: the cleanup list and the SIGINT handler.
//
// The handler runs the actions at whatever point the program was
// interrupted, on whichever thread the signal reached. What keeps that safe:
// the list is changed under a lock that a thread takes only with the two
// signals whose handlers walk the list blocked, so the handler never
// interrupts its own thread's change and merely waits out another thread's;
// the lock is held for the whole walk, so no other thread removes (and
// frees) what an action is using; and the actions know (InInterrupt) that
// they must confine themselves to async-signal-safe calls. The lock is a
// spin lock on an atomic, the one kind a signal handler may take.

#include "stdhdrs.h"

#include <atomic>
#include <sys/syscall.h>
#include <time.h>

#include "signaler.h"

struct SignalerEntry
{
    SignalerEntry *next; // registered before this one
    SignalFunc callback;
    void *ptr;
};

namespace
{

// The SIGINT disposition the last Catch replaced; restored on an interrupt.
struct sigaction istat;

// The disposition the last Block replaced, until the next Catch.
struct sigaction blocked;
bool isBlocked = false;

// SIGINT was ignored when the process started: it was started to ignore
// interrupts (in the background by a shell without job control, under
// `trap '' INT`), and keeps ignoring them.
bool ignoredAtStart = false;

// The thread holding the list lock (its kernel id), 0 for none, and how
// many times it holds it: an action run under the lock removes its own
// entry, which takes the lock again.
std::atomic<long> lockOwner{0};
int lockDepth = 0;

// The thread running the actions, 0 when none is.
std::atomic<long> interrupter{0};

// Entries removed while the actions run; see DeleteOnIntr.
SignalerEntry *retired = nullptr;

// The caller's kernel thread id: a bare system call, safe in a handler.
long ThisThread()
{
    return syscall(SYS_gettid);
}

// How long a thread waiting for the lock pauses between two tries. The lock
// is held for a few instructions, or for as long as the actions take.
const long LockPauseNs = 100 * 1000;

// Called with SIGINT and SIGTERM blocked, or inside their handler.
void Lock()
{
    long self = ThisThread();
    if (lockOwner.load(std::memory_order_relaxed) == self)
    {
        ++lockDepth;
        return;
    }
    long none = 0;
    while (!lockOwner.compare_exchange_weak(none, self, std::memory_order_acquire))
    {
        none = 0;
        timespec pause = {0, LockPauseNs};
        nanosleep(&pause, nullptr);
    }
    lockDepth = 1;
}

void Unlock()
{
    if (--lockDepth == 0)
        lockOwner.store(0, std::memory_order_release);
}

} // namespace

// Constructed before main, so SIGINT is handled before the program's own
// code runs. Its destructor does nothing, so a late interrupt during exit
// still finds a valid (if by then usually empty) list.
Signaler signaler;

SignalerHold::SignalerHold()
{
    Lock();
}

SignalerHold::~SignalerHold()
{
    Unlock();
}

SignalerGuard::SignalerGuard()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
}

SignalerGuard::~SignalerGuard()
{
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

Signaler::Signaler() : list(nullptr)
{
    struct sigaction start;
    ignoredAtStart = sigaction(SIGINT, nullptr, &start) == 0 && !(start.sa_flags & SA_SIGINFO) &&
                     start.sa_handler == SIG_IGN;
    Catch();
}

bool Signaler::IgnoredAtStart()
{
    return ignoredAtStart;
}

void Signaler::Block()
{
    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    SignalerHold hold;
    struct sigaction before;
    sigaction(SIGINT, &ign, &before);
    // Blocking again keeps what the first Block replaced.
    if (!isBlocked)
        blocked = before;
    isBlocked = true;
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
    // A second interrupt, or a SIGTERM whose handler runs the actions too,
    // waits until the first one's cleanup is done.
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);
    sigaddset(&act.sa_mask, SIGTERM);

    SignalerHold hold;
    // After a Block, an application's own handler that Block replaced goes
    // back in force, as it stays in force when Catch finds it.
    bool unblocking = isBlocked;
    isBlocked = false;
    if (unblocking && IsHandlerFunction(blocked) &&
        ((blocked.sa_flags & SA_SIGINFO) || blocked.sa_handler != onintr))
    {
        sigaction(SIGINT, &blocked, nullptr);
        return;
    }
    struct sigaction old;
    sigaction(SIGINT, &act, &old);

    // Catching again while already catching keeps the disposition that was
    // there before us.
    bool ours = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == onintr;
    if (ours)
        return;
    istat = old;

    // The application's own handler stays in force, and so does an
    // interrupt ignored from the start.
    bool ignored = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
    if (IsHandlerFunction(old) || (ignored && ignoredAtStart))
        sigaction(SIGINT, &old, nullptr);
}

void Signaler::OnIntr(SignalFunc callback, void *ptr)
{
    SignalerEntry *entry = new SignalerEntry;
    entry->callback = callback;
    entry->ptr = ptr;

    SignalerHold hold;
    entry->next = list;
    list = entry;
}

void Signaler::DeleteOnIntr(void *ptr)
{
    SignalerEntry *gone = nullptr;
    {
        SignalerHold hold;
        for (SignalerEntry **link = &list; *link; link = &(*link)->next)
        {
            if ((*link)->ptr == ptr)
            {
                gone = *link;
                *link = gone->next;
                break;
            }
        }
        // Inside an interrupt nothing is freed (the handler may have
        // interrupted the allocator): the entry is parked until the process
        // exits.
        if (gone && InInterrupt())
        {
            gone->next = retired;
            retired = gone;
            return;
        }
    }
    delete gone;
}

void Signaler::Intr()
{
    long self = ThisThread();
    // A signal that interrupts the actions on their own thread leaves them
    // to finish.
    if (interrupter.load() == self)
        return;

    Lock();
    sigaction(SIGINT, &istat, nullptr);
    interrupter.store(self);
    SignalerEntry *next;
    for (SignalerEntry *entry = list; entry; entry = next)
    {
        // Read first: the action may remove its own entry.
        next = entry->next;
        entry->callback(entry->ptr);
    }
    interrupter.store(0);
    Unlock();
}

bool Signaler::InInterrupt()
{
    long running = interrupter.load();
    return running != 0 && running == ThisThread();
}

void onintr(int)
{
    signaler.Intr();
    _exit(255);
}
