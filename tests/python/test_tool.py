"""The Python setmapstate against the C++ one: on the same server state each
prints the same bytes on standard output and standard error, exits with the
same status and leaves the same database."""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import unittest

from kstest import (DEMO_WORKSPACES, EXAMPLE_TOOL, SETMAPSTATE, ScratchTest, ZQD,
                    clean_environment)

# Every way a record can read: map states that read as 0 and that do not,
# fields missing or empty, a host that carries over, names that are not
# UTF-8.
GENERATED = b"".join([
    b"Client: a0\nOwner: jo\nHost: hostA\nMapState: 0\n\n",
    b"Client: a1\nOwner: jo\nMapState:\n\n",                 # the last host carries over
    b"Client: a2\nOwner: ann\nHost:\nMapState: abc\n\n",
    b"Client: a3\nOwner: ann\nMapState: 1\n\n",
    b"Client: a4\nOwner: bo\nHost: h4\nMapState:  +000\n\n",
    b"Client: a5\nOwner: bo\nMapState: -0x1\n\n",
    b"Client: a6\nOwner: bo\nMapState: 4294967296\n\n",
    b"Client: a7\nOwner: cy\nMapState: 007\n\n",
    b"Client: a8\nOwner: cy\n\n",                             # no map state: left alone
    b"Owner: nobody\nMapState: 0\n\n",                        # no client name
    b"Client:\nOwner: nobody\nMapState: 0\n\n",
    b"Client: a9\nMapState: 0\n\n",                           # no owner
    b"Client: b0\nOwner:\nMapState: 0\n\n",
    b"Client: caf\xc3\xa9\nOwner: z\xc3\xb6e\nHost: h\xc3\xb8st\nMapState: 0\n\n",
    b"Client: raw\xff\nOwner: o\xfe\nMapState: 0\n\n",
    b"Client: long\nOwner: " + b"o" * 3000 + b"\nMapState: 0\nDescription: " + b"d" * 5000 + b"\n",
])


def digest(password):
    return hashlib.md5(password.encode()).hexdigest().upper()


class SameOutput(ScratchTest):
    def compare(self, workspaces, zqd_options=(), env_extra=None, port=None):
        """Runs both tools, each on its own copy of the database, and
        compares what they print, their status and the databases after."""
        # Each comparison has databases of its own: a database is more than
        # its main file.
        self.runs = getattr(self, "runs", 0) + 1
        db = self.database(workspaces, f"ws{self.runs}.db")
        copies = {}
        results = {}
        for name, argv in (("cpp", [SETMAPSTATE]), ("py", [sys.executable, EXAMPLE_TOOL])):
            # The same address for both (the tools may name it): the same
            # relative path, each in a directory of its own.
            where = self.path(f"{name}{self.runs}")
            os.mkdir(where)
            copies[name] = os.path.join(where, "ws.db")
            shutil.copy(db, copies[name])
            env = clean_environment()
            env.update(ZQUSER="admin", ZQPORT=port or self.rsh("ws.db", *zqd_options))
            env.update(env_extra or {})
            results[name] = self.run_program(argv, env, cwd=where)
        self.assertEqual(results["py"], results["cpp"])
        self.assertEqual(self.export(copies["py"]), self.export(copies["cpp"]))
        return results["cpp"]

    def test_demo_database(self):
        with open(DEMO_WORKSPACES, "rb") as f:
            out, err, status = self.compare(f.read())
        self.assertEqual((err, status), (b"", 0))
        self.assertEqual(out.count(b"\n"), 7)

    def test_generated_database(self):
        out, err, status = self.compare(GENERATED)
        self.assertEqual(status, 0)
        self.assertIn(b"Executing zq -c a1 -u jo fstat //depot/foo\n", out)
        self.assertIn(b"setmapstate: skipping workspace a9: the record has no owner\n", err)
        self.assertIn(b"Executing zq -c raw\xff -u o\xfe fstat", out)

    def test_failures(self):
        users = self.write("users", f"bo {digest('other')}\n")
        cases = {
            "a command fails": (["-u", users], {"ZQPASSWD": "s3cret"}),
            "the listing is cut": (["--exit-after", "3"], {}),
            "the inner connection is lost": (["--exit-after-fstat", "1"], {}),
            "no such character set": ([], {"ZQCHARSET": "klingon"}),
        }
        for what, (options, env) in cases.items():
            with self.subTest(what):
                out, err, status = self.compare(GENERATED, options, env)
                self.assertEqual(status, 1)
                self.assertNotEqual(err, b"")

    def test_debug_settings_refused_are_told_alike(self):
        out, err, status = self.compare(GENERATED, env_extra={"ZQDEBUG": "bogus=1,rpc=x,net=0"})
        self.assertEqual(status, 0)
        self.assertEqual(err.splitlines()[:2], [
            b"setmapstate: warning: ignoring ZQDEBUG setting 'bogus=1': no debug category "
            b"has that name",
            b"setmapstate: warning: ignoring ZQDEBUG setting 'rpc=x': its level is not a number"])

    def test_output_that_cannot_be_written(self):
        results = {}
        for name, argv in (("cpp", [SETMAPSTATE]), ("py", [sys.executable, EXAMPLE_TOOL])):
            def run(stdout, db):
                env = clean_environment()
                env.update(ZQUSER="admin", ZQPORT=self.rsh(self.database(GENERATED, db)))
                return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                      stderr=subprocess.PIPE, timeout=120)
            with open("/dev/full", "wb") as full:
                done = run(full, name + "-full.db")
            # Standard output read by nobody: the tools end as the signal ends them.
            reader, writer = os.pipe()
            os.close(reader)
            gone = run(writer, name + "-gone.db")
            os.close(writer)
            results[name] = (done.stderr, done.returncode, gone.returncode)
        self.assertEqual(results["py"], results["cpp"])
        self.assertTrue(results["cpp"][0].endswith(
            b"setmapstate: can't write standard output: No space left on device\n"))
        self.assertEqual(results["cpp"][1], 1)
        self.assertEqual(results["cpp"][2], -signal.SIGPIPE)

    def test_errors_come_after_the_lines_before_them(self):
        users = self.write("users", f"bo {digest('other')}\n")
        results = {}
        for name, argv in (("cpp", [SETMAPSTATE]), ("py", [sys.executable, EXAMPLE_TOOL])):
            env = clean_environment()
            env.update(ZQUSER="admin", ZQPASSWD="s3cret",
                       ZQPORT=self.rsh(self.database(GENERATED, name + ".db"), "-u", users))
            results[name] = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                           timeout=120).stdout
        self.assertEqual(results["py"], results["cpp"])
        self.assertIn(b"fstat //depot/foo\nWorkspace a4: Password invalid.\n", results["cpp"])

    def test_no_server(self):
        listener, address = self.silent_server()
        listener.close()  # nothing listens there any more
        out, err, status = self.compare(GENERATED, port=address)
        self.assertEqual((out, status), (b"", 1))
        self.assertTrue(err.startswith(b"Connect to server failed; check $ZQPORT.\n"), err)

    def test_silent_server(self):
        listener, address = self.silent_server()
        out, err, status = self.compare(GENERATED, port=address, env_extra={"ZQTIMEOUT": "1"})
        self.assertEqual((out, status), (b"", 1))
        self.assertIn(b"No answer from " + address.encode(), err)


if __name__ == "__main__":
    unittest.main()
