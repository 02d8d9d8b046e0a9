"""The client kit of the Kestrana version-control system.

Client opens a connection and runs commands; ClientUser receives a
command's output through callbacks a subclass overrides. Failures are
raised as CommandError, ConnectionError and Timeout.
"""
from ._results import CommandError, ConnectionError, Error, Result, Severity, Timeout
from ._kestrana import (SETTINGS, Client, ClientUser, Stream, __version__, debug_refused,
                        set_debug, set_trace)
from ._kestrana import (CLIENT_BAD_TIMEOUT, CLIENT_CONNECT, CLIENT_CONNECT_FAILED, CLIENT_EOF,
                        CLIENT_UNKNOWN_CHARSET, OS_SYS, RPC_CLOSED, RPC_CMD_EXITED,
                        RPC_CMD_KILLED, RPC_CONNECT_TIMEOUT, RPC_MSG_TIMEOUT, RPC_NOT_ZQ,
                        RPC_RECV_TIMEOUT, RPC_SEND_TIMEOUT, RPC_TCP_CONNECT, RPC_TCP_HOST,
                        RPC_TCP_RECV, RPC_TCP_SEND, RPC_TLS_HANDSHAKE, RPC_TLS_VERIFY,
                        RPC_TOO_BIG)

__all__ = ["Client", "ClientUser", "CommandError", "ConnectionError", "Error", "Result",
           "Severity", "Stream", "Timeout"]

# Each class shows where scripts name it, not the private module it lives in.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name
