// The stack of function tables.

#include "stdhdrs.h"

#include "rpcdispatch.h"

#include "strbuf.h"

RpcDispatcher::RpcDispatcher() = default;

RpcDispatcher::~RpcDispatcher() = default;

void RpcDispatcher::Add(const RpcDispatch *table)
{
    tables.push_back(table);
    Index();
}

// Newest table first and rows in order, keeping the first row of a name:
// the one a search of the stack would find.
void RpcDispatcher::Index()
{
    rows.clear();
    for (auto t = tables.rbegin(); t != tables.rend(); ++t)
        for (const RpcDispatch *row = *t; row->name; ++row)
            rows.emplace(std::string_view(row->name), row);
}

const RpcDispatch *RpcDispatcher::Find(const char *name) const
{
    auto found = rows.find(std::string_view(name));
    return found == rows.end() ? nullptr : found->second;
}

const RpcDispatch *RpcDispatcher::Find(const StrPtr &name) const
{
    auto found = rows.find(std::string_view(name.Text(), static_cast<size_t>(name.Length())));
    return found == rows.end() ? nullptr : found->second;
}
