"""kestrana.Client against zqd: listings, failures, passwords, timeouts,
TLS, character sets and callbacks."""
import hashlib
import inspect
import subprocess
import unittest

import kestrana
from kstest import ScratchTest, TLSCERTS, TIMEOUT, workspace_file

RECORDS = [
    [("Client", "ws1"), ("Owner", "jo"), ("Host", "hostA"), ("MapState", "0"),
     ("Description", "Jo's main workspace")],
    [("Client", "ws2"), ("Owner", "jo"), ("Host", ""), ("MapState", "")],
    [("Client", "ws3"), ("Owner", "ann"), ("Root", "/r3")],
]


def as_listed(record):
    """A record as the server lists it: the name of the workspace is
    `client` there."""
    return {("client" if name == "Client" else name): value for name, value in record}


class Listing(ScratchTest):
    def setUp(self):
        super().setUp()
        self.db = self.database(workspace_file(RECORDS))
        self.port = self.rsh(self.db)

    def test_tagged_records_are_dicts_in_field_order(self):
        with kestrana.Client(port=self.port, user="admin") as c:
            result = c.run("clients", tagged=True)
            self.assertEqual(result.records, [as_listed(r) for r in RECORDS])
            self.assertEqual([list(r) for r in result], [list(as_listed(r)) for r in RECORDS])
            self.assertEqual((len(result), result.info, result.warnings), (3, [], []))
            self.assertEqual(c.run("clients").records, result.records)  # the default
            # Untagged, the kit shows each record as information lines, with
            # the prefix of their level as the kit prints them.
            lines = c.run("clients", tagged=False).info
            self.assertEqual(lines[:6], ["... client ws1", "... Owner jo", "... Host hostA",
                                         "... MapState 0",
                                         "... Description Jo's main workspace", ""])

    def test_untagged_connection_gets_the_servers_lines(self):
        with kestrana.Client(port=self.port, user="admin", tagged=False) as c:
            result = c.run("clients", tagged=True)
        self.assertEqual(result.records, [])
        self.assertEqual(len(result.info), 3)
        self.assertTrue(result.info[2].startswith("Client ws3 "), result.info)

    def test_command_identity_is_for_that_command_only(self):
        with kestrana.Client(port=self.port, user="admin", client="mine", host="h0") as c:
            result = c.run("fstat", "//depot/foo", client="ws2", user="jo", host="hostB")
            self.assertEqual(result.warnings, ["//depot/foo - no such file(s)."])
            self.assertEqual((c.client, c.user, c.host), ("mine", "admin", "h0"))
        self.assertIn(b"Client: ws2\nOwner: jo\nHost:\nMapState: 1\n", self.export(self.db))

    def test_failing_command_raises_with_severity_and_text(self):
        with kestrana.Client(port=self.port, user="admin") as c:
            cases = [(("nosuch",), {}, "Unknown command 'nosuch'."),
                     (("fstat", "//depot/foo"), {"client": "ws9"},
                      "Client 'ws9' unknown - use 'client' command to create it.")]
            for args, names, text in cases:
                with self.subTest(args=args):
                    with self.assertRaises(kestrana.CommandError) as caught:
                        c.run(*args, **names)
                    e = caught.exception
                    self.assertEqual((e.text, str(e)), (text, text))
                    self.assertEqual(e.severity, kestrana.Severity.FAILED)
                    self.assertIsInstance(e.generic, int)
                    self.assertEqual(len(e.codes), 1)  # the server's code of its message
                    self.assertNotIn(e.codes[0], (0, kestrana.RPC_CLOSED))
                    self.assertIsInstance(e.result, kestrana.Result)
            # The connection goes on.
            self.assertEqual(len(c.run("clients", tagged=True)), 3)

    def test_arguments_must_be_text(self):
        with kestrana.Client(port=self.port, user="admin") as c:
            self.assertRaises(TypeError, c.run, "fstat", 5)
            self.assertRaises(ValueError, c.run, "fstat", "a\0b")
            self.assertEqual(len(c.run("clients", tagged=True)), 3)

    def test_calls_are_checked_as_python_checks_them(self):
        with kestrana.Client(port=self.port, user="admin") as c:
            wrong = [(c.run, (), {}, "missing its required argument 'command'"),
                     (c.run, ("clients",), {"command": "clients"}, "multiple values for argument"),
                     (c.run, ("clients",), {"tagget": True}, "unexpected keyword argument 'tagget'"),
                     (c.run_iter, ("clients",), {"ui": None}, "unexpected keyword argument 'ui'"),
                     (c.run, ("clients",), {"ui": 5}, "ui must be a kestrana.ClientUser, not int")]
            for method, args, names, text in wrong:
                with self.subTest(method=method.__name__, names=names):
                    with self.assertRaises(TypeError) as caught:
                        method(*args, **names)
                    self.assertIn(text, str(caught.exception))
            # Keywords made at run time match as those written in the call.
            names = {"".join(["tag", "ged"]): True, "user": "admin"}
            self.assertEqual(len(c.run("clients", **names)), 3)
            self.assertEqual(len(list(c.run_iter("clients", **names))), 3)
            self.assertEqual(len(c.run(command="clients", tagged=True)), 3)
            self.assertEqual(str(inspect.signature(c.run_iter)),
                             "(command, *args, tagged=True, client=None, user=None, host=None)")

    def test_stream_keeps_its_client_alive(self):
        stream = kestrana.Client(port=self.port, user="admin").run_iter("clients")
        self.assertEqual([r["client"] for r in stream], ["ws1", "ws2", "ws3"])
        stream = kestrana.Client(port=self.port, user="admin").run_iter("clients")
        next(stream)
        del stream  # the command ends, then its client

    def test_connection_failure_has_the_kits_text(self):
        with self.assertRaises(kestrana.ConnectionError) as caught:
            kestrana.Client(port="rsh:/nonexistent/zqd -i").open()
        # The port came from the program, not from $ZQPORT: the kit's text
        # does not point at the setting.
        self.assertTrue(caught.exception.text.startswith(
            "Connect to server failed.\n"), caught.exception.text)
        self.assertNotIsInstance(caught.exception, kestrana.Timeout)

    def test_a_lost_connection_raises_connection_error(self):
        port = self.rsh(self.db, "--exit-after", "1")
        with kestrana.Client(port=port, user="admin") as c:
            with self.assertRaises(kestrana.ConnectionError) as caught:
                c.run("clients", tagged=True)
            self.assertEqual(caught.exception.result.records, [as_listed(RECORDS[0])])
            self.assertEqual(caught.exception.text, "Partner exited unexpectedly.")
            self.assertTrue(c.dropped)
            # Said once: ending the connection has nothing more to report.
            c.close()


def digest(password):
    return hashlib.md5(password.encode()).hexdigest().upper()


class Passwords(ScratchTest):
    def setUp(self):
        super().setUp()
        db = self.database(workspace_file(RECORDS))
        users = self.write("users", f"jo {digest('s3cret')}\n")
        self.port = self.rsh(db, "-u", users)

    def test_wrong_password_fails_the_command(self):
        with kestrana.Client(port=self.port, user="jo", password="wrong") as c:
            with self.assertRaises(kestrana.CommandError) as caught:
                c.run("clients", tagged=True)
            self.assertEqual(caught.exception.text, "Password invalid.")
            self.assertEqual(caught.exception.result.records, [])
        with kestrana.Client(port=self.port, user="jo", password="s3cret") as c:
            self.assertEqual(len(c.run("clients", tagged=True)), 3)

    def test_callbacks_of_a_subclass(self):
        class Lister(kestrana.ClientUser):
            def __init__(self, fail=None):
                super().__init__()
                self.fail, self.names = fail, []

            def output_stat(self, record):
                if self.fail:
                    raise self.fail
                self.names.append(record["client"])

        with kestrana.Client(port=self.port, user="jo", password="s3cret") as c:
            ui = Lister()
            self.assertIsNone(c.run("clients", ui=ui))
            self.assertEqual(ui.names, ["ws1", "ws2", "ws3"])
            # What a callback raises comes out of run, after the command,
            # and the connection goes on.
            with self.assertRaises(KeyError):
                c.run("clients", ui=Lister(KeyError("no")))
            self.assertEqual(len(c.run("clients", tagged=True)), 3)

    def test_callbacks_not_overridden_keep_the_kits_defaults(self):
        class Errors(kestrana.ClientUser):
            def __init__(self):
                super().__init__()
                self.texts = []

            def output_error(self, text):
                self.texts.append(text)

        ui = Errors()
        with kestrana.Client(port=self.port, user="jo", password="bad") as c:
            c.run("clients", ui=ui)  # the kit's HandleError formats, output_error gets it
        self.assertEqual(ui.texts, ["Password invalid.\n"])


class Timeouts(ScratchTest):
    def test_silent_server_times_out(self):
        listener, address = self.silent_server()
        c = kestrana.Client(port=address, user="admin", timeout=1)
        self.assertEqual(c.timeout, 1)
        c.open()
        with self.assertRaises(kestrana.Timeout) as caught:
            c.run("clients", tagged=True)
        e = caught.exception
        self.assertIsInstance(e, kestrana.ConnectionError)
        self.assertIn(address, e.text)
        self.assertIn("1 second", e.text)
        self.assertTrue(c.dropped)

    def test_negative_timeout_is_refused(self):
        self.assertRaises(ValueError, kestrana.Client, timeout=-1)


class Tls(ScratchTest):
    def test_tls_with_a_ca_file(self):
        lines = subprocess.run([TLSCERTS, self.dir], check=True, capture_output=True,
                               text=True).stdout.split()
        files = dict(line.split("=", 1) for line in lines)
        db = self.database(workspace_file(RECORDS))
        address = self.serve(db, "--tls-cert", files["server"], "--tls-key", files["serverKey"])
        with kestrana.Client(port="tls:" + address, user="admin", tls_ca=files["ca"]) as c:
            self.assertEqual(c.tls_ca, files["ca"])
            self.assertEqual(len(c.run("clients", tagged=True)), 3)
        # The system's store does not know the test's CA.
        with self.assertRaises(kestrana.ConnectionError) as caught:
            kestrana.Client(port="tls:" + address, user="admin", tls_ca="").open()
        self.assertIn(f"TLS verification of {address} failed:", caught.exception.text)


class Charsets(ScratchTest):
    def test_iso8859_1_translates_both_ways(self):
        records = [[("Client", "wé"), ("Owner", "zoë"), ("MapState", "0"),
                    ("Description", "Café crème")]]
        db = self.database(workspace_file(records).encode("utf-8"))
        with kestrana.Client(port=self.rsh(db), user="admin", charset="iso8859-1",
                             client="wé") as c:
            self.assertEqual(c.charset, "iso8859-1")
            listed = c.run("clients", tagged=True).records
            self.assertEqual(listed, [{"client": "wé", "Owner": "zoë", "MapState": "0",
                                       "Description": "Café crème"}])
            streamed = list(c.run_iter("clients"))
            self.assertEqual(streamed, listed)
            result = c.run("fstat", "//depot/é", user="zoë")
            self.assertEqual(result.warnings, ["//depot/é - no such file(s)."])
        self.assertIn("MapState: 1\n".encode(), self.export(db))

    def test_without_translation_bytes_come_through(self):
        db = self.database(b"Client: w\xff\nOwner: o\nDescription: caf\xc3\xa9\n")
        with kestrana.Client(port=self.rsh(db), user="admin") as c:
            record = c.run("clients", tagged=True).records[0]
        self.assertEqual(record["Description"], "café")
        self.assertEqual(record["client"].encode("utf-8", "surrogateescape"), b"w\xff")

    def test_unknown_charset_fails_the_connection(self):
        with self.assertRaises(kestrana.ConnectionError) as caught:
            kestrana.Client(port="rsh:/bin/false", charset="klingon").open()
        self.assertIn("klingon", caught.exception.text)


if __name__ == "__main__":
    unittest.main()
