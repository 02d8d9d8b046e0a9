"""The client kit of the Kestrana version-control system.

This stub is also the one description of the compiled methods' parameters:
the build makes their keywords and text signatures from it (signatures.py),
so a default here is written as a literal."""

import enum
import logging
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union, overload
from types import TracebackType

__version__: str
SETTINGS: Tuple[Tuple[str, str, str, str], ...]

# The unique codes of the kit's own messages, as in Error.codes.
RPC_CLOSED: int
RPC_TCP_CONNECT: int
RPC_TCP_HOST: int
RPC_TCP_RECV: int
RPC_TCP_SEND: int
RPC_CONNECT_TIMEOUT: int
RPC_RECV_TIMEOUT: int
RPC_SEND_TIMEOUT: int
RPC_MSG_TIMEOUT: int
RPC_TOO_BIG: int
RPC_NOT_ZQ: int
RPC_TLS_HANDSHAKE: int
RPC_TLS_VERIFY: int
RPC_CMD_EXITED: int
RPC_CMD_KILLED: int
CLIENT_CONNECT: int
CLIENT_CONNECT_FAILED: int
CLIENT_EOF: int
CLIENT_UNKNOWN_CHARSET: int
CLIENT_BAD_TIMEOUT: int
OS_SYS: int

# The ZQDEBUG settings refused at import: (setting, why).
debug_refused: List[Tuple[str, str]]

def set_trace(destination: Union[None, logging.Logger, Callable[[str], object]]) -> None: ...
def set_debug(levels: str) -> None: ...

_Text = Union[str, bytes]

class Severity(enum.IntEnum):
    EMPTY = 0
    INFO = 1
    WARN = 2
    FAILED = 3
    FATAL = 4

class Result:
    records: List[Dict[str, str]]
    info: List[str]
    warnings: List[str]
    def __init__(self, records: List[Dict[str, str]], info: List[str],
                 warnings: List[str]) -> None: ...
    def __iter__(self) -> Iterator[Dict[str, str]]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Dict[str, str]: ...

class Error(Exception):
    text: str
    severity: Severity
    generic: int
    result: Optional[Result]
    final: bool
    codes: Tuple[int, ...]
    def __init__(self, text: str, severity: int = ..., generic: int = ...,
                 result: Optional[Result] = ..., final: bool = ...,
                 codes: Tuple[int, ...] = ...) -> None: ...

class CommandError(Error): ...
class ConnectionError(Error): ...
class Timeout(ConnectionError): ...

class ClientUser:
    def __init__(self) -> None: ...
    def output_stat(self, record: Dict[str, str]) -> None: ...
    def output_info(self, level: int, text: str) -> None: ...
    def output_error(self, text: str) -> None: ...
    def handle_error(self, error: Error) -> None: ...
    def prompt(self, message: str, no_echo: bool) -> str: ...

class Stream(Iterator[Dict[str, str]]):
    def __iter__(self) -> "Stream": ...
    def __next__(self) -> Dict[str, str]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Stream": ...
    def __exit__(self, *args: object) -> None: ...
    @property
    def info(self) -> List[str]: ...
    @property
    def warnings(self) -> List[str]: ...

class _Connection:
    # What kestrana.Client and kestrana.aio.Client both show of their
    # connection and its settings, as the kit resolved them (a typing
    # base only: neither class derives from it at run time).
    @property
    def is_open(self) -> bool: ...
    @property
    def dropped(self) -> bool: ...
    @property
    def port(self) -> str: ...
    @property
    def user(self) -> str: ...
    @property
    def client(self) -> str: ...
    @property
    def host(self) -> str: ...
    @property
    def charset(self) -> str: ...
    @property
    def cwd(self) -> str: ...
    @property
    def language(self) -> str: ...
    @property
    def tls_ca(self) -> str: ...
    @property
    def timeout(self) -> int: ...

class Client(_Connection):
    def __init__(self, *, charset: Optional[_Text] = None, client: Optional[_Text] = None,
                 cwd: Optional[_Text] = None, host: Optional[_Text] = None,
                 language: Optional[_Text] = None, password: Optional[_Text] = None,
                 port: Optional[_Text] = None, user: Optional[_Text] = None,
                 tls_ca: Optional[_Text] = None, timeout: Optional[float] = None,
                 tagged: bool = True) -> None: ...
    def open(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Client": ...
    def __exit__(self, type: Optional[type], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...
    @overload
    def run(self, command: _Text, *args: _Text, tagged: bool = True,
            client: Optional[_Text] = None, user: Optional[_Text] = None,
            host: Optional[_Text] = None, ui: None = None) -> Result: ...
    @overload
    def run(self, command: _Text, *args: _Text, tagged: bool = ...,
            client: Optional[_Text] = ..., user: Optional[_Text] = ...,
            host: Optional[_Text] = ..., ui: ClientUser) -> None: ...
    def run_iter(self, command: _Text, *args: _Text, tagged: bool = True,
                 client: Optional[_Text] = None, user: Optional[_Text] = None,
                 host: Optional[_Text] = None) -> Stream: ...
