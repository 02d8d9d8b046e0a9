// VarArray: a growable array of untyped pointers, the basic container that
// other classes (the handle table, the dispatcher's table list, the
// environment cache, StrArray) build on.
//
// The array owns only its pointer slots, never what they point to: its
// destructor releases the slots and leaves the pointees to the user. Growth is
// geometric: ((capacity + 50) * 3) / 2 slots, i.e. 75, 187, 355, ...
#pragma once

#include "export.h"

class KESTRANA_API VarArray
{
public:
    VarArray();
    ~VarArray();
    VarArray(const VarArray &) = delete;
    VarArray &operator=(const VarArray &) = delete;

    // The address of a new last slot for the caller to store a pointer into.
    void **New();

    int Count() const { return count; }
    void *Get(int i) const { return i >= 0 && i < count ? elements[i] : nullptr; }

    // Slots allocated; lets tests see the growth rule.
    int Capacity() const { return capacity; }

protected:
    // StrArray sorts the slots in place.
    friend class StrArray;

    int capacity;
    int count;
    void **elements;
};
