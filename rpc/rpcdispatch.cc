// The stack of function tables.

#include "stdhdrs.h"

#include "rpcdispatch.h"

#include "vararray.h"

RpcDispatcher::RpcDispatcher() : tables(new VarArray) {}

RpcDispatcher::~RpcDispatcher()
{
    delete tables;
}

void RpcDispatcher::Add(const RpcDispatch *table)
{
    *tables->New() = const_cast<RpcDispatch *>(table);
}

const RpcDispatch *RpcDispatcher::Find(const char *name) const
{
    for (int i = tables->Count() - 1; i >= 0; --i)
    {
        const RpcDispatch *row = static_cast<const RpcDispatch *>(tables->Get(i));
        for (; row->name; ++row)
            if (!strcmp(row->name, name))
                return row;
    }
    return nullptr;
}
