// NoEcho: switches terminal echo off on standard input for exactly its
// lifetime, so that a password can be read without showing it. Canonical line
// input stays on. The destructor restores the terminal and writes the line
// feed that the unechoed Enter did not show.
//
// A NoEcho registers itself with `signaler`, so an interrupt while it lives
// restores the terminal too. Create it with `new` when an interrupt may
// arrive: the interrupt action is EchoCleanup. When standard input is not a
// terminal the terminal calls fail and change nothing.
#pragma once

#include "export.h"

struct termios;

class KESTRANA_API NoEcho
{
public:
    NoEcho();
    ~NoEcho();
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    friend void EchoCleanup(NoEcho *noEcho);

    // Two records: [0] echo off, [1] the attributes as they were.
    struct termios *tio;
};

// Outside an interrupt: deletes `noEcho` (null is allowed). Inside one:
// restores the saved attributes and writes the line feed with
// async-signal-safe calls only, leaving the memory to the exiting process.
KESTRANA_API void EchoCleanup(NoEcho *noEcho);
