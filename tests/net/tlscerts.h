// Certificates for the TLS tests, made at test time with the library's API
// and written as PEM files into a directory the test owns: a CA, a server
// certificate it issued for localhost, 127.0.0.1 and ::1, one it issued for
// another name only, one whose validity has ended, and a self-signed one
// for the server's names. Keys are P-256, so making them all takes little
// time (an RSA one is made on demand). Key files are readable by their
// owner only.
#pragma once

#include <string>

struct TlsCerts
{
    // Makes every file under `dir`; aborts the test program if it cannot.
    explicit TlsCerts(const std::string &dir);

    std::string ca;                        // the CA's certificate
    std::string server, serverKey;         // from the CA, for this machine
    std::string otherName, otherNameKey;   // from the CA, for other.test
    std::string expired, expiredKey;       // from the CA, no longer valid
    std::string selfSigned, selfSignedKey; // by itself, for this machine

    // From the CA, for this machine, with an RSA key (which suites of
    // TLS 1.2 without forward secrecy need); made on the first call only,
    // since an RSA key takes a while.
    void MakeRsaServer();
    std::string rsaServer, rsaServerKey;

private:
    std::string dir, caKey;
};

// The name the other-name certificate is for.
extern const char TlsOtherName[];
