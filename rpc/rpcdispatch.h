// Function tables for RPC dispatch.
//
// A table is a static array of RpcDispatch rows ended by a row whose name is
// null.  Each row names a function as it is carried in the "func" variable of
// a message and gives the handler that runs it; the handler reads the
// message through the Rpc and records failures in the Error.
//
// An RpcDispatcher keeps a stack of tables, in the order they were added,
// without owning them.  Find answers as if it searched the newest table
// first, so a table added later overrides a name of an earlier one (and
// within a table the first row of a name wins).  Names compare exactly.  A
// hash of every name is rebuilt at each Add, so that Find costs the same
// whatever the number of tables and rows: it runs for every message.
//
// A connection class derived from Rpc writes its handlers for the derived
// class and registers them through RpcDispatchAs, which converts the
// connection back before the call:
//
//     void clientMessage(Client *client, Error *e);
//     const RpcDispatch clientDispatch[] = {
//         {ZQTag::c_Message, RpcDispatchAs<Client, clientMessage>},
//         {nullptr, nullptr},
//     };
#pragma once

#include <cstddef>
#include <vector>

#include "export.h"

class Rpc;
class Error;
class StrPtr;

typedef void (*RpcHandler)(Rpc *rpc, Error *e);

struct KESTRANA_API RpcDispatch
{
    const char *name; // null ends the table
    RpcHandler handler;
};

// A handler that takes a class derived from Rpc, callable as an RpcHandler.
// Derived must be a complete class derived from Rpc.
template <class Derived, void (*Function)(Derived *, Error *)>
void RpcDispatchAs(Rpc *rpc, Error *e)
{
    Function(static_cast<Derived *>(rpc), e);
}

class KESTRANA_API RpcDispatcher
{
public:
    RpcDispatcher();
    ~RpcDispatcher();

    RpcDispatcher(const RpcDispatcher &) = delete;
    RpcDispatcher &operator=(const RpcDispatcher &) = delete;

    // Pushes a table on top of the stack; the table must outlive us.
    void Add(const RpcDispatch *table);

    // The row named `name` in the newest table that has one, or null.  A
    // counted name with a zero byte inside matches no row.
    const RpcDispatch *Find(const char *name) const;
    const RpcDispatch *Find(const StrPtr &name) const;

    // Changes whenever a table is added, so that a caller may keep what
    // Find answered for as long as it stays the same.
    size_t Version() const { return tables.size(); }

private:
    struct Slot
    {
        const RpcDispatch *row = nullptr; // null: an empty slot
        size_t length = 0;                // of row->name
    };

    void Index();
    const RpcDispatch *Lookup(const char *name, size_t length) const;

    std::vector<const RpcDispatch *> tables;
    std::vector<Slot> slots; // a power of two of them, at most half used
    size_t mask = 0;
};
