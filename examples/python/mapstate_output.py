"""What the two map-state tools of this folder share: how a record's map
state reads, the code of a stream that ended, and output written as the C++
tool writes it (bytes as the server sent them, a reader that went away
ending the tool as it ends the C++ one, a write that failed told at the
end, with exit status 1)."""
import os
import re
import signal
import sys

import kestrana

SET = re.compile(r"[ \t\n\v\f\r]*[+-]?0*[1-9]")  # a map state that is not 0
CLOSED = (kestrana.RPC_CLOSED,)  # the codes of the kit's error for a stream that ended


def unset(state):
    """Whether a record's MapState asks for the update: it reads 0 (any
    spelling of a number that is not one above 0; "0" itself, the common
    one, without the pattern). A record without one is left alone."""
    return state == "0" or (state is not None and not SET.match(state))


unwritten = []  # as with C's stdio, output that cannot be written is told at the end


def written(write, *text):
    try:
        write(*text)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # nothing left to fail at exit
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    except OSError as e:
        unwritten.append(e)


def out(text):
    written(sys.stdout.write, text + "\n")


def out_lines(lines):  # in one write to the stream's buffer
    if lines:
        written(sys.stdout.write, "\n".join(lines) + "\n")


def say(text):  # after what was printed before it, should both go to one file
    written(sys.stdout.flush)
    print(text, file=sys.stderr)


def start():
    """Before the first line: the streams pass the server's bytes as they
    are, and the ZQDEBUG settings the kit refused are told."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    for setting, why in kestrana.debug_refused:
        say(f"setmapstate: warning: ignoring ZQDEBUG setting '{setting}': {why}")


def told(client, where, e, lost, err=None):
    """Tells what closing `client` gave, `e` (None when it closed cleanly),
    as the C++ tool tells it: of the connections lost, only the first of
    the run (kept in the list `lost`), in its words for a stream that
    ended; any other error as it is. `err` takes each line (say when
    None). 1 when closing failed."""
    err = say if err is None else err
    if e and client.dropped and not lost:
        lost.append(e)
        err(f"setmapstate: lost the connection to {client.port} in {where}: {e}" if e.codes == CLOSED else e)
    elif e and not client.dropped:
        err(e)
    return 1 if e else 0


def finish(status):
    """Ends the tool with `status`, or 1 when output could not be written."""
    written(sys.stdout.flush)
    if unwritten:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # nothing left to fail at exit
        status = print(f"setmapstate: can't write standard output: {unwritten[0].strerror}",
                       file=sys.stderr) or 1
    sys.exit(status)
