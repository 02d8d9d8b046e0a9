#!/usr/bin/env python3
"""Sets the map state of every client workspace that lacks one, on asyncio:
setmapstate [--jobs N] on kestrana.aio, printing what it prints and exiting
with its status. With --jobs N the commands run on N connections at once,
all from one thread; what each workspace produces is written in the order
of the listing, as the tool writes it. Settings come from ZQPORT, ZQUSER,
ZQCONFIG..."""
import asyncio
import collections
import gc
import sys

import kestrana
import kestrana.aio
from mapstate_output import finish, out_lines, say, start, told, unset


class Block:
    """What one record produces, written in the order of the listing once
    its command has ended: lines for standard output, then for standard
    error."""
    __slots__ = ("ready", "out", "err", "failed")

    def __init__(self, ready, out, err):
        self.ready, self.out, self.err, self.failed = ready, out, err, 0


async def main(jobs):
    start()
    loop = asyncio.get_running_loop()
    listing = kestrana.aio.Client()
    inner = [kestrana.aio.Client(tagged=False) for _ in range(jobs)]
    failed, host, lost = 0, None, []

    async def close(client, where, e=None, err=None):  # ends a connection; only the first loss is told
        try:
            e = e or await client.close()
        except kestrana.Error as error:
            e = error
        return told(client, where, e, lost, None if err is None else err.append)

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

    # The commands to run, (block, name, owner, host) or None to stop, and
    # the jobs waiting for one; the listing waits while jobs are queued.
    work, idle, full = collections.deque(), collections.deque(), []
    # The blocks in the order of the listing, not yet written. Each is
    # written as soon as it and those before it are ready, from the command
    # that made it ready: no task in between.
    pending = collections.deque()
    room = []  # the listing's waiter while too many blocks are pending

    def flush():
        nonlocal failed
        while pending and pending[0].ready:
            block = pending.popleft()
            out_lines(block.out)
            for line in block.err:
                say(line)
            failed |= block.failed
        if room and len(pending) < room[0][1] and not room[0][0].done():
            room[0][0].set_result(None)

    async def queue(block):  # holds the listing back while 4 * jobs blocks are pending
        if len(pending) >= 4 * jobs:
            await written_below(4 * jobs)
        pending.append(block)
        if block.ready:
            flush()

    async def written_below(limit):
        while len(pending) >= limit:
            room.append((loop.create_future(), limit))
            try:
                await room[0][0]
            finally:
                room.clear()

    def hand(item):  # to a job waiting, or into the queue while it has room; False when full
        while idle:
            waiter = idle.popleft()
            if not waiter.done():
                waiter.set_result(item)
                return True
        if len(work) < jobs:
            work.append(item)
            return True
        return False

    async def put(item):
        while not hand(item):
            full.append(loop.create_future())
            try:
                await full[0]
            finally:
                full.clear()

    async def job(client):  # one connection's commands, one after another
        while True:
            if work:
                item = work.popleft()
                if full and not full[0].done():
                    full[0].set_result(None)  # the listing waits for room
            else:
                waiter = loop.create_future()
                idle.append(waiter)
                item = await waiter
            if item is None:
                return
            block, name, owner, host = item
            if lost or client.dropped:  # after a loss no command is sent, nor its line written
                block.out.clear()
                block.ready = True
                flush()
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
                block.ready = True
                flush()

    workers = [loop.create_task(job(c)) for c in inner]
    try:
        async for ws in listing.run_iter("clients"):
            name, owner, state = ws.get("client"), ws.get("Owner"), ws.get("MapState")
            if not unset(state):
                continue
            if not name or not owner:
                what, why = ("workspace " + name, "owner") if name else ("a workspace record", "client name")
                await queue(Block(True, [], [f"setmapstate: skipping {what}: the record has no {why}"]))
                continue
            if lost:
                continue
            host = ws.get("Host") or host
            block = Block(False, ["Executing zq -c " + name + " -u " + owner + " " +
                                  ("-H " + host + " " if ws.get("Host") else "") + "fstat //depot/foo"], [])
            if len(pending) < 4 * jobs:  # the common case, without a coroutine
                pending.append(block)
            else:
                await queue(block)
            item = (block, name, owner, host)
            if not hand(item):
                await put(item)
    except kestrana.ConnectionError as e:
        await written_below(1)
        failed = e.final or say(e) or 1
        await close(listing, "the listing", e if e.final else None)
    except kestrana.Error as e:
        await written_below(1)
        failed = say(e) or 1
    else:
        await written_below(1)
    for _ in workers:
        await put(None)
    await asyncio.gather(*workers)  # every command has ended
    # The connections close together, each waiting for its server's close;
    # what they gave is told in order, the listing's first.
    ended = await asyncio.gather(listing.close(), *(c.close() for c in inner), return_exceptions=True)
    status = 0
    for c, e in zip([listing] + inner, ended):
        if e is not None and not isinstance(e, kestrana.Error):
            raise e
        status |= told(c, "the listing" if c is listing else "closing", e, lost)
    return status | failed


def options():
    # The usual command lines go without argparse, whose import costs the
    # tool's start as much as a few hundred workspaces; anything else,
    # --help or a mistake among them, is argparse's to answer.
    args = sys.argv[1:]
    if not args:
        return 1
    if len(args) == 2 and args[0] in ("-j", "--jobs") and args[1].isascii() and args[1].isdigit():
        if 1 <= int(args[1]) <= 64:
            return int(args[1])
    import argparse
    parser = argparse.ArgumentParser(prog="setmapstate_async", description=__doc__.split("\n")[0])
    parser.add_argument("-j", "--jobs", type=int, default=1, help="connections at once (1 to 64)")
    jobs = parser.parse_args().jobs
    if not 1 <= jobs <= 64:
        parser.error("--jobs takes 1 to 64")
    return jobs


# What the imports made lives as long as the tool: the collector need not
# go over it again at each of its rounds, which come every few hundred
# commands.
gc.freeze()
status = asyncio.run(main(options()))
finish(status)
