// MD5 over the toolkit's message-digest interface. The toolkit keeps its
// running state behind an opaque context, so the object holds a pointer to
// one and releases it with itself.

#include "stdhdrs.h"

#include <mutex>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "strbuf.h"
#include "strops.h"
#include "libload.h"
#include "md5.h"

// The toolkit is loaded with the first digest (libload.h), as the TLS
// layer loads its own (net/tlsfunctions.h, which says how this works): a
// program that never makes one never loads it.
#define KS_CRYPTO_LIBRARY "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR)
#define KS_CRYPTO_FUNCTIONS(X)                                                                  \
    X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free)            \
    X(EVP_MD_CTX_new) X(EVP_md5)

namespace
{
struct CryptoFunctions
{
#define KS_CRYPTO_SLOT(f) decltype(&::f) f;
    KS_CRYPTO_FUNCTIONS(KS_CRYPTO_SLOT)
#undef KS_CRYPTO_SLOT
};
CryptoFunctions crypto;

// False when the toolkit cannot be loaded: every digest is then the
// all-zero one, which no password and no file has.
bool LoadCrypto()
{
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        static const char *const names[] = {
#define KS_CRYPTO_NAME(f) #f,
            KS_CRYPTO_FUNCTIONS(KS_CRYPTO_NAME)
#undef KS_CRYPTO_NAME
        };
        static_assert(sizeof(CryptoFunctions) == sizeof names / sizeof names[0] * sizeof(void *),
                      "one slot per name");
        void *slots[sizeof names / sizeof names[0]];
        StrBuf why;
        loaded = LoadSymbols(KS_CRYPTO_LIBRARY, names, slots,
                             (int)(sizeof names / sizeof names[0]), &why);
        if (loaded)
            memcpy(&crypto, slots, sizeof crypto);
    });
    return loaded;
}
} // namespace

#define EVP_DigestFinal_ex (crypto.EVP_DigestFinal_ex)
#define EVP_DigestInit_ex (crypto.EVP_DigestInit_ex)
#define EVP_DigestUpdate (crypto.EVP_DigestUpdate)
#define EVP_MD_CTX_free (crypto.EVP_MD_CTX_free)
#define EVP_MD_CTX_new (crypto.EVP_MD_CTX_new)
#define EVP_md5 (crypto.EVP_md5)

MD5::MD5() : ctx(LoadCrypto() ? EVP_MD_CTX_new() : nullptr), done(0)
{
    memset(digest, 0, sizeof digest);
    if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1)
    {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
}

MD5::~MD5()
{
    if (ctx)
        EVP_MD_CTX_free(ctx);
}

void MD5::Update(const StrPtr &buf)
{
    if (done || !ctx || buf.Length() <= 0)
        return;
    EVP_DigestUpdate(ctx, buf.Text(), (size_t)buf.Length());
}

// Finishes once; later calls keep the digest already computed.
void MD5::Finish()
{
    if (done)
        return;
    done = 1;
    unsigned int n = 0;
    if (ctx)
        EVP_DigestFinal_ex(ctx, digest, &n);
}

void MD5::Final(unsigned char out[DigestBytes])
{
    Finish();
    memcpy(out, digest, DigestBytes);
}

void MD5::Final(StrBuf &output)
{
    Finish();
    output.Clear();
    StrOps::OtoX(digest, DigestBytes, output);
}
