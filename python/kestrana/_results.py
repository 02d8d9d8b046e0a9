"""What a command gives back: its Result, or an Error of one of the kinds
below, graded by Severity. Plain Python: they hold no logic of the kit,
which makes them from the compiled part (_kestrana)."""
import enum as _enum


class Severity(_enum.IntEnum):
    """The severity of a message, as the kit grades it."""
    EMPTY = 0
    INFO = 1
    WARN = 2
    FAILED = 3
    FATAL = 4


class Error(Exception):
    """A failure the kit reported.

    text: the kit's formatted text of it, one message per line;
    severity: the worst Severity of its messages;
    generic: the generic code of its first message;
    result: what the command produced before it failed (a Result), or None;
    final: whether ending the connection reported it: the connection was
    lost without a word during the command, so the client ended it to learn
    why, as the kit's own programs learn it when they end theirs;
    codes: the unique codes of its messages, in the order of its lines (the
    package's constants name those of the kit's own messages, e.g.
    RPC_CLOSED), for a script to test instead of the text.
    """
    def __init__(self, text, severity=Severity.FAILED, generic=0, result=None, final=False,
                 codes=()):
        super().__init__(text)
        self.text = text
        self.severity = Severity(severity)
        self.generic = generic
        self.result = result
        self.final = final
        self.codes = tuple(codes)

    def __str__(self):
        return self.text


class CommandError(Error):
    """The server (or the kit) reported that a command failed."""


class ConnectionError(Error):
    """The connection could not be opened, or was lost."""


class Timeout(ConnectionError):
    """A wait on the server ran out (the client's timeout)."""


class Result:
    """What one command produced.

    records: the tagged records, each a dict of str in the order of its fields;
    info: the information lines; warnings: the warnings' texts.
    Iterating over a Result iterates over its records.
    """
    # The compiled part fills the slots directly, without running __init__.
    __slots__ = ("records", "info", "warnings")

    def __init__(self, records, info, warnings):
        self.records = records
        self.info = info
        self.warnings = warnings

    def __iter__(self):
        return iter(self.records)

    def __len__(self):
        return len(self.records)

    def __getitem__(self, index):
        return self.records[index]

    def __repr__(self):
        return "Result(%d records, %d info, %d warnings)" % (
            len(self.records), len(self.info), len(self.warnings))
