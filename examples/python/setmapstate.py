#!/usr/bin/env python3
"""Sets the map state of every client workspace that lacks one: setmapstate
(run without options) on the kestrana module, printing what it prints and
exiting with its status. Settings come from ZQPORT, ZQUSER, ZQCONFIG..."""
import kestrana
from mapstate_output import finish, out, say, start, told, unset


def main():
    start()
    listing, inner, failed, host, lost = kestrana.Client(), kestrana.Client(tagged=False), 0, None, []

    def close(client, where, e=None):  # ends a connection; only the first loss of a run is told
        try:
            e = e or client.close()
        except kestrana.Error as error:
            e = error
        return told(client, where, e, lost)

    try:
        listing.open()
        inner.open()
    except kestrana.Error as e:  # a connection left open ends quietly with its Client
        return say(e) or 1
    try:
        for ws in listing.run_iter("clients"):
            name, owner, state = ws.get("client"), ws.get("Owner"), ws.get("MapState")
            if not unset(state):
                continue
            if not name or not owner:
                what, why = ("workspace " + name, "owner") if name else ("a workspace record", "client name")
                say(f"setmapstate: skipping {what}: the record has no {why}")
                continue
            if inner.dropped:
                continue
            host = ws.get("Host") or host
            out(f"Executing zq -c {name} -u {owner} " + (f"-H {host} " if ws.get("Host") else "") + "fstat //depot/foo")
            try:
                for line in inner.run("fstat", "//depot/foo", client=name, user=owner, host=host).info:
                    out(line)
            except kestrana.ConnectionError as e:
                failed = e.final or say(f"Workspace {name}: {e}") or 1
                close(inner, "the command of workspace " + name, e if e.final else None)
            except kestrana.Error as e:
                failed = say(f"Workspace {name}: {e}") or 1
    except kestrana.ConnectionError as e:
        failed = e.final or say(e) or 1
        close(listing, "the listing", e if e.final else None)
    except kestrana.Error as e:
        failed = say(e) or 1
    return close(listing, "the listing") | close(inner, "closing") | failed


status = main()
finish(status)
