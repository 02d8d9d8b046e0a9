#!/usr/bin/env python3
"""Sets the map state of every client workspace that lacks one, on asyncio:
setmapstate [--jobs N] on kestrana.aio, printing what it prints and exiting
with its status. With --jobs N the commands run on N connections at once,
all from one thread; what each workspace produces is written in the order
of the listing, as the tool writes it. Settings come from ZQPORT, ZQUSER,
ZQCONFIG..."""
import argparse
import asyncio
import os
import re
import signal
import sys

import kestrana
import kestrana.aio

SET = re.compile(r"[ \t\n\v\f\r]*[+-]?0*[1-9]")  # a map state that is not 0
CLOSED = (kestrana.RPC_CLOSED,)  # the codes of the kit's error for a stream that ended


unwritten = []  # as with C's stdio, output that cannot be written is told at the end


def written(write, *text):  # a reader that went away ends the tool at once, as it ends the C++ one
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


def say(text):  # after what was printed before it, should both go to one file
    written(sys.stdout.flush)
    print(text, file=sys.stderr)


class Block:
    """What one record produces, written in the order of the listing once
    its command has ended: lines for standard output, then for standard
    error."""
    __slots__ = ("done", "out", "err", "failed")

    def __init__(self, loop, out=(), err=()):
        self.done = loop.create_future() if loop else None
        self.out, self.err, self.failed = list(out), list(err), 0


async def main(jobs):
    for stream in (sys.stdout, sys.stderr):  # bytes the server sent come out as they are
        stream.reconfigure(errors="surrogateescape")
    for setting, why in kestrana.debug_refused:
        say(f"setmapstate: warning: ignoring ZQDEBUG setting '{setting}': {why}")
    loop = asyncio.get_running_loop()
    listing = kestrana.aio.Client()
    inner = [kestrana.aio.Client(tagged=False) for _ in range(jobs)]
    failed, host, lost = 0, None, []

    async def close(client, where, e=None, err=None):  # ends a connection; only the first loss is told
        err = say if err is None else err.append
        try:
            e = e or await client.close()
        except kestrana.Error as error:
            e = error
        if e and client.dropped and not lost:
            lost.append(e)
            err(f"setmapstate: lost the connection to {client.port} in {where}: {e}" if e.codes == CLOSED else e)
        elif e and not client.dropped:
            err(e)
        return 1 if e else 0

    try:
        await listing.open()
        opened = await asyncio.gather(*(c.open() for c in inner), return_exceptions=True)
    except kestrana.Error as e:
        return say(e) or 1
    for e in opened:
        if isinstance(e, BaseException):
            if not isinstance(e, kestrana.Error):
                raise e
            return say(e) or 1

    work = asyncio.Queue(maxsize=jobs)  # (block, name, owner, host), None to stop
    blocks = asyncio.Queue(maxsize=4 * jobs)  # in the order of the listing

    async def job(client):  # one connection's commands, one after another
        while True:
            item = await work.get()
            if item is None:
                return
            block, name, owner, host = item
            if lost or client.dropped:  # after a loss no command is sent, nor its line written
                block.out.clear()
                block.done.set_result(None)
                continue
            try:
                block.out.extend((await client.run("fstat", "//depot/foo", client=name,
                                                   user=owner, host=host)).info)
            except kestrana.ConnectionError as e:
                block.failed = 1
                if not e.final:
                    block.err.append(f"Workspace {name}: {e}")
                await close(client, "the command of workspace " + name, e if e.final else None,
                            block.err)
            except kestrana.Error as e:
                block.failed = 1
                block.err.append(f"Workspace {name}: {e}")
            finally:
                block.done.set_result(None)

    async def write():
        nonlocal failed
        while True:
            block = await blocks.get()
            if block is None:
                return
            if block.done:
                await block.done
            for line in block.out:
                out(line)
            for line in block.err:
                say(line)
            failed |= block.failed

    workers = [loop.create_task(job(c)) for c in inner]
    writer = loop.create_task(write())
    try:
        async for ws in listing.run_iter("clients"):
            name, owner, state = ws.get("client"), ws.get("Owner"), ws.get("MapState")
            if state is None or SET.match(state):
                continue
            if not name or not owner:
                what, why = ("workspace " + name, "owner") if name else ("a workspace record", "client name")
                await blocks.put(Block(None, err=[f"setmapstate: skipping {what}: the record has no {why}"]))
                continue
            if lost:
                continue
            host = ws.get("Host") or host
            block = Block(loop, out=["Executing zq -c " + name + " -u " + owner + " " +
                                     ("-H " + host + " " if ws.get("Host") else "") + "fstat //depot/foo"])
            await blocks.put(block)
            await work.put((block, name, owner, host))
    except kestrana.ConnectionError as e:
        await blocks.put(None)
        await writer
        failed = e.final or say(e) or 1
        await close(listing, "the listing", e if e.final else None)
    except kestrana.Error as e:
        await blocks.put(None)
        await writer
        failed = say(e) or 1
    else:
        await blocks.put(None)
        await writer
    for _ in workers:
        await work.put(None)
    await asyncio.gather(*workers)  # every command has ended
    status = await close(listing, "the listing")
    for c in inner:
        status |= await close(c, "closing")
    return status | failed


def options():
    parser = argparse.ArgumentParser(prog="setmapstate_async", description=__doc__.split("\n")[0])
    parser.add_argument("-j", "--jobs", type=int, default=1, help="connections at once (1 to 64)")
    jobs = parser.parse_args().jobs
    if not 1 <= jobs <= 64:
        parser.error("--jobs takes 1 to 64")
    return jobs


status = asyncio.run(main(options()))
written(sys.stdout.flush)
if unwritten:
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # nothing left to fail at exit
    status = print(f"setmapstate: can't write standard output: {unwritten[0].strerror}", file=sys.stderr) or 1
sys.exit(status)
