// Loading the TLS library when TLS is first wanted; see tlsfunctions.h.

#include "stdhdrs.h"

#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "strbuf.h"
#include "error.h"
#include "msgrpc.h"
#include "libload.h"
#include "tlsfunctions.h"

KsTlsFunctions ksTls;

bool LoadTls(Error *e)
{
    static std::once_flag once;
    static bool loaded = false;
    static StrBuf why;
    std::call_once(once, [] {
        static const char *const names[] = {
#define KS_TLS_NAME(f) #f,
            KS_TLS_FUNCTIONS(KS_TLS_NAME)
#undef KS_TLS_NAME
        };
        const int count = (int)(sizeof names / sizeof names[0]);
        // The slots are function pointers in the order of the list, each
        // the size of an address, as POSIX has them.
        static_assert(sizeof(KsTlsFunctions) == sizeof names / sizeof names[0] * sizeof(void *),
                      "one slot per name");
        void *slots[sizeof names / sizeof names[0]];
        loaded = LoadSymbols(KS_TLS_LIBRARY, names, slots, count, &why);
        if (loaded)
            memcpy(&ksTls, slots, sizeof ksTls);
    });
    if (!loaded)
        e->Set(MsgRpc::Tls) << why;
    return loaded;
}
