// MsgServer: the messages the test server zqd sends its clients and prints
// itself. Like every catalog, each entry is a constant ErrorId whose text
// names its placeholders; set it on an Error, supply one value per
// placeholder in order, and send the error as a "client-Message".
#pragma once

#include "error.h"

// The subsystem number of the server's messages; the kit's catalogs use
// 0 to 8, so this one stays clear of them.
const int ES_SERVER = 16;

class MsgServer
{
public:
    // Answers to commands.
    static const ErrorId ClientLine;     // info: one workspace of an untagged listing
    static const ErrorId NoSuchFile;     // warning: fstat of a file the depot lacks
    static const ErrorId UnknownClient;  // the workspace named by a command is not known
    static const ErrorId UnknownCommand; // a "user-" function the server does not serve
    static const ErrorId BadPassword;    // the answer to the password challenge is wrong
    static const ErrorId Busy;           // the server serves as many connections as it may

    // Failures of the server's own files.
    static const ErrorId ReadFile;     // a file could not be read
    static const ErrorId WriteFile;    // a file could not be rewritten
    static const ErrorId BadLine;      // a line of a file does not parse
    static const ErrorId TooBig;       // a file exceeds the size the server reads
    static const ErrorId UpdateFailed; // the map state of a workspace could not be stored
    static const ErrorId Database;     // the database failed, with its own reason
    static const ErrorId NotDatabase;  // a file is some other database, or none
    static const ErrorId WriteOutput;  // standard output could not be written
    static const ErrorId NotRegular;   // a file to read is a pipe, a device, a directory...
    static const ErrorId Locked;       // another process held the database's lock too long
    static const ErrorId Imported;     // info: what an import did
    static const ErrorId ImportEmpty;  // an import with no workspace, not asked for
};
