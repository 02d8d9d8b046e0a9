// Binding a system library's functions when they are first needed; see
// libload.h.

#include "stdhdrs.h"

#include <dlfcn.h>

#include <vector>

#include "strbuf.h"
#include "libload.h"

bool LoadSymbols(const char *soname, const char *const *names, void **slots, int count,
                 StrBuf *why)
{
    // Local: the library's names stay out of the way of the program's own,
    // and of another copy the program may have loaded itself.
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        const char *reason = dlerror();
        why->Set(reason ? reason : soname);
        return false;
    }
    std::vector<void *> found((size_t)count);
    for (int i = 0; i < count; i++)
    {
        dlerror();
        found[(size_t)i] = dlsym(library, names[i]);
        if (!found[(size_t)i])
        {
            why->Clear();
            *why << soname << ": no " << names[i];
            dlclose(library);
            return false;
        }
    }
    for (int i = 0; i < count; i++)
        slots[i] = found[(size_t)i];
    return true;
}
