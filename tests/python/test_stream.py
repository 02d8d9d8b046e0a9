"""Client.run_iter in constant memory, stopped early, and clients of
several threads at once."""
import os
import threading
import unittest

import kestrana
from kstest import ScratchTest

LARGE = 100_000


def generated(count, start=0):
    """A workspace file of count workspaces, each with every field."""
    return "".join(
        f"Client: ws{i:06d}\nOwner: u{i % 97}\nHost: h{i % 13}\nMapState: {i % 2}\n"
        f"Update: 2026/12/01 10:00:00\nAccess: 2026/12/20 09:12:00\nRoot: /home/ws{i}\n"
        f"Description: workspace number {i} of a generated database\n\n"
        for i in range(start, start + count))


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


class Streaming(ScratchTest):
    def setUp(self):
        super().setUp()
        # Many times the records the stream holds back at once.
        self.db = self.database(generated(5000))
        self.port = self.rsh(self.db)

    def test_large_listing_streams_in_constant_memory(self):
        db = self.database(generated(LARGE), "large.db")
        with kestrana.Client(port=self.rsh(db), user="admin") as c:
            count, grown = 0, None
            for record in c.run_iter("clients"):
                count += 1
                if count == 1000:
                    before = resident_kb()
                    self.assertEqual(record["client"], "ws000999")
            grown = resident_kb() - before
            self.assertEqual(count, LARGE)
            # All of it held at once would take well over 100 MB of dicts;
            # streamed, the process stays as it was.
            if not os.environ.get("KS_SANITIZED"):
                self.assertLess(grown, 8 * 1024, f"grew by {grown} kB")

    def test_stopping_early_leaves_the_client_usable(self):
        with kestrana.Client(port=self.port, user="admin") as c:
            for n, record in enumerate(c.run_iter("clients")):
                if n == 10:
                    break
            del record
            # The first stream is gone: its rest was read and dropped.
            stream = c.run_iter("clients")
            self.assertEqual(next(stream)["client"], "ws000000")
            self.assertRaises(RuntimeError, c.run, "clients")
            stream.close()
            self.assertEqual(list(stream), [])
            result = c.run("fstat", "//depot/foo", client="ws000000", user="u0")
            self.assertEqual(result.warnings, ["//depot/foo - no such file(s)."])
            # Closing the client ends a stream still open.
            stream = c.run_iter("clients")
            next(stream)
        self.assertFalse(c.is_open)
        self.assertRaises(StopIteration, next, stream)

    def test_failure_comes_at_the_end_of_the_records(self):
        port = self.rsh(self.db, "--exit-after", "300")
        with kestrana.Client(port=port, user="admin") as c:
            stream = c.run_iter("clients")
            got = []
            with self.assertRaises(kestrana.ConnectionError) as caught:
                for record in stream:
                    got.append(record)
            self.assertEqual(len(got), 300)
            self.assertEqual(caught.exception.text, "Partner exited unexpectedly.")
        with kestrana.Client(port=self.port, user="admin") as c:
            stream = c.run_iter("nosuch")
            self.assertRaises(kestrana.CommandError, next, stream)


class Threads(ScratchTest):
    def test_four_threads_at_once(self):
        per_thread = 500
        db = self.database(generated(4 * per_thread))
        port = self.rsh(db)
        errors, counts = [], {}
        start = threading.Barrier(4)

        def work(t):
            try:
                with kestrana.Client(port=port, user=f"admin{t}") as c:
                    start.wait()
                    mine = [r for r in c.run_iter("clients")
                            if int(r["client"][2:]) % 4 == t and r["MapState"] == "0"]
                    for r in mine:
                        c.run("fstat", "//depot/foo", client=r["client"], user=r["Owner"],
                              host=r["Host"])
                    counts[t] = len(mine)
            except Exception as e:  # reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(sum(counts.values()), 2 * per_thread)
        with kestrana.Client(port=port, user="admin") as c:
            states = {r["MapState"] for r in c.run("clients", tagged=True)}
        self.assertEqual(states, {"1"})

    def test_waiting_on_the_network_lets_other_threads_run(self):
        listener, address = self.silent_server()
        db = self.database(generated(2000))
        waiting = kestrana.Client(port=address, user="admin", timeout=60)
        waiting.open()
        outcome = []
        thread = threading.Thread(target=lambda: outcome.append(
            self.assertRaises(kestrana.ConnectionError, waiting.run, "clients")))
        thread.start()
        # While that thread waits for a server that never answers, this one
        # does a whole listing; with the GIL held it could not.
        with kestrana.Client(port=self.rsh(db), user="admin") as c:
            self.assertEqual(sum(1 for _ in c.run_iter("clients")), 2000)
        self.assertTrue(thread.is_alive())
        # End the wait: the server goes away.
        peer, _ = listener.accept()
        peer.close()
        thread.join()
        self.assertEqual(len(outcome), 1)


if __name__ == "__main__":
    unittest.main()
