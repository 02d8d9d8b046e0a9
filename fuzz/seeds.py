#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

    python3 fuzz/seeds.py [ZQD]

The seeds are the worked examples of rpc/WIRE.md, the kit's own messages in
their three error encodings, the example workspace file, and the frames the
test server actually sends: with ZQD (a built zqd, default build/zqd) this
runs it on its standard input and output and records its answers to a few
conversations. The seeds are committed; run this again only to renew them.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, name, data):
    path = os.path.join(CORPUS, target)
    os.makedirs(path, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


# The wire.

def var(name, value):
    if isinstance(name, str):
        name = name.encode("utf-8")
    if isinstance(value, str):
        value = value.encode("utf-8")
    return name + b"\0" + struct.pack("<I", len(value)) + value + b"\0"


def frame(body):
    length = struct.pack("<I", len(body))
    return bytes([length[0] ^ length[1] ^ length[2] ^ length[3]]) + length + body


def message(pairs, func):
    return frame(b"".join(var(n, v) for n, v in pairs) + var("func", func))


def split_frames(stream):
    """The (name, value) lists of the well-formed frames of a byte stream."""
    frames = []
    p = 0
    while p + 5 <= len(stream):
        (length,) = struct.unpack("<I", stream[p + 1:p + 5])
        body = stream[p + 5:p + 5 + length]
        p += 5 + length
        pairs = []
        q = 0
        while q < len(body):
            nul = body.index(b"\0", q)
            (vlen,) = struct.unpack("<I", body[nul + 1:nul + 5])
            pairs.append((body[q:nul], body[nul + 5:nul + 5 + vlen]))
            q = nul + 5 + vlen + 1
        frames.append(pairs)
    return frames


# Error encodings of catalogued messages, built as the kit builds them.

def code(severity, args, generic, subsystem, sub):
    c = (severity << 28) | (args << 24) | (generic << 16) | (subsystem << 10) | sub
    return c - (1 << 32) if c >= 1 << 31 else c


def expand(fmt, values):
    out = fmt
    for name, value in values:
        out = out.replace("%" + name + "%", value)
    return out


def marshall0(severity, generic, msgs):
    out = b""
    for item in (severity, generic, len(msgs)):
        out += str(item).encode() + b"\0"
    block = b""
    for c, fmt, values in msgs:
        offset = len(block)
        out += str(c & ~0x0F000000).encode() + b"\0" + str(offset).encode() + b"\0"
        block += expand(fmt, values).replace("%", "%%").encode("utf-8") + b"\0"
    return out + str(len(block)).encode() + b"\0" + block


def marshall1(msgs):
    lines = []
    for i, (c, fmt, values) in enumerate(msgs):
        lines.append("code%d=%d" % (i, c))
        lines.append("fmt%d=%s" % (i, fmt))
    for c, fmt, values in msgs:
        for name, value in values:
            lines.append("%s=%s" % (name, value))
    return "\n".join(lines) + "\n"


def marshall2(severity, generic, msgs):
    out = struct.pack("<iii", severity, generic, len(msgs))
    for c, fmt, values in msgs:
        f = fmt.encode("utf-8")
        out += struct.pack("<iI", c, len(f)) + f + b"\0"
    for c, fmt, values in msgs:
        for name, value in values:
            n, v = name.encode(), value.encode("utf-8")
            out += struct.pack("<I", len(n)) + n + struct.pack("<I", len(v)) + v
    return out


ES_SERVER = 16
NO_SUCH_FILE = (code(2, 1, 0x11, ES_SERVER, 2), "%depotFile% - no such file(s).",
                [("depotFile", "//depot/foo")])
CLIENT_LINE = (code(1, 4, 0, ES_SERVER, 1), "Client %client% %update% root %root% '%description%'",
               [("client", "ann-laptop"), ("update", "2026/11/02"), ("root", "/home/ann/work"),
                ("description", "Ann's main workspace")])
UNKNOWN_CLIENT = (code(3, 1, 0x02, ES_SERVER, 3),
                  "Client '%client%' unknown - use 'client' command to create it.",
                  [("client", "nobody")])
BAD_PASSWORD = (code(3, 0, 0x07, ES_SERVER, 5), "Password invalid.", [])
GROUPED = (code(3, 2, 0x01, 8, 9), "Unknown[ %arg%] [file %file%|no file] 100%%",
           [("arg", "-x"), ("file", "//depot/a b")])
NON_ASCII = (code(2, 1, 0x11, ES_SERVER, 2), "%depotFile% - no such file(s).",
             [("depotFile", "//depot/d\u00e9j\u00e0 vu")])

ERRORS = {
    "nosuchfile": (2, 0x11, [NO_SUCH_FILE]),
    "clientline": (1, 0, [CLIENT_LINE]),
    "chain": (3, 0x07, [UNKNOWN_CLIENT, BAD_PASSWORD, NO_SUCH_FILE]),
    "groups": (3, 0x01, [GROUPED]),
    "nonascii": (2, 0x11, [NON_ASCII]),
}


def error_seeds():
    for name, (severity, generic, msgs) in ERRORS.items():
        write("error0", name, marshall0(severity, generic, msgs))
        write("error1", name, marshall1(msgs))
        write("error2", name, marshall2(severity, generic, msgs))
    # A server-supplied local format and a placeholder with no value.
    write("error1", "lfmt", "code0=%d\nfmt0=%%depotFile%% - no such file(s).\n"
          "lfmt0=%%depotFile%% - keine Datei.\ndepotFile=//depot/foo\n" % NO_SUCH_FILE[0])
    write("error1", "nofmt", "depotFile=//depot/foo\ncode0=%d\n" % NO_SUCH_FILE[0])
    write("error1", "missing", "code0=%d\nfmt0=%%depotFile%% - no such file(s).\n"
          % NO_SUCH_FILE[0])


def expand_seeds():
    write("expand", "plain", "%depotFile% - no such file(s).\ndepotFile=//depot/foo\n")
    write("expand", "groups", "[%argc% - no|No] such file(s)[: %arg%].\nargc=2\narg=x\n")
    write("expand", "literal", "[note] %a% [x] 100%% done\na=alpha\n")
    write("expand", "alternative", "Client %client%[ root %root%|] [%none%|nothing]\n"
          "client=ws1\nroot=\n")
    write("expand", "clientline", CLIENT_LINE[1] + "\n" +
          "".join("%s=%s\n" % v for v in CLIENT_LINE[2]))


def config_seeds():
    write("config", "settings", "# settings\nZQPORT=localhost:1666\nZQUSER=ann\nZQCLIENT=ann-laptop\n"
          "ZQPASSWD=secret\nZQCHARSET=utf8\r\n")
    write("config", "repeats", "ZQUSER=first\nZQUSER=second\nnoequals\n=empty name\nZQHOST=\n")
    write("config", "longline", "ZQUSER=" + "u" * (4096 - 7) + "ZQPORT=host:9\nZQCLIENT=ws\n")
    write("config", "noeol", "ZQPORT=ssl:1666")


def checktype_seeds():
    write("checktype", "text", b"\x00hello\nworld\n")
    write("checktype", "latin1", b"\x02caf\xe9 cr\xe8me\n")
    write("checktype", "utf8exec", b"\x81#!/bin/sh\necho d\xc3\xa9j\xc3\xa0\n")
    write("checktype", "binary", b"\x00\x7fELF\x02\x01\x01\x00\x00\x00")
    write("checktype", "gzip", b"\x00\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
    write("checktype", "utf16", b"\x03\xff\xfeh\x00i\x00")


def charcvt_seeds():
    # Choice byte: (set index << 1) | to-UTF-8; sets in the target's order.
    texts = [
        (0, "caf\u00e9 cr\u00e8me".encode("utf-8")),
        (1, "caf\u00e9".encode("latin-1")),
        (2, "h\u00e9llo \U0001F600".encode("utf-8")),
        (3, "hi\u00e9".encode("utf-16-le")),
        (4, "\u65e5\u672c\u8a9e \u00a5 \\~".encode("utf-8")),
        (5, "\u65e5\u672c\u8a9e".encode("shift_jis")),
        (6, "\u65e5\u672c".encode("utf-8")),
        (7, "\u65e5\u672c".encode("euc_jp")),
        (8, "\u20ac\u2018quoted\u2019".encode("utf-8")),
        (9, "\u20ac".encode("cp1252")),
        (10, "\u2591\u00e9".encode("utf-8")),
        (11, "\u2591\u00e9".encode("cp437")),
        (12, b"identity \xff"),
    ]
    for choice, text in texts:
        write("charcvt", "set%02d" % choice, bytes([choice, 3]) + text)
    write("charcvt", "partial", bytes([0, 1]) + "\u00e9".encode("utf-8")[:1])
    write("charcvt", "invalid", bytes([4, 7]) + b"\xed\xa0\x80\xc0\xaf")


def deflated(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)


def inflate_seeds():
    frames = message([("data", "x" * 300)], "client-OutputInfo") + message([], "release")
    write("inflate", "frames", bytes([0x0b, 0]) + deflated(frames))
    write("inflate", "bytes", bytes([0x34, 0]) + deflated(b"abc" * 1000))
    write("inflate", "plainfirst", bytes([0x0a, 5]) + b"plain" + deflated(frames))
    # A small stream that declares the largest body and never delivers it.
    bomb = struct.pack("<I", 536870910)
    bomb = bytes([bomb[0] ^ bomb[1] ^ bomb[2] ^ bomb[3]]) + bomb + b"\0" * 20000
    write("inflate", "bomb", bytes([0x0c, 0]) + deflated(bomb))
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    write("inflate", "finished", bytes([0x0b, 0]) + z.compress(frames) + z.flush() + b"junk")


def workspace_seeds():
    with open(os.path.join(ROOT, "examples", "workspaces.txt"), "rb") as f:
        write("workspaces", "example", f.read())
    write("workspaces", "small", "Client: ws1\nOwner: jo\nHost: hostA\nMapState: 0\n")
    write("workspaces", "nomapstate", "# no map state\r\nClient: ws1\r\nOwner: jo\r\n\r\n"
          "Client: ws2\nMapState:\nDescription: last line")
    write("workspaces", "errors", "Client: a\nClient: b\n\nOwner jo\n")
    write("workspaces", "bignumber", "Client: ws1\nMapState: 4294967296\n\nClient: ws2\n"
          "MapState: -4294967296\n")
    write("users", "users", "# users\nann 5EBE2294ECD0E0F08EAB7690D2A6EE69\n"
          "  bo\t0123456789ABCDEF0123456789ABCDEF\r\n\n")
    write("users", "errors", "ann short\nbo 5EBE2294ECD0E0F08EAB7690D2A6EE69 extra\n"
          "ann 5EBE2294ECD0E0F08EAB7690D2A6EE69\nann 5EBE2294ECD0E0F08EAB7690D2A6EE69\n")


# The session target's script (see session_fuzz.cc): names and functions by
# their index in its tables, anything else literally.
VAR_NAMES = ["data", "code0", "fmt0", "code1", "fmt1", "code2", "fmt2", "lfmt0", "depotFile",
             "client", "Owner", "Host", "MapState", "Update", "Root", "Description", "confirm",
             "decline", "handle", "token", "level", "warning", "trans", "noecho", "xfiles",
             "server2", "server", "nocase", "fseq", "rseq", "path", "type", "func", "user",
             "unicode", "otherOpen", "command", "file", "line", "reason"]
FUNC_NAMES = ["client-Message", "client-FstatInfo", "client-OutputInfo", "client-OutputData",
              "client-OutputText", "client-OutputBinary", "client-OutputError",
              "client-HandleError", "client-ErrorPause", "client-Prompt", "client-InputData",
              "client-Ack", "client-Crypto", "client-SetPassword", "client-OpenFile",
              "client-WriteFile", "client-CloseFile", "client-EditData", "client-SendFile",
              "client-ScanDir", "protocol", "flush1", "flush2", "compress1", "compress2",
              "release", "release2", "echo", "exit", "dm-Login", "user-clients",
              "client-OpenMerge3"]


def script_name(name, table):
    if isinstance(name, bytes):
        name = name.decode("utf-8", "replace")
    if name == "":
        return bytes([len(table)])
    if name in table:
        return bytes([table.index(name)])
    raw = name.encode("utf-8")
    return bytes([len(table) + 1, len(raw)]) + raw


def script_message(pairs, func=None):
    out = bytes([0, len(pairs)])
    for name, value in pairs:
        if isinstance(value, str):
            value = value.encode("utf-8")
        out += script_name(name, VAR_NAMES)
        if len(value) < 0xF0:
            out += bytes([len(value)])
        else:
            out += bytes([0xF0]) + struct.pack("<H", len(value))
        out += value
    if func is None:
        return out + bytes([len(FUNC_NAMES)])
    return out + script_name(func, FUNC_NAMES)


def script_frames(frames):
    out = b""
    for pairs in frames:
        func = None
        if pairs and pairs[-1][0] == b"func":
            func = pairs[-1][1]
            pairs = pairs[:-1]
        if len(pairs) > 15:
            pairs = pairs[:15]
        out += script_message(pairs, func)
    return out


RELEASE = bytes([3])
COMPRESS = bytes([2])


def session(name, options, charset, script):
    write("session", name, bytes([options, charset]) + script)


def rpcframes(name, piece, stream):
    write("rpcframes", name, bytes([piece]) + stream)


def converse(args, talk):
    """What a server run on one end of a socket pair answers to `talk`."""
    ours, theirs = socket.socketpair()
    server = subprocess.Popen(args, stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
    theirs.close()
    ours.sendall(talk)
    ours.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        piece = ours.recv(65536)
        if not piece:
            break
        answer += piece
    ours.close()
    server.wait()
    # The challenge's token is random; a fixed one keeps the seeds stable.
    return re.sub(rb"(token\x00\x20\x00\x00\x00)[0-9A-F]{32}", rb"\g<1>" + b"5" * 32, answer)


def zqd_conversations(zqd):
    """The server's side of a few conversations, as zqd answers them."""
    opening = message([("cmpfile", ""), ("client", "54")], "protocol")
    tagged = message([("cmpfile", ""), ("client", "54"), ("tag", "")], "protocol")
    identity = [("client", "ann-laptop"), ("cwd", "/home/ann"), ("host", "laptop7"),
                ("os", "UNIX"), ("user", "ann")]
    done = message([], "release2")
    talks = {
        "clients": opening + message(identity, "user-clients") + done,
        "tagged": tagged + message(identity, "user-clients") + done,
        "fstat": opening + message([("", "//depot/foo"), ("", "//depot/bar")] + identity,
                                   "user-fstat") + done,
        "unknown": opening + message(identity, "user-info") + done,
        "password": tagged + message(identity, "user-clients") +
        message([("token", "0" * 32)], "dm-Login") + done,
    }
    answers = {}
    with tempfile.TemporaryDirectory() as tmp:
        users = os.path.join(tmp, "users")
        with open(users, "w") as f:
            f.write("ann 5EBE2294ECD0E0F08EAB7690D2A6EE69\n")
        for name, talk in talks.items():
            ws = os.path.join(tmp, "workspaces.txt")
            with open(os.path.join(ROOT, "examples", "workspaces.txt"), "rb") as src:
                with open(ws, "wb") as dst:
                    dst.write(src.read())
            # A server that keeps its workspaces in a database imports the
            # file first; an older one serves the file itself.
            db = os.path.join(tmp, "workspaces-%s.db" % name)
            if subprocess.run([zqd, "-d", db, "--import", ws], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                args = [zqd, "-i", "-d", db]
            else:
                args = [zqd, "-i", "-w", ws]
            if name == "password":
                args += ["-u", users]
            answers[name] = converse(args, talk)
    return answers


def session_seeds(zqd):
    # Options: 1 tagged, 2 pipelined, 4 password, 8 translation, 0x10 per extra command.
    msg = script_message([("code0", str(NO_SUCH_FILE[0])), ("fmt0", NO_SUCH_FILE[1]),
                          ("depotFile", "//depot/foo")], "client-Message")
    session("message", 0x00, 0, msg + RELEASE)
    session("messages", 0x12, 0, msg + msg + RELEASE + msg + RELEASE)
    record = script_message([("client", "ann-laptop"), ("Owner", "ann"), ("Host", "laptop7"),
                             ("MapState", "0")], "client-FstatInfo")
    session("records", 0x01, 0, record + record + RELEASE)
    session("translated", 0x39, 1, script_message([("client", "d\u00e9j\u00e0"),
                                                   ("Owner", "\u00e9")], "client-FstatInfo") +
            msg + RELEASE + script_message([("data", "caf\u00e9")], "client-OutputInfo") +
            RELEASE)
    session("crypto", 0x04, 0, script_message([("token", "0" * 32), ("confirm", "dm-Login")],
                                              "client-Crypto") +
            script_message([("code0", str(BAD_PASSWORD[0])), ("fmt0", BAD_PASSWORD[1])],
                           "client-Message") + RELEASE)
    session("outputs", 0x30, 0,
            script_message([("data", "line"), ("level", "1")], "client-OutputInfo") +
            script_message([("data", "text\n"), ("trans", "no")], "client-OutputText") +
            script_message([("data", b"\x00\x01bin")], "client-OutputBinary") +
            script_message([("data", "oops\n")], "client-OutputError") +
            script_message([("data", marshall0(2, 0x11, [NO_SUCH_FILE]))],
                           "client-HandleError") + RELEASE +
            script_message([("data", "Password: "), ("confirm", "dm-Login"), ("noecho", "")],
                           "client-Prompt") +
            script_message([("confirm", "dm-Input")], "client-InputData") + RELEASE +
            script_message([("data", "newpass")], "client-SetPassword") +
            script_message([("confirm", "dm-Ok"), ("handle", "h1"), ("decline", "dm-No")],
                           "client-Ack") +
            script_message([("path", "/etc/passwd"), ("type", "text")], "client-OpenFile") +
            RELEASE + script_message([], "exit") + RELEASE)
    session("compressed", 0x10, 0, COMPRESS + msg + RELEASE + record + RELEASE)
    session("protocol", 0x00, 0, script_message([("server2", "7"), ("xfiles", "3"),
                                                 ("nocase", "")], "protocol") +
            script_message([("fseq", "100"), ("rseq", "-5")], "flush2") +
            script_message([("fseq", "10")], "flush1") + msg + RELEASE)
    raw = bytes([1]) + struct.pack("<H", 5) + b"\x01\x10\x00\x00\x00"
    session("badcheck", 0x00, 0, raw)
    session("nofunc", 0x00, 0, script_message([("data", "x")]) + RELEASE)

    rpcframes("opening", 5, bytes.fromhex(
        "2d2d000000" "636d7066696c65000000000000" "636c69656e7400020000003534 00".replace(" ", "") +
        "66756e63000800000070726f746f636f6c00"))
    rpcframes("positional", 2, message([("", "//depot/foo")], "fuzz-duplex") + message([], "release"))
    rpcframes("flow", 4, message([("data", "y" * 3000)], "fuzz-duplex") +
              message([("fseq", "3000")], "flush2") + message([("fseq", "1")], "flush1") +
              message([("data", "z" * 800)], "fuzz-rev") + message([("rseq", "900")], "flush2") +
              message([], "fuzz-flush") + message([("fseq", "99999")], "flush2") +
              message([], "fuzz-fail") + message([], "release") + message([], "echo"))
    rpcframes("compressed", 3, message([], "compress1") +
              deflated(message([("data", "deflated")], "other") + message([], "release")))
    rpcframes("badcheck", 5, b"\x00\x10\x00\x00\x00")
    rpcframes("toolong", 5, b"\xe0\xff\xff\xff\x1f")
    rpcframes("truncated", 1, frame(var("func", "other"))[:-3])

    if not zqd or not os.access(zqd, os.X_OK):
        print("seeds: no zqd at %s; its conversations are left as they are" % zqd)
        return
    for name, stream in zqd_conversations(zqd).items():
        rpcframes("zqd-" + name, 5, stream)
        frames = split_frames(stream)
        options = {"tagged": 0x01, "password": 0x05}.get(name, 0x00)
        session("zqd-" + name, options, 0, script_frames(frames))
        session("zqd-" + name + "-piped", options | 0x32, 0, script_frames(frames) * 2)


def main():
    zqd = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "zqd")
    error_seeds()
    expand_seeds()
    config_seeds()
    checktype_seeds()
    charcvt_seeds()
    inflate_seeds()
    workspace_seeds()
    session_seeds(zqd)


if __name__ == "__main__":
    main()
