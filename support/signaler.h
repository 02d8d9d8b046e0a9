// Signaler: the process's handling of the terminal interrupt (SIGINT).
//
// Objects that hold something which must be undone if the process is
// interrupted (a temporary file, the terminal with echo off) register a
// cleanup action for as long as they hold it. On an interrupt the handler
// `onintr` runs the actions, newest first, and ends the process with exit
// status 255. One process-wide instance, `signaler`, is set up before main
// and never destroyed.
//
// The actions run inside the signal handler, at whatever point the program
// was interrupted. The list is therefore only changed with SIGINT blocked,
// and an action must restrict itself to async-signal-safe calls while
// `Signaler::InInterrupt()` is true (the two actions of the kit do).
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
    // handler of the application's own, which then stays in force.
    void Catch();

    // Register `callback(ptr)`; `ptr` is also the key for DeleteOnIntr.
    void OnIntr(SignalFunc callback, void *ptr);

    // Remove the newest action registered with `ptr`; no match, no change.
    void DeleteOnIntr(void *ptr);

    // Restore the SIGINT disposition that Catch replaced and run every
    // action, newest first. An action may remove its own entry.
    void Intr();

    // True while Intr runs its actions, i.e. inside the signal handler.
    static bool InInterrupt();

private:
    SignalerEntry *list;
};

extern KESTRANA_API Signaler signaler;

// Holds SIGINT off for its lifetime (the previous mask is restored, so
// guards nest). Wrap any change to state that an interrupt action reads.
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

// The SIGINT handler: signaler.Intr(), then exit(-1).
KESTRANA_API void onintr(int sig);
