// Handlers: the small table in which a connection keeps the objects that the
// server names by a handle between messages (an open file, an open merge).
// An object is installed under its handle name and fetched again by name;
// when it is destroyed it leaves behind, in its entry, whether it failed,
// which a later acknowledgement reads once with AnyErrors.
//
// Objects kept in the table derive from LastChance. They are owned by whoever
// created them, but the table deletes those still installed when it is
// destroyed itself. At most `maxHandlers` handles are live at once; entries of
// finished handles are reused.
#pragma once

#include "export.h"
#include "strbuf.h"

class Error;
class LastChance;

// Three handles suffice: the server has at most a file and a merge open.
const int maxHandlers = 3;

// One table entry.
struct KESTRANA_API Handler
{
    StrBuf name;
    int anyErrors = 0;                // errors collected; cleared by AnyErrors
    LastChance *lastChance = nullptr; // the live object; null once destroyed
};

class KESTRANA_API LastChance
{
public:
    LastChance() : handler(nullptr), isError(0) {}
    virtual ~LastChance();

    LastChance(const LastChance &) = delete;
    LastChance &operator=(const LastChance &) = delete;

    // Links this object and the entry both ways.
    void Install(Handler *h);

    void SetError() { isError = 1; }
    void SetError(Error *e);
    int IsError() const { return isError; }

protected:
    Handler *handler;
    int isError;
};

class KESTRANA_API Handlers
{
public:
    Handlers() : numHandlers(0) {}
    ~Handlers();

    Handlers(const Handlers &) = delete;
    Handlers &operator=(const Handlers &) = delete;

    // Installs `object` under `name`, reusing a finished entry first. A
    // fourth live handle records MsgOs::TooMany and installs nothing.
    void Install(const StrPtr *name, LastChance *object, Error *e);

    // The live object of `name`; null with MsgOs::NoSuch when the name was
    // never installed, or MsgOs::Deleted when its object is gone (which also
    // counts as an error of the handle).
    LastChance *Get(const StrPtr *name, Error *e);

    // The errors collected for `name` (0 if none or never installed); reading
    // clears them.
    int AnyErrors(const StrPtr *name);

private:
    Handler *Find(const StrPtr *name, Error *e);

    int numHandlers;
    Handler table[maxHandlers];
};
