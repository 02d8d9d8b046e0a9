"""Client.run and run_iter against a server that does the least the
protocol allows, where zqd forgives: one thread, a few bytes per write,
nothing more sent while the window is full until every acknowledgement it
asked for has come, and, when told to, gone the moment a listing is
released; and the Python tool against the tool tests' one-thread server of
its listing and its commands."""
import os
import re
import socket
import subprocess
import sys
import threading
import unittest
import unittest.mock
from collections import Counter

import kestrana
from peers import ScriptedPeer
from kstest import (EXAMPLE_TOOL, SETMAPSTATE, SINGLETHREADPEER, TIMEOUT, ScratchTest,
                    clean_environment, frame, read_message)

# The flow-control window the kit keeps to: an acknowledgement is asked for
# past this many bytes, and nothing more is sent while past the second.
FLUSH_ABOVE, WAIT_ABOVE = 700, 2000
PIECE = 64  # bytes per write: the peer trickles
RECORDS = 3000


class StrictPeer:
    """Serves one connection after another on one thread."""

    def __init__(self, stop_after_listing=False):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(TIMEOUT)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.stop_after_listing = stop_after_listing
        self.waits, self.failure, self.dropped = 0, None, 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(TIMEOUT)
                # Each small write goes out as it is made, as the kit's own.
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    self.converse(connection, connection.makefile("rb"))
                except (ConnectionResetError, BrokenPipeError):
                    self.dropped += 1  # a client that stopped a listing early
                except (OSError, AssertionError) as e:
                    self.failure = self.failure or repr(e)

    def trickle(self, connection, data):
        for at in range(0, len(data), PIECE):
            connection.sendall(data[at:at + PIECE])

    def converse(self, connection, stream):
        while True:
            message = read_message(stream)
            if message is None or message.get(b"func") == b"release2":
                return
            if message.get(b"func") != b"user-clients":
                continue
            unflushed = unacked = 0
            for i in range(RECORDS):
                record = frame([(b"client", b"ws%06d" % i), (b"MapState", b"1"),
                                (b"func", b"client-FstatInfo")])
                self.trickle(connection, record)
                unflushed += len(record)
                unacked += len(record)
                if unflushed > FLUSH_ABOVE:
                    self.trickle(connection, frame([(b"fseq", b"%d" % unflushed),
                                                    (b"func", b"flush1")]))
                    unflushed = 0
                while unacked > WAIT_ABOVE:
                    ack = read_message(stream)
                    assert ack is not None and ack.get(b"func") == b"flush2", ack
                    unacked -= int(ack[b"fseq"])
                    self.waits += 1
            self.trickle(connection, frame([(b"func", b"release")]))
            if self.stop_after_listing:
                # Gone as a careful server goes: its end of the stream
                # closed, what the client still sends read to its end. A
                # close with the client's acknowledgements unread would be
                # a reset, which may take the listing's last bytes with it.
                connection.shutdown(socket.SHUT_WR)
                while stream.read(4096):
                    pass
                return

    def close(self):
        # Shutting the listener down wakes the accept it waits in.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(TIMEOUT)
        self.listener.close()


class StrictPeerTest(ScratchTest):
    def peer(self, **options):
        peer = StrictPeer(**options)
        self.addCleanup(peer.close)
        return peer

    def test_listings_finish_streamed_stopped_early_and_whole(self):
        peer = self.peer()
        with kestrana.Client(port=peer.address, user="admin", timeout=TIMEOUT) as c:
            names = [r["client"] for r in c.run_iter("clients")]
            self.assertEqual(names, ["ws%06d" % i for i in range(RECORDS)])
            # Stopped early: the protocol cannot end a command, so the
            # connection is dropped, and the next command opens another.
            for n, record in enumerate(c.run_iter("clients")):
                if n == 10:
                    break
            del record
            self.assertEqual(len(c.run("clients", tagged=True)), RECORDS)
        self.assertIsNone(peer.failure)
        self.assertEqual(peer.dropped, 1)
        self.assertGreater(peer.waits, 3 * RECORDS // 200)

    def test_a_server_gone_after_the_listing_fails_nothing(self):
        peer = self.peer(stop_after_listing=True)
        c = kestrana.Client(port=peer.address, user="admin", timeout=TIMEOUT)
        c.open()
        self.assertEqual(sum(1 for _ in c.run_iter("clients")), RECORDS)
        c.close()  # raises if ending the connection failed
        self.assertIsNone(peer.failure)


def info(level, text, severity=1):
    """A message of the given severity (1: information, 2: a warning) at
    a level (its generic code), as a server sends it."""
    code = (severity << 28) | (level << 16) | (1 << 10) | 1
    return frame([(b"code0", b"%d" % code), (b"fmt0", text), (b"func", b"client-Message")])


def levelled(connection, stream, message):
    """Every byte trickled: the listing has three workspaces that read 0,
    and each fstat is answered with information lines at levels 0, 1 and 2
    and a warning."""
    func = message.get(b"func")
    if func == b"user-clients":
        answer = b"".join(frame([(b"client", b"ws%d" % i), (b"Owner", b"jo"),
                                 (b"MapState", b"0"), (b"func", b"client-FstatInfo")])
                          for i in range(3))
    else:
        answer = (info(0, b"depotFile //depot/foo") + info(1, b"headRev 3") +
                  info(2, b"otherOpen jo@ws9") + info(1, b"a warning", 2))
    answer += frame([(b"func", b"release")])
    for at in range(0, len(answer), PIECE):
        connection.sendall(answer[at:at + PIECE])


class LevelPrefixes(ScratchTest):
    def test_information_lines_keep_their_levels(self):
        peer = ScriptedPeer(levelled)
        self.addCleanup(peer.close)
        with kestrana.Client(port=peer.address, user="jo", timeout=TIMEOUT) as c:
            result = c.run("fstat", "//depot/foo", client="ws0")
        self.assertEqual(result.info, ["depotFile //depot/foo", "... headRev 3",
                                       "... ... otherOpen jo@ws9"])
        self.assertEqual(result.warnings, ["a warning"])
        env = clean_environment()
        env.update(ZQUSER="jo", ZQPORT=peer.address)
        py = self.run_program([sys.executable, EXAMPLE_TOOL], env, cwd=self.dir)
        cpp = self.run_program([SETMAPSTATE], env, cwd=self.dir)
        self.assertEqual(py, cpp)
        self.assertEqual(cpp[0].count(b"\n... ... otherOpen jo@ws9\n"), 3)


class OneThreadForEveryConnection(ScratchTest):
    """The Python tool against the tool tests' one-thread server
    (tests/tool/singlethreadpeer.h), which serves the listing and the
    commands at once and, while its window is full, reads the listing
    connection alone: the tool must acknowledge the listing while a command
    waits, and print there what the C++ tool prints."""

    def run_against_peer(self, argv, options):
        """A tool's (stdout, stderr, status), and what the peer saw."""
        peer = subprocess.Popen([SINGLETHREADPEER, *options], stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(lambda: (peer.kill(), peer.wait()))
        line = peer.stdout.readline()
        self.assertTrue(line.startswith("listening "), line)
        env = clean_environment()
        env.update({k: v for k, v in os.environ.items() if k == "ZQDEBUG"})
        # The tool's waits end well before the peer's own deadline, so that
        # a stall shows as the tool's error.
        env.update(ZQUSER="admin", ZQHOST="toolhost", ZQPORT=line.split()[1], ZQTIMEOUT="5")
        result = self.run_program(argv, env, cwd=self.dir)
        return result, peer.communicate(timeout=TIMEOUT)[0].splitlines()

    def test_the_tools_trace_alike(self):
        # The kit's trace lines come out among the output as the C++ tool
        # prints them. The two connections' lines interleave as their
        # threads go, so they are compared as a whole, each line as often.
        env = dict(os.environ, ZQDEBUG="rpc=3,net=1")
        with unittest.mock.patch.dict(os.environ, env):
            py, _ = self.run_against_peer([sys.executable, EXAMPLE_TOOL], [])
            cpp, _ = self.run_against_peer([SETMAPSTATE], [])
        self.assertEqual(cpp[1:], (b"", 0))
        self.assertEqual(py[1:], cpp[1:])
        def lines(out):  # each run has a peer, and ports, of its own
            return Counter(re.sub(rb"127\.0\.0\.1:\d+", b"ADDRESS", out).splitlines())

        self.assertEqual(lines(py[0]), lines(cpp[0]))
        self.assertGreater(py[0].count(b"\nRpcRecvBuffer "), 50)

    def test_the_tools_finish_alike(self):
        for options in ([], ["--compress"], ["--opening-ms", "2000"]):
            with self.subTest(options=options):
                py, py_seen = self.run_against_peer([sys.executable, EXAMPLE_TOOL], options)
                cpp, cpp_seen = self.run_against_peer([SETMAPSTATE], options)
                self.assertEqual(cpp[1:], (b"", 0))
                self.assertEqual(py, cpp)
                self.assertEqual(py_seen, cpp_seen)
                commands = [l for l in py_seen if l.startswith("updated ")]
                self.assertEqual(len(commands), py[0].count(b"Executing "))
                self.assertIn("updated ws4 dee h4", commands)
                self.assertEqual([l for l in py_seen if l not in commands], ["dropped 0"])


if __name__ == "__main__":
    unittest.main()
