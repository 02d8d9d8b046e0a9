// The stack of function tables.

#include "stdhdrs.h"

#include "rpcdispatch.h"

#include <cstdint>

#include "strbuf.h"

// A name's hash, eight bytes at a time: names are short, and the hash runs
// for every message received.
static size_t NameHash(const char *p, size_t n)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (; n >= 8; p += 8, n -= 8)
    {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
    }
    uint64_t tail = 0;
    memcpy(&tail, p, n);
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return static_cast<size_t>(h ^ (h >> 32));
}

RpcDispatcher::RpcDispatcher() = default;

RpcDispatcher::~RpcDispatcher() = default;

void RpcDispatcher::Add(const RpcDispatch *table)
{
    tables.push_back(table);
    Index();
}

// Newest table first and rows in order, keeping the first row of a name:
// the one a search of the stack would find.  Open addressing in a table at
// most half full, so a probe ends soon at a match or an empty slot.
void RpcDispatcher::Index()
{
    size_t names = 0;
    for (const RpcDispatch *table : tables)
        for (const RpcDispatch *row = table; row->name; ++row)
            ++names;
    size_t size = 16;
    while (size < 2 * names)
        size *= 2;
    slots.assign(size, Slot());
    mask = size - 1;

    for (auto t = tables.rbegin(); t != tables.rend(); ++t)
        for (const RpcDispatch *row = *t; row->name; ++row)
        {
            size_t length = strlen(row->name);
            size_t i = NameHash(row->name, length) & mask;
            while (slots[i].row && !(slots[i].length == length && !memcmp(slots[i].row->name, row->name, length)))
                i = (i + 1) & mask;
            if (!slots[i].row)
                slots[i] = Slot{row, length};
        }
}

const RpcDispatch *RpcDispatcher::Lookup(const char *name, size_t length) const
{
    if (slots.empty())
        return nullptr;
    for (size_t i = NameHash(name, length) & mask; slots[i].row; i = (i + 1) & mask)
        if (slots[i].length == length && !memcmp(slots[i].row->name, name, length))
            return slots[i].row;
    return nullptr;
}

const RpcDispatch *RpcDispatcher::Find(const char *name) const
{
    return Lookup(name, strlen(name));
}

const RpcDispatch *RpcDispatcher::Find(const StrPtr &name) const
{
    return Lookup(name.Text(), static_cast<size_t>(name.Length()));
}
