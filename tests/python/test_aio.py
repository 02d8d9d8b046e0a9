"""kestrana.aio: many clients in one event loop that is never held up, the
same results and errors as the blocking client, cancellation that drops the
command's connection, a ClientUser, and the asyncio map-state tool printing
what the C++ tool prints. What could take the interpreter down (a command
dropped or given up mid-way, a client collected while it runs) runs in an
interpreter of its own."""
import asyncio
import concurrent.futures
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import time
import unittest

import kestrana
import kestrana.aio
import test_strictpeer
import test_tool
from kstest import (SETMAPSTATE, SOURCE_DIR, TIMEOUT, TLSCERTS, ScratchTest,
                    clean_environment)

ASYNC_TOOL = os.path.join(SOURCE_DIR, "examples", "python", "setmapstate_async.py")
TICK = 0.01  # the ticker's period, in seconds
# How late a tick may be, in ticks: far more than a loop that is never held
# needs on a busy machine, far less than one held for a server's answers.
LATE_TICKS = 25


def workspaces(n, prefix="ws"):
    return "".join(f"Client: {prefix}{i:05d}\nOwner: u{i % 7}\nHost: h{i % 3}\n"
                   f"MapState: {i % 2}\n\n" for i in range(n))


class Ticker:
    """Ticks every TICK seconds on the running loop and keeps how late the
    latest tick was, in ticks: each tick is due TICK after the one before
    it ran, so that the figure is the longest the loop was held, not how
    busy it was."""

    def __init__(self):
        self.ticks, self.latest = 0, 0
        self.due = asyncio.get_running_loop().time() + TICK
        self.task = asyncio.get_running_loop().create_task(self.run())

    async def run(self):
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(max(self.due - loop.time(), 0))
            self.late()
            self.ticks += 1
            self.due = loop.time() + TICK

    def late(self):
        late = asyncio.get_running_loop().time() - self.due
        self.latest = max(self.latest, int(late / TICK))

    def stop(self):
        # The tick that is due counts too, however long it has waited.
        self.late()
        self.task.cancel()


class AioTest(ScratchTest):
    def child(self, source, **env):
        """Runs `source` in an interpreter of its own with `port` etc. set as
        globals from env; returns its standard output, failing the test on a
        non-zero status."""
        prelude = "".join(f"{k} = {v!r}\n" for k, v in env.items())
        done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(source)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout


class SameAsBlocking(AioTest):
    def setUp(self):
        super().setUp()
        self.port = self.serve(self.database(workspaces(300)))

    def test_results_records_and_errors(self):
        blocking = kestrana.Client(port=self.port, user="admin")
        expected = blocking.run("clients", tagged=True).records
        fstat = blocking.run("fstat", "//depot/foo", client="ws00001", user="u1")
        blocking.close()

        async def main():
            async with kestrana.aio.Client(port=self.port, user="admin") as c:
                self.assertTrue(c.is_open)
                self.assertEqual(c.user, "admin")
                listed = await c.run("clients", tagged=True)
                self.assertIsInstance(listed, kestrana.Result)
                self.assertEqual(listed.records, expected)
                streamed = [r async for r in c.run_iter("clients")]
                self.assertEqual(streamed, expected)
                got = await c.run("fstat", "//depot/foo", client="ws00001", user="u1")
                self.assertEqual((got.info, got.warnings), (fstat.info, fstat.warnings))
                with self.assertRaises(kestrana.CommandError) as e:
                    await c.run("no-such-command")
                self.assertIn("no-such-command", e.exception.text)
                stream = c.run_iter("no-such-command")
                with self.assertRaises(kestrana.CommandError):
                    async for _ in stream:
                        pass
                # Commands of several tasks on one client take turns.
                both = await asyncio.gather(c.run("clients", tagged=True),
                                            c.run("clients", tagged=True))
                self.assertEqual([r.records for r in both], [expected, expected])
            self.assertFalse(c.is_open)

        asyncio.run(main())

    def test_a_stream_stopped_early_leaves_the_client_usable(self):
        async def main():
            async with kestrana.aio.Client(port=self.port, user="admin") as c:
                async with c.run_iter("clients") as stream:
                    async for n, _ in aenumerate(stream):
                        if n == 5:
                            break
                self.assertEqual(len(await c.run("clients", tagged=True)), 300)
                # Dropped without closing: the rest is read all the same.
                async for _ in c.run_iter("clients"):
                    break
                self.assertEqual(len(await c.run("clients", tagged=True)), 300)

        asyncio.run(main())

    def test_a_client_goes_on_in_the_next_loop(self):
        # Each asyncio.run has a loop of its own: the client's reader moves
        # to it, or the second loop's command would wait for ever.
        c = kestrana.aio.Client(port=self.port, user="admin")

        async def listed():
            return len(await asyncio.wait_for(c.run("clients", tagged=True), TIMEOUT))

        self.assertEqual([asyncio.run(listed()) for _ in range(2)], [300, 300])
        asyncio.run(c.close())

    def test_a_client_user(self):
        class Gather(kestrana.ClientUser):
            def __init__(self):
                super().__init__()
                self.records = []

            def output_stat(self, record):
                self.records.append(record["client"])

        class Fails(kestrana.ClientUser):
            def output_stat(self, record):
                raise KeyError("from the callback")

        async def main():
            async with kestrana.aio.Client(port=self.port, user="admin") as c:
                ui = Gather()
                self.assertIsNone(await c.run("clients", ui=ui))
                self.assertEqual(ui.records, ["ws%05d" % i for i in range(300)])
                with self.assertRaises(KeyError):
                    await c.run("clients", ui=Fails())
                with self.assertRaises(TypeError):
                    await c.run("clients", ui=object())
                self.assertEqual(len(await c.run("clients", tagged=True)), 300)

        asyncio.run(main())

    def test_connecting_runs_in_the_executor(self):
        submitted = []

        class Counting(concurrent.futures.ThreadPoolExecutor):
            def submit(self, fn, *args, **kwargs):
                submitted.append(fn)
                return super().submit(fn, *args, **kwargs)

        async def main():
            asyncio.get_running_loop().set_default_executor(Counting(2))
            c = kestrana.aio.Client(port=self.port, user="admin")
            self.assertEqual(len(await c.run("clients", tagged=True)), 300)
            self.assertEqual(len(submitted), 1)  # the connect, and nothing else
            await c.close()

        asyncio.run(main())

    def test_over_a_pipe_and_over_tls(self):
        # A pipe to zqd is waited on as a socket is; "tls:" through the
        # socket beneath, with the decrypted bytes that wait told apart.
        lines = subprocess.run([TLSCERTS, self.dir], check=True, capture_output=True,
                               text=True).stdout.split()
        files = dict(line.split("=", 1) for line in lines)
        db = self.database(workspaces(300), "tls.db")
        address = self.serve(db, "--tls-cert", files["server"], "--tls-key", files["serverKey"])
        ports = {"rsh": (self.rsh(db), None), "tls": ("tls:" + address, files["ca"])}

        async def main(port, ca):
            async with kestrana.aio.Client(port=port, user="admin", tls_ca=ca) as c:
                listed = await c.run("clients", tagged=True)
                streamed = [r async for r in c.run_iter("clients")]
                with self.assertRaises(kestrana.CommandError):
                    await c.run("no-such-command")
                return len(listed), len(streamed)

        for name, (port, ca) in ports.items():
            with self.subTest(name):
                self.assertEqual(asyncio.run(main(port, ca)), (300, 300))

    def test_connection_errors(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        nobody = "127.0.0.1:%d" % closed.getsockname()[1]
        closed.close()
        listener, silent = self.silent_server()

        async def main():
            with self.assertRaises(kestrana.ConnectionError):
                async with kestrana.aio.Client(port=nobody):
                    pass
            c = kestrana.aio.Client(port=silent, timeout=1)
            with self.assertRaises(kestrana.Timeout):
                await c.run("info")
            self.assertTrue(c.dropped)

        asyncio.run(main())


async def aenumerate(stream):
    n = 0
    async for item in stream:
        yield n, item
        n += 1


class OneLoop(AioTest):
    def test_two_hundred_clients_listing_and_iterating(self):
        port = self.serve(self.database(workspaces(400)))

        async def one(i):
            async with kestrana.aio.Client(port=port, user="admin") as c:
                listed = len(await c.run("clients", tagged=True))
                streamed = 0
                async for _ in c.run_iter("clients"):
                    streamed += 1
                return listed, streamed

        async def main():
            ticker = Ticker()
            counts = await asyncio.gather(*(one(i) for i in range(200)))
            ticker.stop()
            return counts, ticker

        counts, ticker = asyncio.run(main())
        self.assertEqual(counts, [(400, 400)] * 200)
        self.assertGreater(ticker.ticks, 0)
        self.assertLessEqual(ticker.latest, LATE_TICKS)

    def test_closing_leaves_the_loop_alone(self):
        # Closing waits for the server to close, up to a second: one that
        # never does holds the close, not the loop.
        _, silent = self.silent_server()

        async def main():
            c = kestrana.aio.Client(port=silent)
            await c.open()
            ticker = Ticker()
            await c.close()
            ticker.stop()
            return ticker

        self.assertLessEqual(asyncio.run(main()).latest, LATE_TICKS)

    def test_a_client_dropped_unclosed_leaves_the_loop_alone(self):
        # Its connection ends in the executor, as close ends it.
        _, silent = self.silent_server()
        out = self.child("""
            import asyncio, gc, kestrana.aio
            async def main():
                c = kestrana.aio.Client(port=port)
                await c.open()
                loop = asyncio.get_running_loop()
                began = loop.time()
                del c
                gc.collect()
                print(loop.time() - began < held)
            asyncio.run(main())
        """, port=silent, held=LATE_TICKS * TICK)
        self.assertEqual(out, "True\n")

    def test_a_close_cancelled_in_its_wait_leaves_the_client_usable(self):
        _, silent = self.silent_server()

        async def main():
            c = kestrana.aio.Client(port=silent)
            await c.open()
            closing = asyncio.get_running_loop().create_task(c.close())
            await asyncio.sleep(0)  # the close is in the executor, waiting for the server
            closing.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await closing
            await asyncio.wait_for(c.open(), TIMEOUT)  # after the close, on a new connection
            opened = c.is_open
            await c.close()
            return opened

        self.assertTrue(asyncio.run(main()))

    def test_a_one_thread_peer_that_trickles(self):
        # The peer serves one connection after another, a few bytes per
        # write, and waits for every acknowledgement: the clients it is not
        # serving wait on the loop, which goes on ticking, and the one it
        # serves must acknowledge from the loop's callbacks.
        # Served one after another, the listings take long enough that a
        # loop held for any one of them is late by more than LATE_TICKS.
        CLIENTS = 10
        peer = test_strictpeer.StrictPeer()
        self.addCleanup(peer.close)

        async def one():
            async with kestrana.aio.Client(port=peer.address, user="admin",
                                           timeout=TIMEOUT) as c:
                return [r["client"] async for r in c.run_iter("clients")]

        async def main():
            ticker = Ticker()
            names = await asyncio.gather(*(one() for _ in range(CLIENTS)))
            ticker.stop()
            return names, ticker

        names, ticker = asyncio.run(main())
        expected = ["ws%06d" % i for i in range(test_strictpeer.RECORDS)]
        self.assertEqual(names, [expected] * CLIENTS)
        self.assertIsNone(peer.failure)
        self.assertGreater(peer.waits, CLIENTS * test_strictpeer.RECORDS // 200)
        self.assertLessEqual(ticker.latest, LATE_TICKS)


class Cancelling(AioTest):
    def test_wait_for_drops_the_connection_and_the_client_goes_on(self):
        listener, silent = self.silent_server()
        listener.settimeout(TIMEOUT)
        out = self.child("""
            import asyncio, kestrana.aio
            async def main():
                c = kestrana.aio.Client(port=port)
                loop = asyncio.get_running_loop()
                for attempt in range(2):
                    began = loop.time()
                    try:
                        await asyncio.wait_for(c.run("info"), 0.5)
                    except TimeoutError:
                        print("timed out", attempt, loop.time() - began < 5, c.is_open)
                await c.close()
                print("closed")
            asyncio.run(main())
        """, port=silent)
        self.assertEqual(out, "timed out 0 True False\ntimed out 1 True False\nclosed\n")
        # Two connections came, the second after the first was dropped:
        # both were closed without waiting for the server.
        for _ in range(2):
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(TIMEOUT)
                while connection.recv(65536):
                    pass

    def test_cancelled_mid_listing_then_used_again(self):
        port = self.serve(self.database(workspaces(3000)))
        out = self.child("""
            import asyncio, kestrana.aio
            async def main():
                c = kestrana.aio.Client(port=port, user="admin")
                first = asyncio.get_running_loop().create_future()
                async def iterate():
                    async for record in c.run_iter("clients"):
                        if not first.done():
                            first.set_result(record)
                task = asyncio.create_task(iterate())
                await first
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    print("cancelled", c.is_open)
                print(len(await c.run("clients", tagged=True)))
                # A client dropped, and collected, in the middle of a command.
                other = kestrana.aio.Client(port=port, user="admin")
                stream = other.run_iter("clients")
                await stream.__anext__()
                del stream, other
                await c.close()
            asyncio.run(main())
            print("done")
        """, port=port)
        self.assertEqual(out, "cancelled False\n3000\ndone\n")


class AsyncTool(AioTest):
    def compare(self, text, jobs, zqd_options=(), env_extra=None):
        """The C++ tool and the asyncio one with --jobs, each on its own copy
        of one database served by zqd: the same output, status and database
        after."""
        db = self.database(text, "ws%d.db" % jobs)
        results, copies = {}, {}
        for name, argv in (("cpp", [SETMAPSTATE, "--jobs", str(jobs)]),
                           ("py", [sys.executable, ASYNC_TOOL, "--jobs", str(jobs)])):
            copies[name] = self.path(f"{name}{jobs}.db")
            shutil.copy(db, copies[name])
            env = clean_environment()
            port = self.serve(copies[name], *zqd_options)
            env.update(ZQUSER="admin", ZQPORT=port)
            env.update(env_extra or {})
            # Each tool has a server of its own, whose address it may name.
            out, err, status = self.run_program(argv, env)
            address = port.encode()
            results[name] = (out.replace(address, b"ADDRESS"), err.replace(address, b"ADDRESS"),
                             status)
        self.maxDiff = None
        self.assertEqual(results["py"], results["cpp"])
        self.assertEqual(self.export(copies["py"]), self.export(copies["cpp"]))
        return results["cpp"]

    def test_the_same_output_in_order(self):
        for jobs in (1, 4, 16):
            with self.subTest(jobs=jobs):
                out, err, status = self.compare(test_tool.GENERATED + b"\n" + workspaces(500).encode(),
                                                jobs)
                self.assertEqual(status, 0)
                self.assertEqual(out.count(b"Executing"), 258)
                self.assertIn(b"skipping workspace a9", err)

    def test_failures(self):
        users = self.write("users", f"bo {test_tool.digest('other')}\n")
        # Which commands went out before a loss was seen depends, with more
        # than one job, on timing, for either tool: the loss runs one job.
        cases = {
            "a command fails": (4, ["-u", users], {"ZQPASSWD": "s3cret"}, b"Workspace a4"),
            "the inner connection is lost": (1, ["--exit-after-fstat", "1"], {},
                                             b"setmapstate: lost the connection"),
        }
        for what, (jobs, options, env, said) in cases.items():
            with self.subTest(what):
                out, err, status = self.compare(test_tool.GENERATED, jobs, options, env)
                self.assertEqual(status, 1)
                self.assertIn(said, err)


if __name__ == "__main__":
    unittest.main()
