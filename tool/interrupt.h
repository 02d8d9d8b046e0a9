// How setmapstate ends on an interrupt or SIGTERM.
//
// An interrupt (SIGINT) runs the kit's cleanups (signaler.h: the status
// line is cleared, among others) and ends the run with exit status 255.
// CatchTermination makes SIGTERM do the same and then end the process by
// that signal, status 143 to a shell, so that whoever sent it sees it
// obeyed; a SIGTERM that was ignored when the tool started stays ignored.
// The cleanups are the kit's (signaler.OnIntr); this file decides only
// when they run and how the process ends after them.

#ifndef SETMAPSTATE_INTERRUPT_H
#define SETMAPSTATE_INTERRUPT_H

// Call once, before the first connection is made.
void CatchTermination();

#endif
