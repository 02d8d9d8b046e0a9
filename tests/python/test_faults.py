"""What a stranger's script can do to the module: callbacks that return or
raise the wrong thing, one Client shared by threads, a command started
from inside another, Ctrl-C while the server is silent, objects that were
never initialised, a Client dropped while its server stalls. Whatever can
crash or hang the interpreter runs in an interpreter of its own, which
must end in time with the output the test expects."""
import logging
import os
import signal
import subprocess
import sys
import textwrap
import unittest

import kestrana
import peers
from kstest import TIMEOUT, ScratchTest, clean_environment, workspace_file

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = "import os, sys, threading, kestrana, peers\n"


def workspaces(count):
    return workspace_file([[("Client", "ws%02d" % i), ("Owner", "jo"), ("MapState", "0")]
                           for i in range(count)])


class Child(ScratchTest):
    """Runs a script in an interpreter of its own."""

    def start(self, script, **options):
        return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                                cwd=HERE, env=clean_environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **options)

    def finish(self, child):
        """(stdout, stderr, status); a child that hangs fails the test."""
        try:
            out, err = child.communicate(timeout=3 * TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            self.fail("the interpreter hung:\n" + out + err)
        return out, err, child.returncode

    def script(self, script, expect, **options):
        out, err, status = self.finish(self.start(script, **options))
        self.assertEqual((status, out), (0, expect), err)

    def peer(self, answer):
        peer = peers.ScriptedPeer(answer)
        self.addCleanup(peer.close)
        return peer


class Callbacks(Child):
    def test_a_callback_of_the_wrong_kind_never_unwinds_through_the_kit(self):
        # A prompt that returns None fails in the encoder with TypeError:
        # raised by run, with the command's identity put back, and the
        # client goes on.
        peer = self.peer(peers.asking(b"Password: "))
        self.script(f"""
            class Bad(kestrana.ClientUser):
                def prompt(self, message, no_echo):
                    return None
            class Good(kestrana.ClientUser):
                def prompt(self, message, no_echo):
                    return "yes"
                def output_stat(self, record):
                    print(record)
            c = kestrana.Client(port="{peer.address}", user="jo", timeout={TIMEOUT})
            try:
                c.run("login", user="other", ui=Bad())
            except TypeError as e:
                print("TypeError")
            print(c.user)
            c.run("login", ui=Good())
            c.close()
            """, "TypeError\njo\n{'answer': 'yes'}\n")

    def test_what_each_callback_raises_comes_out_of_run(self):
        db = self.database(workspaces(3))
        port = self.rsh(db)
        self.script(f"""
            class Raiser(kestrana.ClientUser):
                def __init__(self, where, error):
                    super().__init__()
                    self.where, self.error = where, error
                def output_stat(self, record):
                    if self.where == "stat": raise self.error
                    super().output_stat(record)
                def output_info(self, level, text):
                    if self.where == "info": raise self.error
                def handle_error(self, error):
                    if self.where == "error": raise self.error
            c = kestrana.Client(port="{port}", user="admin", timeout={TIMEOUT})
            for where, command in (("stat", "clients"), ("info", "clients"),
                                   ("error", "nosuch")):
                for error in (KeyError("k"), SystemExit(3), MemoryError(), StopIteration()):
                    try:
                        c.run(command, user="other", client="x", ui=Raiser(where, error))
                        print(where, "nothing")
                    except BaseException as e:
                        print(where, type(e).__name__, c.user, c.client != "x")
            print(len(c.run("clients")))
            """, "".join(f"{w} {e} admin True\n" for w in ("stat", "info", "error")
                         for e in ("KeyError", "SystemExit", "MemoryError", "StopIteration"))
            + "3\n")

    def test_a_raising_callback_ends_the_command_at_once(self):
        # Neither a listing without end nor a server gone silent after one
        # record keeps run from raising.
        for answer in (peers.endless, peers.one_then_silent):
            with self.subTest(answer=answer.__name__):
                peer = self.peer(answer)
                self.script(f"""
                    class Stop(kestrana.ClientUser):
                        def output_stat(self, record):
                            raise LookupError(record["client"])  # str() is the name
                    c = kestrana.Client(port="{peer.address}", user="jo")
                    try:
                        c.run("clients", ui=Stop())
                    except LookupError as e:
                        print("raised", e)
                    c.close()
                    """, "raised ws000000\n")

    def test_a_command_inside_a_callback_raises_and_the_outer_goes_on(self):
        db = self.database(workspaces(3))
        port = self.rsh(db)
        prompting = self.peer(peers.asking(b"Password: "))
        self.script(f"""
            class Nested(kestrana.ClientUser):
                def __init__(self, c, how):
                    super().__init__()
                    self.c, self.how, self.seen = c, how, []
                def nested(self):
                    try:
                        self.how(self.c)
                        self.seen.append("ran")
                    except RuntimeError:
                        self.seen.append("refused")
                def output_stat(self, record):
                    self.nested()
                    self.seen.append(record.get("client") or record.get("answer"))
                def prompt(self, message, no_echo):
                    self.nested()
                    return "yes"
            ways = (lambda c: c.run("clients"), lambda c: list(c.run_iter("clients")),
                    lambda c: c.close(), lambda c: c.open())
            for port, command in (("{port}", "clients"), ("{prompting.address}", "login")):
                c = kestrana.Client(port=port, user="admin", timeout={TIMEOUT})
                for how in ways:
                    ui = Nested(c, how)
                    c.run(command, ui=ui)
                    print(ui.seen)
                c.close()
            """, "['refused', 'ws00', 'refused', 'ws01', 'refused', 'ws02']\n" * 4 +
            "['refused', 'refused', 'yes']\n" * 4)

    def test_a_lost_connection_under_a_callback_object_raises(self):
        db = self.database(workspaces(50))
        port = self.rsh(db, "--exit-after", "5")
        self.script(f"""
            class Count(kestrana.ClientUser):
                records = 0
                def output_stat(self, record):
                    Count.records += 1
            c = kestrana.Client(port="{port}", user="admin", timeout={TIMEOUT})
            try:
                c.run("clients", ui=Count())
                print("nothing")
            except kestrana.ConnectionError as e:
                print(Count.records, e.text, kestrana.RPC_CLOSED in e.codes, c.dropped)
            """, "5 Partner exited unexpectedly. True True\n")

    def test_handle_error_tells_a_failure_from_a_warning(self):
        db = self.database(workspaces(1))
        with kestrana.Client(port=self.rsh(db), user="admin") as c:
            class Errors(kestrana.ClientUser):
                def __init__(self):
                    super().__init__()
                    self.seen = []

                def handle_error(self, error):
                    self.seen.append((error.severity, error.text, type(error)))

            ui = Errors()
            c.run("fstat", "//depot/foo", client="ws00", ui=ui)
            c.run("nosuch", ui=ui)
        self.assertEqual(ui.seen, [
            (kestrana.Severity.WARN, "//depot/foo - no such file(s).", kestrana.Error),
            (kestrana.Severity.FAILED, "Unknown command 'nosuch'.", kestrana.Error)])


class Uninitialised(Child):
    def test_an_instance_whose_init_never_ran_raises_type_error(self):
        calls = ["Client.__new__(Client).run('info')", "Client.__new__(Client).open()",
                 "Client.__new__(Client).close()", "Client.__new__(Client).port",
                 "Client.__new__(Client).dropped", "Client.__new__(Client).run_iter('x')",
                 "Client.__new__(Client).__exit__(None, None, None)",
                 "ClientUser.__new__(ClientUser).output_info(1, 'x')",
                 "ClientUser.__new__(ClientUser).prompt('x', True)",
                 "Client(port='rsh:/bin/true').run('x', ui=ClientUser.__new__(ClientUser))",
                 "Stream.__new__(Stream).close()", "next(Stream.__new__(Stream))",
                 "Stream.__new__(Stream).info"]
        self.script(f"""
            from kestrana import Client, ClientUser, Stream
            for call in {calls!r}:
                try:
                    eval(call)
                    print("no error")
                except TypeError as e:
                    print("never initialised" in str(e) or e)
            """, "True\n" * len(calls))


class Settings(ScratchTest):
    def test_a_timeout_is_an_int_or_a_float(self):
        self.assertEqual(kestrana.Client(timeout=1.5).timeout, 2)
        self.assertEqual(kestrana.Client(timeout=3).timeout, 3)
        for wrong in ("1", True, [1]):
            with self.subTest(timeout=wrong):
                with self.assertRaises(TypeError) as caught:
                    kestrana.Client(timeout=wrong)
                self.assertIn("timeout", str(caught.exception))
        self.assertRaises(ValueError, kestrana.Client, timeout=float("nan"))
        with self.assertRaises(TypeError) as caught:
            kestrana.Client(port=1666)
        self.assertIn("port", str(caught.exception))


class Charsets(ScratchTest):
    def test_a_failure_in_the_connections_charset_is_the_commands_error(self):
        db = self.database(workspaces(1))
        with kestrana.Client(port=self.rsh(db), user="admin", charset="iso8859-1") as c:
            with self.assertRaises(kestrana.CommandError) as caught:
                c.run("fstat", "//depot/foo", client="caf\xe9")
            self.assertEqual(caught.exception.text,
                             "Client 'caf\xe9' unknown - use 'client' command to create it.")


class Traces(ScratchTest):
    def test_trace_lines_go_where_the_program_says(self):
        db = self.database(workspaces(2))
        port = self.rsh(db)
        self.addCleanup(kestrana.set_trace, None)
        self.addCleanup(kestrana.set_debug, "0")
        lines, logged = [], []

        class Keep(logging.Handler):
            def emit(self, record):
                logged.append((record.name, record.levelname, record.getMessage()))

        logger = logging.getLogger("kestrana")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Keep())
        logger.propagate = False
        with kestrana.Client(port=port, user="admin") as c:
            kestrana.set_debug("rpc=1")
            kestrana.set_trace(lines.append)
            c.run("clients")
            kestrana.set_trace(logger)
            list(c.run_iter("clients"))  # traced on the stream's own thread
            kestrana.set_debug("0")
        self.assertIn("Rpc invoking user-clients", lines)
        self.assertIn(("kestrana", "DEBUG", "Rpc invoking user-clients"), logged)
        self.assertRaises(ValueError, kestrana.set_debug, "nosuch=1")
        self.assertRaises(TypeError, kestrana.set_trace, 5)


class Shared(Child):
    def test_threads_sharing_one_client_take_turns(self):
        db = self.database(workspaces(50))
        port = self.serve(db)
        self.script(f"""
            c = kestrana.Client(port="{port}", user="admin", timeout={TIMEOUT})
            counts, errors = [], []
            def work():
                try:
                    for _ in range(50):
                        counts.append(len(c.run("clients")))
                        counts.append(sum(1 for _ in c.run_iter("clients")))
                        c.user, c.client, c.port  # never the ClientApi
                except Exception as e:
                    errors.append(e)
            threads = [threading.Thread(target=work) for _ in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            print(errors, len(counts), set(counts))
            c.close()
            """, "[] 400 {50}\n")

    def test_a_stream_holds_its_client_until_it_ends(self):
        db = self.database(workspaces(5))
        port = self.serve(db)
        self.script(f"""
            c = kestrana.Client(port="{port}", user="admin", timeout={TIMEOUT})
            stream = c.run_iter("clients")
            first = next(stream)
            try:
                c.run("clients")
            except RuntimeError as e:
                print("refused")
            other = []
            t = threading.Thread(target=lambda: other.append(len(c.run("clients"))))
            t.start()
            rest = list(stream)  # the other thread waits for the stream's end
            t.join()
            print(1 + len(rest), other)
            stream = c.run_iter("clients")
            next(stream)
            c.close()  # from the thread that iterates: the stream ends first
            print(list(stream), c.is_open)
            """, "refused\n5 [5]\n[] False\n")


class Interrupts(Child):
    def interrupted(self, call):
        """A child that waits in `call` on a server that never answers,
        given one SIGINT once its command has reached the server."""
        peer = self.peer(peers.silent)
        child = self.start(f"""
            c = kestrana.Client(port="{peer.address}", user="jo", timeout=0)
            try:
                {call}
                print("returned")
            except KeyboardInterrupt:
                print("interrupted", c.user, c.is_open)
            c.close()
            print("closed")
            """)
        self.assertTrue(peer.commands.wait(TIMEOUT))
        child.send_signal(signal.SIGINT)
        out, err, status = self.finish(child)
        self.assertEqual((status, out), (0, "interrupted jo False\nclosed\n"), err)
        self.assertTrue(peer.ended.wait(TIMEOUT))  # the connection was dropped

    def test_one_ctrl_c_ends_a_wait_in_run(self):
        self.interrupted('c.run("clients", user="other")')

    def test_one_ctrl_c_ends_a_wait_in_run_iter(self):
        self.interrupted('list(c.run_iter("clients", user="other"))')

    def test_one_ctrl_c_ends_a_wait_under_a_callback_object(self):
        self.interrupted('c.run("clients", user="other", ui=kestrana.ClientUser())')

    def test_import_leaves_the_interrupt_as_the_program_set_it(self):
        # Ignored before the import (by the program, or by whoever started
        # it): still ignored after it. The default: still the default, so
        # the signal ends the process as a signal, not with the kit's 255.
        ignore = "import signal; signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        kill = "import kestrana, os, signal; os.kill(os.getpid(), signal.SIGINT); print('alive')"
        for name, script, options, status, out in (
                ("ignored by the program", ignore + kill, {}, 0, "alive\n"),
                ("ignored at start", kill,
                 {"preexec_fn": lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)}, 0,
                 "alive\n"),
                ("the default", "import signal; signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                 + kill, {}, -signal.SIGINT, ""),
                ("Python's own", "try:\n    " + kill.replace("; ", "\n    ") +
                 "\nexcept KeyboardInterrupt:\n    print('KeyboardInterrupt')", {}, 0,
                 "KeyboardInterrupt\n")):
            with self.subTest(name):
                child = subprocess.Popen([sys.executable, "-c", script], cwd=HERE,
                                         env=clean_environment(), stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, **options)
                got = self.finish(child)
                self.assertEqual((got[2], got[0]), (status, out), got[1])


class Ending(Child):
    def test_closing_a_stream_ends_a_listing_without_end(self):
        peer = self.peer(peers.endless)
        self.script(f"""
            c = kestrana.Client(port="{peer.address}", user="jo", timeout={TIMEOUT})
            stream = c.run_iter("clients")
            print([next(stream)["client"] for _ in range(3)])
            stream.close()
            for n, r in enumerate(c.run_iter("clients")):
                if n == 2:
                    break  # dropping the stream ends it too
            print(c.is_open)
            """, "['ws000000', 'ws000001', 'ws000002']\nFalse\n")

    def test_a_client_dropped_without_close_never_hangs_the_interpreter(self):
        # The server is a thread of the same interpreter, which ends the
        # connection a moment after the client does: it runs only if the
        # destructor's wait lets go of the GIL. A server that never ends it
        # is waited for within a bound.
        for at_end in ("lambda: time.sleep(0.2)", "threading.Event().wait"):
            with self.subTest(at_end=at_end):
                self.script(f"""
                    import time
                    peer = peers.ScriptedPeer(peers.listing(3), at_end={at_end})
                    c = kestrana.Client(port=peer.address, user="jo", timeout=0)
                    print(len(c.run("clients", tagged=True)))
                    del c
                    print("gone")
                    """, "3\ngone\n")


if __name__ == "__main__":
    unittest.main()
