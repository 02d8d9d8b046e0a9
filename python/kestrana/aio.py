"""The kestrana client on asyncio: many connections in one thread.

aio.Client takes the settings of kestrana.Client and runs its commands from
the event loop's own readiness callbacks (loop.add_reader on the
connection's descriptor): no thread per connection, and the loop is never
held while a server thinks. `await client.run(...)` gives the same Result
and raises the same errors as kestrana.Client.run; `async for record in
client.run_iter(...)` takes records as they arrive, holding the server back
while the script is busy.

Opening a connection waits for the name's lookup and the connect; it runs
in the loop's default executor, so the loop goes on meanwhile. A
transport with no descriptor to wait on (none of the kit's own) steps its
commands in the executor too.

A client runs one command at a time; commands of several tasks on one
client take their turns. It is used from one loop at a time: once that
loop has ended (asyncio.run has returned, say), another may use it.
Cancelling a command (asyncio.wait_for, a task's cancel) drops its
connection at once: what the server did with it is unknown, and the
client's next command opens a new connection.
"""
import asyncio
import collections
import weakref

from . import _kestrana
from ._command import Command, readable, remove_reader
from ._results import Error, Result

__all__ = ["Client", "Stream"]

# The records an iterating script may leave unread before the connection
# stops being read; the server's flow control then holds it back. Reading
# resumes once the script has taken all but a quarter of them.
_HELD_RECORDS = 1024
_RESUME_BELOW = _HELD_RECORDS // 4

class Client:
    """One connection to a Kestrana server, driven from an asyncio loop.

    The keywords are those of kestrana.Client. Used with `async with` it
    opens the connection on entry and ends it on exit; run() opens it too
    when needed. A client belongs to the loop it is first used on."""

    def __init__(self, **settings):
        # The keywords are kestrana.Client's (kestrana.SETTINGS and tagged),
        # which refuses what it does not know.
        self._client = _kestrana.Client(**settings)
        self._stepper = _kestrana._Stepper(self._client)
        self._busy = False                   # a command (or open, or close) has the turn
        self._waiting = collections.deque()  # the futures of those waiting for it
        self._loop = None                    # the loop the reader and the commands are on
        self._timed = False                  # a timeout applies: arm timers
        # The reader on the connection's descriptor stays from one command
        # to the next: adding and removing it costs a command more than the
        # rest of its stepping. It goes when the connection may close, and
        # when it fires with no command to step.
        # The loop holds the client weakly, and a client dropped without
        # close takes its reader with it, before its connection closes.
        self._fd, self._step, self._reader = -1, None, None

    def _listen(self, loop, fd, step):
        self._step = step
        if self._fd != fd:
            self._unlisten()
            loop.add_reader(fd, readable, weakref.ref(self))
            self._fd = fd
            self._reader = weakref.finalize(self, remove_reader, loop, fd)

    def _unlisten(self):
        if self._fd >= 0:
            self._fd = -1
            self._reader()  # once: a finalizer runs at most once

    async def _wait_turn(self):
        """Waits for the client's turn, handed from one command to the next
        in the order they came."""
        if self._busy:
            waiter = asyncio.get_running_loop().create_future()
            self._waiting.append(waiter)
            try:
                await waiter
            except asyncio.CancelledError:
                if waiter.done() and not waiter.cancelled():
                    self._hand_on()  # given the turn, but gone
                raise
        self._busy = True

    async def _turn(self):
        """Waits for the client's turn, with the connection open."""
        await self._wait_turn()
        if self._client.is_open:
            return
        await self._in_executor(self._client.open)
        self._timed = self._client.timeout > 0

    async def _in_executor(self, call):
        """Runs `call` (the kit's Init or Final, which wait for the server)
        in the loop's executor, with the turn held; the turn stays held
        when it returns. Failed, it hands the turn on. Cancelled, the call
        goes on in its thread and the client is left alone until it has
        ended: then what it raised goes untold (the next command's open
        meets its own) and the turn is handed on."""
        work = self._running_loop().run_in_executor(None, call)
        try:
            await asyncio.shield(work)
        except asyncio.CancelledError:
            if work.done():
                self._hand_on()
            else:
                work.add_done_callback(self._ended_late)
            raise
        except BaseException:
            self._hand_on()
            raise

    def _hand_on(self):
        """Gives the turn to the next command waiting, if any."""
        waiting = self._waiting
        while waiting:
            waiter = waiting.popleft()
            if not waiter.done():
                waiter.set_result(None)
                return
        self._busy = False

    def _ended_late(self, future):
        _untold(future)
        self._hand_on()

    def __del__(self):
        # Dropped without close, an idle client's connection ends in the
        # executor as close ends it, so that the wait for the server's
        # close does not hold the loop. Without a loop that runs, or with
        # a command cut off mid-way, the blocking client ends it itself,
        # within its bound.
        loop, client = self.__dict__.get("_loop"), self.__dict__.get("_client")
        if loop is None or client is None or self._busy or loop.is_closed():
            return
        try:
            if client.is_open:
                loop.call_soon_threadsafe(_close_dropped, loop, client)
        except Exception:  # the loop closed meanwhile, or the client is unusable
            pass

    def _running_loop(self):
        """The running loop. The client's reader moves with it from a loop
        that has ended: the old loop would never call it."""
        loop = self._loop
        if loop is None or not loop.is_running():  # a running loop is the caller's
            loop = asyncio.get_running_loop()
            if loop is not self._loop:
                self._unlisten()
                self._loop = loop
        return loop

    async def _start(self, command, args, tagged, client, user, host, ui, sink):
        await self._turn()
        return self._begin(command, args, tagged, client, user, host, ui, sink)

    def _begin(self, command, args, tagged, client, user, host, ui, sink):
        """Starts a command on the open connection, with the turn held."""
        step = Command(self, self._running_loop(), sink)
        try:
            fd = self._stepper.start(command, args, tagged, client, user, host, ui)
        except BaseException:
            self._hand_on()
            raise
        step.begin(fd)
        return step

    async def open(self):
        """Opens the connection (the kit's Init, in the loop's executor).
        Raises ConnectionError or Timeout."""
        await self._turn()
        self._hand_on()

    async def close(self):
        """Ends the connection once the running command has ended (the kit's
        Final, in the loop's executor: it waits for the server to close, up
        to a second, and for room to send its last word, up to the
        timeout). Raises ConnectionError when the connection had failed."""
        await self._wait_turn()
        self._unlisten()
        await self._in_executor(self._client.close)
        self._hand_on()

    async def __aenter__(self):
        await self.open()
        return self

    async def __aexit__(self, type, value, traceback):
        try:
            await self.close()
        except Error:
            if type is None:
                raise

    async def run(self, command, *args, tagged=True, client=None, user=None, host=None,
                  ui=None):
        """Runs one command, as kestrana.Client.run does, and returns its
        Result (None with a ui). Cancelled, it drops the connection."""
        if self._busy or not self._client.is_open:
            step = await self._start(command, args, tagged, client, user, host, ui, None)
        else:
            # The turn is free and the connection open: the command starts
            # at once, without the coroutines that wait for either.
            self._busy = True
            step = self._begin(command, args, tagged, client, user, host, ui, None)
        try:
            await step.done
        except asyncio.CancelledError:
            step.drop()
            raise
        if step.failed:
            raise step.outcome
        return step.outcome

    def run_iter(self, command, *args, tagged=True, client=None, user=None, host=None):
        """An asynchronous iterator over the records of one command, as they
        arrive; the command starts with the first record asked for. The
        failure, if any, is raised at the end of the records."""
        return Stream(self, command, args, tagged, client, user, host)

    @property
    def is_open(self):
        return self._client.is_open

    @property
    def dropped(self):
        """Whether the connection has failed for good."""
        return self._client.dropped


def _close_dropped(loop, client):
    # On the loop: ends the connection of a client dropped without close;
    # what that raises has nobody to go to.
    loop.run_in_executor(None, client.close).add_done_callback(_untold)


def _untold(future):
    # Takes what a future raised that nobody awaits, so that asyncio does
    # not report it as never retrieved.
    if not future.cancelled():
        future.exception()


def _setting(name, about):
    return property(lambda self: getattr(self._client, name), doc=about + ".")


# A setting as the kit resolved it, as kestrana.Client shows it: every one
# of the kit's table but the password.
for _name, _variable, _fallback, _about in _kestrana.SETTINGS:
    if _name != "password":
        setattr(Client, _name, _setting(_name, _about))
del _name, _variable, _fallback, _about


class Stream:
    """The records of Client.run_iter, each a dict of str, as they arrive.

    aclose() (or leaving `async with`, or dropping the stream) stops early:
    the rest of the command's output is read and dropped, and the client's
    next command runs once it has ended. Cancelling the task that waits for
    a record drops the connection, as cancelling run does."""

    def __init__(self, owner, command, args, tagged, client, user, host):
        self._owner = owner
        self._call = (command, args, tagged, client, user, host)
        self._step = None
        self._records = collections.deque()
        self._waiter = None
        self._closed = False
        self._raised = False

    def __aiter__(self):
        return self

    async def __anext__(self):
        records = self._records
        if records:
            if len(records) <= _RESUME_BELOW and self._step.held:
                self._step.resume()
            return records.popleft()
        if self._step is None:
            if self._closed:
                raise StopAsyncIteration
            command, args, tagged, client, user, host = self._call
            self._step = await self._owner._start(command, args, tagged, client, user, host,
                                                  None, self)
        step = self._step
        while not records:
            if step.over:
                if step.dropped or self._raised or self._closed:
                    raise StopAsyncIteration
                self._raised = True
                step.value()
                raise StopAsyncIteration
            if step.held:
                step.resume()
            self._waiter = step.loop.create_future()
            try:
                await self._waiter
            except asyncio.CancelledError:
                step.drop()
                raise
            finally:
                self._waiter = None
        return records.popleft()

    # From the command: records that arrived (none at the end).
    def _arrived(self, records):
        if self._closed:
            return
        self._records.extend(records)
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _full(self):
        return not self._closed and len(self._records) >= _HELD_RECORDS

    def _discard(self):
        self._closed = True
        self._records.clear()
        if self._step is not None and self._step.held:
            self._step.resume()

    async def aclose(self):
        """Stops early; the client stays usable."""
        self._discard()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *args):
        self._discard()

    def __del__(self):
        step = self._step
        if step is not None and not step.over and not step.loop.is_closed():
            step.loop.call_soon_threadsafe(self._discard)

    @property
    def info(self):
        """The information lines, once the command has ended."""
        return self._result().info

    @property
    def warnings(self):
        """The warnings, once the command has ended."""
        return self._result().warnings

    def _result(self):
        step = self._step
        if step is None or not step.over or step.dropped:
            return Result([], [], [])
        outcome = step.outcome
        if step.failed:
            outcome = getattr(outcome, "result", None)
        return outcome if isinstance(outcome, Result) else Result([], [], [])
