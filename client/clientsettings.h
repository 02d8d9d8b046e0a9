// The connection settings, in one table.
//
// Every setting a connection has (the server, the user, the workspace, ...)
// is one row here: the name programs and bindings use for it, the variable of
// the environment or configuration file that supplies it when the
// application gives none, what it falls back to when nothing does, a line
// that says what it is, and the flags that say what setting it does besides
// storing the text. The storage of the settings in Client, their lookup,
// both forms of every setter and the kit's exported setters are built from
// this table; so are the help text of the kit's programs and the keywords of
// its bindings, which tests hold against the manual pages and docs/.
//
// The table is constant data, safe to read from any thread. A row's texts
// are static; a name, a variable or a fallback is never null (an empty
// variable: the setting is the application's alone, or the host's).
#pragma once

#include "export.h"

// The settings, in the order of the table. The string settings come first;
// KESTRANA_STRING_SETTINGS lists them for code that must name each one
// (the exported setters): X(Name, id).
enum ClientSettingId
{
    CS_CHARSET,
    CS_CLIENT,
    CS_CWD,
    CS_HOST,
    CS_LANGUAGE,
    CS_OS,
    CS_PASSWORD,
    CS_PORT,
    CS_USER,
    CS_TLSCA,
    CS_STRINGS, // the number of string settings a Client stores

    CS_TIMEOUT = CS_STRINGS, // seconds, not a text
    CS_COUNT
};

#define KESTRANA_STRING_SETTINGS(X)                                                                \
    X(Charset, CS_CHARSET)                                                                         \
    X(Client, CS_CLIENT)                                                                           \
    X(Cwd, CS_CWD)                                                                                 \
    X(Host, CS_HOST)                                                                               \
    X(Language, CS_LANGUAGE)                                                                       \
    X(Password, CS_PASSWORD)                                                                       \
    X(Port, CS_PORT)                                                                               \
    X(User, CS_USER)

// What a change of a setting does besides storing its text.
enum ClientSettingFlags
{
    // The next command waits for its answer before another is sent: the
    // server may refuse a new identity.
    CSF_RESETS_PIPELINE = 0x01,
    // The configuration file is looked for again from the new directory.
    CSF_RESTARTS_CONFIG = 0x02,
    // A Define operation can persist it (Enviro::Set).
    CSF_DEFINABLE = 0x04,
    // A secret: never shown, traced or echoed.
    CSF_SECRET = 0x08,
    // Read when Init connects; a change takes effect at the next Init.
    CSF_AT_INIT = 0x10,
    // The application cannot set it; the host tells it.
    CSF_HOST_ONLY = 0x20,
};

struct ClientSetting
{
    ClientSettingId id;
    const char *name;     // "user": the bindings' keyword, the table's key
    const char *variable; // "ZQUSER"; empty when no variable supplies it
    const char *fallback; // what it is when nothing sets it, in words
    const char *about;    // one line: what it is
    int flags;            // ClientSettingFlags
};

// The table, CS_COUNT rows in the order of ClientSettingId.
KESTRANA_API const ClientSetting *ClientSettings();

// The row of a name ("user") or of a variable ("ZQUSER"); null for neither.
KESTRANA_API const ClientSetting *FindClientSetting(const char *nameOrVariable);

// Variables the kit reads for the whole process rather than per connection
// (debug levels, the name of the configuration file), in the same shape,
// with id CS_COUNT; the list ends with a row whose name is null. The
// programs' help texts list them after the connection settings.
KESTRANA_API const ClientSetting *ProcessSettings();
