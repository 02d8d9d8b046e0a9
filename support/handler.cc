/*
 * Ties names to live objects in a fixed table and keeps each object's failure after it is gone.
 * Handlers::Install picks an entry, and LastChance::Install links object and entry both ways. The
 * object's destructor breaks the link and leaves its error flag in the entry, where AnyErrors
 * collects it. Because that destructor writes to the entry, an installed object must not outlive
 * the table.
 */
#include "stdhdrs.h"

#include "debug.h"
#include "error.h"
#include "handler.h"
#include "msgos.h"

static bool Tracing()
{
    return zqdebug.Level(DT_HANDLE) > 0;
}

// LastChance

LastChance::~LastChance()
{
    if (!handler)
        return;
    if (Tracing())
        Debug::Printf("finish handle %s\n", handler->name.Text());
    handler->lastChance = nullptr;
    // This is an OR, not a sum: an entry at 2 becomes 3, but one at 1 stays 1. Rely on zero or
    // non-zero, not on the number.
    handler->anyErrors |= isError;
}

void LastChance::Install(Handler *h)
{
    // An object lives in one entry only; otherwise the table would delete
    // it twice.
    if (handler && handler != h && handler->lastChance == this)
        handler->lastChance = nullptr;
    handler = h;
    h->lastChance = this;
}

void LastChance::SetError(Error *e)
{
    if (e && e->Test())
        isError = 1;
}

// Handlers

Handlers::~Handlers()
{
    for (int i = 0; i < numHandlers; i++)
        delete table[i].lastChance; // its destructor clears the entry
}

void Handlers::Install(const StrPtr *name, LastChance *object, Error *e)
{
    if (Tracing())
        Debug::Printf("set handle %.*s\n", name->Length(), name->Text());

    // A finished entry is reused whatever its name, and keeps its errors.
    Handler *h = nullptr;
    for (int i = 0; i < numHandlers && !h; i++)
    {
        if (!table[i].lastChance)
            h = &table[i];
    }
    if (!h)
    {
        if (numHandlers == maxHandlers)
        {
            if (e)
                e->Set(MsgOs::TooMany) << *name;
            // The object was not linked to an entry, so the table will not delete it.
            return;
        }
        h = &table[numHandlers++];
        h->anyErrors = 0;
    }

    h->name.Set(name);
    object->Install(h);
}

LastChance *Handlers::Get(const StrPtr *name, Error *e)
{
    if (Tracing())
        Debug::Printf("get handle %.*s\n", name->Length(), name->Text());

    Handler *h = Find(name, e);
    if (!h)
        return nullptr;
    if (!h->lastChance)
    {
        // Asking for a finished object marks the handle as failed, even when `e` is null.
        h->anyErrors++;
        if (e)
            e->Set(MsgOs::Deleted) << *name;
        return nullptr;
    }
    return h->lastChance;
}

int Handlers::AnyErrors(const StrPtr *name)
{
    // The null Error makes an unknown name read as 0 without a message.
    Handler *h = Find(name, nullptr);
    int errors = h ? h->anyErrors : 0;
    if (h)
        h->anyErrors = 0;
    if (Tracing())
        Debug::Printf("anyError handle %.*s = %d\n", name->Length(), name->Text(), errors);
    return errors;
}

Handler *Handlers::Find(const StrPtr *name, Error *e)
{
    for (int i = 0; i < numHandlers; i++)
    {
        if (table[i].name == *name)
            return &table[i];
    }
    if (e)
        e->Set(MsgOs::NoSuch) << *name;
    return nullptr;
}
