"""One command of a kestrana.aio.Client, stepped from the event loop's
callbacks through the compiled stepper (python/aio.h). Private to the
package: kestrana.aio is what scripts use."""

# What the stepper's start and advance say (python/aio.h).
_ENDED = -2
_WAITING, _AT_HAND, _OVER = 0, 1, 2


class Command:
    """One command of a client, stepped from the loop's callbacks. It holds
    the client's turn from start to end, and hands it on as soon as the
    command has ended, with the outcome already taken from the stepper."""
    __slots__ = ("owner", "loop", "stepper", "sink", "done", "over", "dropped", "outcome",
                 "failed", "fd", "reading", "timer", "in_executor", "held", "dropping")

    def __init__(self, owner, loop, sink):
        self.owner = owner
        self.loop = loop
        self.stepper = owner._stepper
        self.sink = sink          # the Stream that takes the records, or None
        self.done = self.loop.create_future()  # woken at the end (cancelled with its waiter)
        self.over = False         # ended or dropped
        self.dropped = False
        self.outcome = None       # the Result, or the exception to raise
        self.failed = False
        self.fd = -1
        self.reading = False
        self.timer = None
        self.in_executor = False  # an advance runs in the executor
        self.held = False         # paused: the stream holds enough records
        self.dropping = False     # dropped while it did

    def begin(self, fd):
        if fd == _ENDED:
            return self.end()
        self.fd = fd
        if fd < 0:
            return self.step_in_executor()
        self.read(True)
        if self.stepper.ready():
            self.loop.call_soon(self.step)

    # Waiting: the reader while not paused, and a timer for the client's
    # timeout, which is armed only when it is due and rearmed from what is
    # left of it when it fires, not at every step.
    def read(self, on, keep=False):
        if on == self.reading or self.fd < 0:
            return
        self.reading = on
        if on:
            self.owner._listen(self.loop, self.fd, self)
            self.arm()
        else:
            self.owner._step = None
            if not keep:
                self.owner._unlisten()
            if self.timer:
                self.timer.cancel()
                self.timer = None

    def arm(self):
        if not self.owner._timed:
            return
        millis = self.stepper.wait_millis()
        if millis >= 0:
            self.timer = self.loop.call_later(max(millis, 1) / 1000, self.timed)

    def timed(self):
        self.timer = None
        self.step()
        if self.reading and not self.timer:
            self.arm()

    def step(self):
        if self.over:
            return
        try:
            progress = self.stepper.advance()
        except BaseException as e:
            self.read(False)  # before the descriptor closes
            self.stepper.drop()
            return self.end(e)
        if progress == _OVER:
            return self.end()
        if self.sink is not None:
            self.deliver()
        if progress == _AT_HAND and self.reading:
            self.loop.call_soon(self.step)

    def step_in_executor(self):
        self.in_executor = True
        self.loop.run_in_executor(None, self.stepper.advance).add_done_callback(self.stepped)

    def stepped(self, future):
        self.in_executor = False
        if self.dropping:
            return self.drop()
        if future.cancelled():
            return self.drop()
        if future.exception() is not None:
            self.stepper.drop()
            return self.end(future.exception())
        if future.result() == _OVER:
            return self.end()
        self.deliver()
        if not self.paused():
            self.step_in_executor()

    def deliver(self):
        if self.sink is None:
            return
        self.sink._arrived(self.stepper.take())
        if self.sink._full():
            self.held = True
            self.read(False)

    def paused(self):
        return self.held

    def resume(self):
        if not self.held or self.over:
            return
        self.held = False
        if self.fd >= 0:
            self.read(True)
            self.loop.call_soon(self.step)
        elif not self.in_executor:
            self.step_in_executor()

    def end(self, error=None):
        # The reader stays for the connection's next command, unless the
        # connection may be gone.
        self.read(False, keep=error is None)
        if error is None:
            try:
                if self.sink is not None:
                    self.sink._arrived(self.stepper.take())
                self.outcome = self.stepper.result(self.sink is None)
            except BaseException as e:
                error = e
        if error is not None:
            self.outcome, self.failed = error, True
            self.owner._unlisten()
        self.over = True
        self.owner._hand_on()
        if not self.done.done():
            self.done.set_result(None)
        if self.sink is not None:
            self.sink._arrived(())

    def drop(self):
        """Gives the command up at once (when it is still running)."""
        if self.over:
            return
        if self.in_executor:
            # The executor's advance ends within the client's timeout; the
            # connection is dropped then, and the turn handed on.
            self.dropping = True
            return
        self.read(False)
        self.stepper.drop()
        self.over = self.dropped = True
        self.owner._hand_on()
        self.done.cancel()
        if self.sink is not None:
            self.sink._arrived(())

    def value(self):
        if self.failed:
            raise self.outcome
        return self.outcome


def readable(client):
    client = client()
    if client is not None:
        client._readable()


def remove_reader(loop, fd):
    if not loop.is_closed():
        loop.remove_reader(fd)
