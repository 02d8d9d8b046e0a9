"""The client kit of the Kestrana version-control system.

Client opens a connection and runs commands; ClientUser receives a
command's output through callbacks a subclass overrides. Failures are
raised as CommandError, ConnectionError and Timeout.
"""
from ._results import CommandError, ConnectionError, Error, Result, Severity, Timeout
from ._kestrana import Client, ClientUser, Stream, __version__

__all__ = ["Client", "ClientUser", "CommandError", "ConnectionError", "Error", "Result",
           "Severity", "Stream", "Timeout"]

# Each class shows where scripts name it, not the private module it lives in.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name
