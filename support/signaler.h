// Signaler: the process's handling of the terminal interrupt (SIGINT).
//
// Objects that hold something which must be undone if the process is
// interrupted (a temporary file, the terminal with echo off, a child
// process) register a cleanup action for as long as they hold it. On an
// interrupt the handler `onintr` runs the actions, newest first, and ends
// the process with exit status 255 through _exit: no static destructor,
// atexit function or stdio flush runs inside the signal handler, so what is
// still buffered in a stdio stream is lost. One process-wide instance,
// `signaler`, is set up before main and never destroyed.
//
// The actions run inside the signal handler, at whatever point the program
// was interrupted, so an action must restrict itself to async-signal-safe
// calls while `Signaler::InInterrupt()` is true (every action of the kit
// does). A program may run the actions from its own handler of SIGTERM as
// well (Intr, then _exit); no other signal's handler may.
//
// Threads: OnIntr, DeleteOnIntr, Block and Catch may be called from any
// thread. The list is changed under a lock taken with SIGINT and SIGTERM
// blocked in the calling thread, so a handler never finds it half changed;
// a handler that runs on another thread meanwhile waits for the change to
// end. While the actions run, every other thread that changes the list waits
// until they are done (for good, as the process then ends), so an object
// whose destructor removes its action stays alive while that action runs.
#pragma once

#include <signal.h>

#include "export.h"

typedef void (*SignalFunc)(void *ptr);

struct SignalerEntry;

class KESTRANA_API Signaler
{
public:
    // Catch(), with an empty list.
    Signaler();
    Signaler(const Signaler &) = delete;
    Signaler &operator=(const Signaler &) = delete;

    // Ignore SIGINT (around running a child program) until the next Catch.
    void Block();

    // Install `onintr` for SIGINT, unless the disposition it replaces is a
    // handler of the application's own, which then stays in force, or is
    // SIGINT ignored while it was ignored when the process started: a
    // process started to ignore interrupts keeps ignoring them, and the
    // actions then run on no interrupt. After Block, an application's own
    // handler that Block replaced is put back instead (an interpreter's,
    // say, around a child program that a callback started).
    void Catch();

    // Whether SIGINT was ignored when the process started (when `signaler`
    // was constructed): what a child program should start with too.
    static bool IgnoredAtStart();

    // Register `callback(ptr)`; `ptr` is also the key for DeleteOnIntr.
    void OnIntr(SignalFunc callback, void *ptr);

    // Remove the newest action registered with `ptr`; no match, no change.
    void DeleteOnIntr(void *ptr);

    // Restore the SIGINT disposition that Catch replaced and run every
    // action, newest first. An action may remove its own entry. Called
    // again on the thread that is running the actions (a second signal), it
    // returns at once; on another thread it waits until they are done.
    void Intr();

    // True on the thread that runs the actions, while Intr runs them, i.e.
    // inside the signal handler.
    static bool InInterrupt();

private:
    SignalerEntry *list;
};

extern KESTRANA_API Signaler signaler;

// Holds SIGINT and SIGTERM off in this thread for its lifetime (the previous
// mask is restored, so guards nest). Wrap any change to state that an
// interrupt action reads.
class KESTRANA_API SignalerGuard
{
public:
    SignalerGuard();
    ~SignalerGuard();
    SignalerGuard(const SignalerGuard &) = delete;
    SignalerGuard &operator=(const SignalerGuard &) = delete;

private:
    sigset_t saved;
};

// Holds the interrupt actions off on every thread for its lifetime (SIGINT
// and SIGTERM blocked in this thread, and the list locked): for making
// something and registering its action as one step, so that an interrupt
// never finds the thing without its action. Keep it short; OnIntr and
// DeleteOnIntr may be called inside it.
class KESTRANA_API SignalerHold
{
public:
    SignalerHold();
    ~SignalerHold();
    SignalerHold(const SignalerHold &) = delete;
    SignalerHold &operator=(const SignalerHold &) = delete;

private:
    SignalerGuard guard; // constructed first, released last
};

// The SIGINT handler: signaler.Intr(), then _exit(255).
KESTRANA_API void onintr(int sig);
