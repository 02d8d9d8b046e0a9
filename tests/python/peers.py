"""Peers of the tests' own that speak just enough of the wire: each serves
every connection on a thread of its own in the test's process, and
answers each command (a message whose func begins "user-") with a script
of its own: a listing without end, one record and then silence, a
question. `commands` is set once a command has arrived, so that a test
acts on a client known to be waiting."""
import socket
import threading

from kstest import TIMEOUT, frame, read_message


def record(i):
    return frame([(b"client", b"ws%06d" % i), (b"MapState", b"0"),
                  (b"func", b"client-FstatInfo")])


class ScriptedPeer:
    def __init__(self, answer, at_end=None):
        self.at_end = at_end  # run when the client ends its connection
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.answer = answer
        self.commands = threading.Event()
        self.ended = threading.Event()  # a connection has ended
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.converse, args=(connection,), daemon=True).start()

    def converse(self, connection):
        with connection, connection.makefile("rb") as stream:
            try:
                while True:
                    message = read_message(stream)
                    if message is None or message.get(b"func") == b"release2":
                        if self.at_end:
                            self.at_end()
                        break
                    if message.get(b"func", b"").startswith(b"user-"):
                        self.commands.set()
                        self.answer(connection, stream, message)
            except OSError:
                pass
        self.ended.set()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(TIMEOUT)


def endless(connection, stream, message):
    """Records until the client goes away."""
    batch = b"".join(record(i) for i in range(100))
    while True:
        connection.sendall(batch)


def one_then_silent(connection, stream, message):
    """One record, then nothing until the client goes away."""
    connection.sendall(record(0))
    while stream.read(1):
        pass
    raise OSError("gone")


def silent(connection, stream, message):
    """Nothing until the client goes away."""
    while stream.read(1):
        pass
    raise OSError("gone")


def listing(count):
    """`count` records and the release: a command that ends."""
    def answer(connection, stream, message):
        connection.sendall(b"".join(record(i) for i in range(count)) +
                           frame([(b"func", b"release")]))
    return answer


def asking(question):
    """A question; then a record with the answer, and the release."""
    def answer(connection, stream, message):
        connection.sendall(frame([(b"data", question), (b"confirm", b"dm-Answer"),
                                  (b"func", b"client-Prompt")]))
        reply = read_message(stream)
        if reply is None:
            raise OSError("gone")
        connection.sendall(frame([(b"answer", reply.get(b"data", b"(none)")),
                                  (b"func", b"client-FstatInfo")]) +
                           frame([(b"func", b"release")]))
    return answer
