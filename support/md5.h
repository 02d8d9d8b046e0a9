// MD5: one RFC 1321 digest computation, on the C library of the platform's
// cryptography toolkit.
//
// Construct, Update any number of times, Final once. After Final the object
// is spent: further Updates are ignored and a second Final writes the same
// digest again; construct a new object for a new digest. The object is not
// copyable (it holds the toolkit's running state).
//
// File digests (FileSys::Digest), the password challenge of the connection
// and the test server's users file use it; the text form is upper-case
// hexadecimal.
#pragma once

#include "export.h"

class StrPtr;
class StrBuf;
typedef struct evp_md_ctx_st EVP_MD_CTX;

class KESTRANA_API MD5
{
public:
    // Bytes in a digest, and hexadecimal digits in its text form.
    static constexpr int DigestBytes = 16;
    static constexpr int DigestDigits = 2 * DigestBytes;

    MD5();
    ~MD5();
    MD5(const MD5 &) = delete;
    MD5 &operator=(const MD5 &) = delete;

    // Adds all Length() bytes of `buf`, embedded NULs included.
    void Update(const StrPtr &buf);

    // Finishes and writes the DigestBytes digest bytes in RFC 1321 order.
    void Final(unsigned char digest[DigestBytes]);

    // Finishes and replaces `output` by the digest as DigestDigits upper-case
    // hexadecimal digits, NUL-terminated (the NUL not counted).
    void Final(StrBuf &output);

private:
    void Finish();

    EVP_MD_CTX *ctx; // the running state; null if it could not be made
    int done;
    unsigned char digest[DigestBytes];
};
