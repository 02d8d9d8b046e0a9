// FileOpenChecked: the one way the kit and its programs open a file that a
// person names (a setting, a command-line option) and that another user may
// have had a hand in.
//
// The open never waits: it is made non-blocking, so that a FIFO or a device
// cannot hold the program in open(), and the descriptor is looked at
// (fstat) before a byte is read or written; anything but a regular file is
// refused. A file that is to receive what the program writes (a trace, a
// log) is also opened without following a symbolic link, and refused when
// it already exists but belongs to someone else or others may write to it:
// a link or a file planted in a shared directory must not get the lines.
// A file read by FOR_MINE or FOR_TRUSTED may be reached through a symbolic
// link only when the link passes the same rule of owners.
// The descriptor returned is blocking again, close-on-exec, and never the
// controlling terminal; the caller owns it.
#pragma once

#include "export.h"

class Error;
struct ErrorId;

enum FileOpenRule
{
    FOR_REGULAR = 0, // any regular file
    FOR_MINE = 1,    // regular, owned by the (effective) user, written by no one else
    FOR_TRUSTED = 2  // as FOR_MINE, or owned by root and written by no one else
};

// Opens `path` with the open(2) `flags` (O_CREAT takes `mode`); with
// O_WRONLY or O_RDWR the file is opened without following a final symbolic
// link. Returns the descriptor; -1 when the open itself failed (`e` holds
// MsgOs::Sys "open" for the path and errno tells why); -2 when the file is
// of the wrong kind (`e` holds `notRegular`, or MsgSupp::NotRegularFile
// when it is null, for anything but a regular file, MsgSupp::FileLinked for
// a symbolic link opened for writing); -3 when it fails `rule`'s owners
// (`e` holds MsgSupp::FileNotPrivate).
KESTRANA_API int FileOpenChecked(const char *path, int flags, int mode, FileOpenRule rule, Error *e,
                                 const ErrorId *notRegular = nullptr);
