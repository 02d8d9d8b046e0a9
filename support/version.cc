// The library's own copy of the version text: compiled into the library, so
// that it reports the library actually loaded, not the headers of the caller.

#include "version.h"

const char *KestranaVersion()
{
    return KESTRANA_VERSION;
}
