"""Fixtures of the Python module's tests: a scratch directory, zqd's
database made from a workspace file, zqd serving TCP on a port the system
picked, a server that accepts and never answers, a program's run with its
outputs, and the framing of messages for peers of the tests' own.

Nothing here sleeps: a TCP server is ready once it has printed the address
it listens on, and a program's outputs are read until it ends.
"""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

ZQD = os.environ["KS_ZQD"]
SETMAPSTATE = os.environ["KS_SETMAPSTATE"]
TLSCERTS = os.environ["KS_TLSCERTS"]
SINGLETHREADPEER = os.environ["KS_SINGLETHREADPEER"]
SOURCE_DIR = os.environ["KS_SOURCE_DIR"]
EXAMPLE_TOOL = os.path.join(SOURCE_DIR, "examples", "python", "setmapstate.py")
DEMO_WORKSPACES = os.path.join(SOURCE_DIR, "examples", "workspaces.txt")

# The bound on every wait of a test on the server, so that a mistake ends
# the test instead of hanging it.
TIMEOUT = 20


def frame(variables):
    """One message on the wire: its variables (name, value) in order."""
    body = b"".join(name + b"\0" + struct.pack("<I", len(value)) + value + b"\0"
                    for name, value in variables)
    length = struct.pack("<I", len(body))
    return bytes([length[0] ^ length[1] ^ length[2] ^ length[3]]) + length + body


def read_message(stream):
    """The next message from a file over a socket, as a dict of its
    variables (the first of each name); None at the end of the stream."""
    head = stream.read(5)
    if len(head) < 5:
        return None
    body = stream.read(struct.unpack("<I", head[1:])[0])
    variables, at = {}, 0
    while at < len(body):
        end = body.index(b"\0", at)
        size = struct.unpack("<I", body[end + 1:end + 5])[0]
        variables.setdefault(body[at:end], body[end + 5:end + 5 + size])
        at = end + 6 + size
    return variables


def clean_environment():
    """The environment without the kit's settings, which the tests give."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZQ")}
    # Programs write their output as they do by default, buffered.
    env.pop("PYTHONUNBUFFERED", None)
    env["ZQTIMEOUT"] = str(TIMEOUT)
    return env


def workspace_file(records):
    """A workspace file of records, each a list of (field, value)."""
    return "\n".join("".join(f"{name}: {value}\n" if value else f"{name}:\n"
                             for name, value in record) for record in records)


class ScratchTest(unittest.TestCase):
    """A test with a directory of its own, and the settings cleared."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrana-py-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        env = clean_environment()
        os.environ.clear()
        os.environ.update(env)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode="w"):
        with open(self.path(name), mode) as f:
            f.write(text)
        return self.path(name)

    def database(self, text, name="ws.db"):
        """A database made from a workspace file's text (str or bytes)."""
        source = self.write(name + ".txt", text, "wb" if isinstance(text, bytes) else "w")
        subprocess.run([ZQD, "-d", self.path(name), "--import", source], check=True)
        return self.path(name)

    def export(self, db):
        return subprocess.run([ZQD, "-d", db, "--export"], check=True,
                              capture_output=True).stdout

    def rsh(self, db, *options):
        """The rsh: address of zqd serving db on a pipe."""
        return "rsh:" + " ".join([ZQD, "-i", "-d", db, *options])

    def serve(self, db, *options):
        """zqd on a loopback TCP port; returns its address."""
        server = subprocess.Popen([ZQD, "-p", "127.0.0.1:0", "-d", db, *options],
                                  stdout=subprocess.PIPE, stderr=open(self.path("zqd.err"), "w"),
                                  text=True)
        self.addCleanup(lambda: (server.terminate(), server.wait()))
        line = server.stdout.readline()
        self.assertTrue(line.startswith("zqd listening on "), line)
        return line.split()[-1]

    def silent_server(self):
        """A loopback port that accepts connections and never answers."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        return listener, "127.0.0.1:%d" % listener.getsockname()[1]

    def run_program(self, argv, env, cwd=None):
        """A program's (stdout, stderr, status) as bytes, stdin /dev/null."""
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, cwd=cwd)
        return done.stdout, done.stderr, done.returncode
