#include "stdhdrs.h"

#include "vararray.h"
#include "debug.h"

VarArray::VarArray() : capacity(0), count(0), elements(nullptr) {}

VarArray::~VarArray()
{
    if (zqdebug.Level(DT_RECORDS) > 0)
        Debug::Printf("~VarArray %d/%d\n", count, capacity);
    delete[] elements;
}

void **VarArray::New()
{
    if (count >= capacity)
    {
        // Geometric growth (75, 187, 355, ... slots): arrays that collect a
        // directory or a table grow without copying at every step.
        int grown = ((capacity + 50) * 3) / 2;
        if (zqdebug.Level(DT_RECORDS) > 1)
            Debug::Printf("VarArray extend %d\n", grown);

        void **slots = new void *[grown]();
        if (capacity)
            memcpy(slots, elements, capacity * sizeof(void *));
        delete[] elements;
        elements = slots;
        capacity = grown;
    }
    return &elements[count++];
}
