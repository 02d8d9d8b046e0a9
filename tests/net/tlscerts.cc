/*
 * Builds a small certificate authority with OpenSSL and writes its certificate and the ones it
 * issues, with their keys, as PEM files. The constructor makes the CA first, because its key and
 * certificate sign most of what Issue then creates, writes and frees. Only the files and their
 * paths remain afterwards, so MakeRsaServer reads the CA back from disk and needs those files
 * still in place. Failures that are checked end in Must, which aborts, so no method reports an
 * error to its caller.
 */
#include "stdhdrs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tlscerts.h"

const char TlsOtherName[] = "other.test";

// The names of this machine that the server certificates are for.
static const char ServerNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

static const long Day = 24 * 60 * 60;

static void Must(bool ok, const char *what)
{
    if (!ok)
    {
        fprintf(stderr, "making test certificates: %s failed\n", what);
        abort();
    }
}

static EVP_PKEY *NewKey(bool rsa = false)
{
    EVP_PKEY *key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    Must(key != nullptr, "key generation");
    return key;
}

// The context lets OpenSSL derive values from the certificates: "hash" needs the public key
// already set in `cert`, and "keyid" takes the subject key identifier of `issuer`.
static void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Must(ext && X509_add_ext(cert, ext, -1), "extension");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuerKey` as `issuer` (or
// by itself when `issuer` is null), valid from `from` to `to` seconds from
// now. `names` is its subjectAltName, `ca` makes it a CA.
static X509 *NewCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey,
                     const char *names, bool ca, long from, long to)
{
    // Serial numbers run on across calls, so the certificates one CA issues here do not share one.
    static long serial = 1;
    X509 *cert = X509_new();
    Must(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_set_pubkey(cert, key);

    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);

    X509 *signer = issuer ? issuer : cert;
    AddExtension(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer)
        AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
    if (ca)
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (names)
        AddExtension(cert, signer, NID_subject_alt_name, names);

    // Signing comes last because the signature covers the fields and extensions set above.
    Must(X509_sign(cert, issuer ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

static void WriteCert(const std::string &path, X509 *cert)
{
    FILE *f = fopen(path.c_str(), "w");
    Must(f && PEM_write_X509(f, cert) == 1, path.c_str());
    fclose(f);
}

static void WriteKey(const std::string &path, EVP_PKEY *key)
{
    // The mode is given at creation, so a new key file is not open to others even briefly; a file
    // already there keeps its old mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    Must(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
         path.c_str());
    fclose(f);
}

// One certificate and its key under `dir` as NAME.pem and NAME.key.
static void Issue(const std::string &dir, const char *name, const char *cn, X509 *issuer,
                  EVP_PKEY *issuerKey, const char *names, long from, long to, std::string &certPath,
                  std::string &keyPath, bool rsa = false)
{
    EVP_PKEY *key = NewKey(rsa);
    X509 *cert = NewCert(key, cn, issuer, issuerKey, names, false, from, to);
    certPath = dir + "/" + name + ".pem";
    keyPath = dir + "/" + name + ".key";
    WriteCert(certPath, cert);
    WriteKey(keyPath, key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TlsCerts::TlsCerts(const std::string &dir) : dir(dir)
{
    EVP_PKEY *caKey = NewKey();
    X509 *caCert = NewCert(caKey, "Test CA", nullptr, nullptr, nullptr, true, -Day, 30 * Day);
    ca = dir + "/ca.pem";
    WriteCert(ca, caCert);
    // The local `caKey` is the key itself and hides the member, which holds the path of its file.
    this->caKey = dir + "/ca.key";
    WriteKey(this->caKey, caKey);

    Issue(dir, "server", "localhost", caCert, caKey, ServerNames, -Day, 30 * Day, server,
          serverKey);
    std::string other = std::string("DNS:") + TlsOtherName;
    Issue(dir, "other", TlsOtherName, caCert, caKey, other.c_str(), -Day, 30 * Day, otherName,
          otherNameKey);
    // Valid from 30 days ago until one day ago, so only the dates set it apart from the server
    // certificate's terms.
    Issue(dir, "expired", "localhost", caCert, caKey, ServerNames, -30 * Day, -Day, expired,
          expiredKey);
    // With no issuer, NewCert signs with the certificate's own new key.
    Issue(dir, "selfsigned", "localhost", nullptr, nullptr, ServerNames, -Day, 30 * Day, selfSigned,
          selfSignedKey);

    X509_free(caCert);
    EVP_PKEY_free(caKey);
}

void TlsCerts::MakeRsaServer()
{
    // A path already set marks the work as done.
    if (!rsaServer.empty())
        return;
    FILE *f = fopen(ca.c_str(), "r");
    X509 *caCert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    f = fopen(caKey.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    // A file that could not be opened or parsed leaves a null pointer, so both cases end in this
    // one check.
    Must(caCert && key, "reading the CA");
    Issue(dir, "rsaserver", "localhost", caCert, key, ServerNames, -Day, 30 * Day, rsaServer,
          rsaServerKey, true);
    X509_free(caCert);
    EVP_PKEY_free(key);
}
