#!/usr/bin/env python3
"""Sets the map state of every client workspace that lacks one: setmapstate
(run without options) on the kestrana module, printing what it prints and
exiting with its status. Settings come from ZQPORT, ZQUSER, ZQCONFIG..."""
import re
import sys

import kestrana

SET = re.compile(r"[ \t\n\v\f\r]*[+-]?0*[1-9]")  # a map state that is not 0


def main():
    for stream in (sys.stdout, sys.stderr):  # bytes the server sent come out as they are
        stream.reconfigure(errors="surrogateescape")
    say = lambda text: print(text, file=sys.stderr)
    listing, inner, failed, host, lost = kestrana.Client(), kestrana.Client(tagged=False), 0, None, []
    try:
        listing.open()
        inner.open()
    except kestrana.Error as e:  # a connection left open ends quietly with its Client
        return say(e) or 1
    try:
        for ws in listing.run_iter("clients"):
            name, owner, state = ws.get("client"), ws.get("Owner"), ws.get("MapState")
            if state is None or SET.match(state):
                continue
            if not name or not owner:
                what, why = ("workspace " + name, "owner") if name else ("a workspace record", "client name")
                say(f"setmapstate: skipping {what}: the record has no {why}")
                continue
            if inner.dropped:
                continue
            host = ws.get("Host") or host
            print(f"Executing zq -c {name} -u {owner} " + (f"-H {host} " if ws.get("Host") else "") + "fstat //depot/foo")
            try:
                for line in inner.run("fstat", "//depot/foo", client=name, user=owner, host=host).info:
                    print(line)
            except kestrana.Error as e:  # a connection lost without a word is told as it ends
                failed = 1
                lost.append(e) if e.final else say(f"Workspace {name}: {e}")
    except kestrana.Error as e:
        failed = say(e) or 1
    for client in (listing, inner):
        try:
            client.close()
        except kestrana.Error as e:
            failed = say(e) or 1
    for e in lost:
        say(e)
    return failed


sys.exit(main())
