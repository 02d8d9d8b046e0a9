// Terminal echo off for the lifetime of a NoEcho.

#include "stdhdrs.h"

#include <termios.h>

#include "noecho.h"
#include "signaler.h"

static void EchoIntr(void *p)
{
    EchoCleanup(static_cast<NoEcho *>(p));
}

NoEcho::NoEcho()
{
    tio = new struct termios[2]();

    // A failing tcgetattr (standard input is no terminal) leaves both
    // records zero; restoring them then fails the same way and changes
    // nothing.
    tcgetattr(0, &tio[0]);
    tio[1] = tio[0];
    tio[0].c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);

    // Registered before echo goes off: an interrupt from here on restores
    // the saved record, which is complete by now.
    signaler.OnIntr(EchoIntr, this);
    tcsetattr(0, TCSANOW, &tio[0]);
}

NoEcho::~NoEcho()
{
    tcsetattr(0, TCSANOW, &tio[1]);
    fputc('\n', stdout);
    fflush(stdout);
    signaler.DeleteOnIntr(this);
    delete[] tio;
}

void EchoCleanup(NoEcho *noEcho)
{
    if (!noEcho)
        return;
    if (!Signaler::InInterrupt())
    {
        delete noEcho;
        return;
    }
    // Inside the signal handler: only async-signal-safe calls, and no
    // freeing, since the handler may have interrupted the allocator. The
    // process is about to exit.
    tcsetattr(0, TCSANOW, &noEcho->tio[1]);
    ssize_t ignored = write(1, "\n", 1);
    (void)ignored;
}
