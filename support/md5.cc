// MD5 over the toolkit's message-digest interface. The toolkit keeps its
// running state behind an opaque context, so the object holds a pointer to
// one and releases it with itself.

#include "stdhdrs.h"

#include <openssl/evp.h>

#include "strbuf.h"
#include "strops.h"
#include "md5.h"

MD5::MD5() : ctx(EVP_MD_CTX_new()), done(0)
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
