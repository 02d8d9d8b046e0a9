"""ClientUser.prompt against a peer that asks (zqd never does): the
smallest server that speaks the wire on a loopback port, asks one question
per command and answers with a record naming what it was told."""
import socket
import threading
import unittest

import kestrana
from kstest import ScratchTest, frame, read_message


class AskingPeer:
    """One connection: each command gets a question, then a record with
    the answer, then its release."""

    def __init__(self, question, no_echo):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.question, self.no_echo = question, no_echo
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        with connection, connection.makefile("rb") as stream:
            while True:
                message = read_message(stream)
                if message is None or message.get(b"func") == b"release2":
                    return
                if not message.get(b"func", b"").startswith(b"user-"):
                    continue
                ask = [(b"data", self.question), (b"confirm", b"dm-Answer")]
                if self.no_echo:
                    ask.append((b"noecho", b""))
                connection.sendall(frame(ask + [(b"func", b"client-Prompt")]))
                answer = read_message(stream)
                connection.sendall(frame([(b"answer", answer.get(b"data", b"(none)")),
                                          (b"func", b"client-FstatInfo")]) +
                                   frame([(b"func", b"release")]))

    def close(self):
        self.listener.close()


class Prompt(ScratchTest):
    def run_with(self, ui, no_echo=True):
        peer = AskingPeer("Enter password: ".encode(), no_echo)
        self.addCleanup(peer.close)
        with kestrana.Client(port=peer.address, user="jo") as c:
            return c.run("login", ui=ui)

    def test_prompt_answers_the_server(self):
        class Asker(kestrana.ClientUser):
            def __init__(self):
                super().__init__()
                self.asked, self.records = [], []

            def prompt(self, message, no_echo):
                self.asked.append((message, no_echo))
                return "s3cret"

            def output_stat(self, record):
                self.records.append(record)

        for no_echo in (True, False):
            with self.subTest(no_echo=no_echo):
                ui = Asker()
                self.run_with(ui, no_echo)
                self.assertEqual(ui.asked, [("Enter password: ", no_echo)])
                self.assertEqual(ui.records, [{"answer": "s3cret"}])

    def test_a_prompt_that_raises(self):
        class Refuser(kestrana.ClientUser):
            def __init__(self, error):
                super().__init__()
                self.error, self.records = error, []

            def prompt(self, message, no_echo):
                raise self.error

            def output_stat(self, record):
                self.records.append(record)

            def output_error(self, text):
                self.records.append(text)

        # EOFError is no answer, as at the end of input, which the kit
        # takes as fatal; anything else ends the command and comes out of
        # run.
        ui = Refuser(EOFError())
        self.run_with(ui)
        self.assertEqual(ui.records, ["Fatal client error; disconnecting.\nEOF reading terminal.\n"])
        with self.assertRaises(KeyError):
            self.run_with(Refuser(KeyError("no")))


if __name__ == "__main__":
    unittest.main()
