// TLS endpoint and transport over the connections of another endpoint.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <poll.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tlsfunctions.h"

#include "strbuf.h"
#include "error.h"
#include "fileopen.h"
#include "msgrpc.h"
#include "debug.h"
#include "netaddr.h"
#include "nettcp.h"
#include "nettls.h"

// The host a client verifies when its address names none: the TCP layer
// then connects to this machine.
static const char LocalHost[] = "localhost";

// How many of a certificate's names an error shows, and how many bytes of
// each: they come from the peer and must not flood a terminal.
static const int ShownNames = 4;
static const int ShownNameBytes = 128;

// A server that gives up on a client's handshake first reads what the
// client has sent, up to this many bytes and for this long at most: closing
// with bytes unread would reset the connection and throw the server's alert
// away, so that a client that does not speak TLS would learn nothing.
static const int DrainBytes = 65536;
static const int DrainSeconds = 1;

// A fatal "protocol version" alert of TLS 1.0 framing, which every TLS
// client reads. The library sends none to a client whose first bytes are not
// TLS at all; a client of the plain protocol then reads these bytes as a
// frame that no partner of its own would send, and says so at once.
static const char NotTlsAlert[] = "\x15\x03\x01\x00\x02\x02\x46";

// The earliest reason in the library's queue of errors (the system's text
// for a failed system call, such as a file that is missing), or `fallback`
// when the queue is empty; the queue is emptied either way, so that no
// stale reason is blamed for a later failure.
static void TakeReason(StrBuf &out, const char *fallback)
{
    const char *reason = nullptr;
    if (unsigned long code = ERR_peek_error())
        reason =
            ERR_SYSTEM_ERROR(code) ? strerror(ERR_GET_REASON(code)) : ERR_reason_error_string(code);
    out.Set(reason ? reason : fallback);
    ERR_clear_error();
}

// What a failed negotiation says in place of the library's bare alert:
// the two sides have no suite in common.
static const char AcceptedSuites[] =
    "(TLS 1.3, or TLS 1.2 with ECDHE and AES-GCM or ChaCha20-Poly1305)";

// The reason a handshake failed: the library's, unless it is that the two
// sides share no suite, which is said in words. A server that finds none
// answers with a bare "handshake failure" alert.
static void HandshakeReason(StrBuf &out, bool client)
{
    unsigned long code = ERR_peek_error();
    int reason = ERR_GET_LIB(code) == ERR_LIB_SSL ? ERR_GET_REASON(code) : 0;
    bool noSuite = client ? reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE ||
                                reason == SSL_R_NO_CIPHERS_AVAILABLE
                          : reason == SSL_R_NO_SHARED_CIPHER;
    if (!noSuite)
    {
        TakeReason(out, "the handshake was not completed");
        return;
    }
    ERR_clear_error();
    out.Clear();
    out << (client ? "the server offers no TLS suite this client accepts "
                   : "the client offers no TLS suite this server accepts ")
        << AcceptedSuites;
}

// A key file protected by a pass phrase would make the library ask for it
// on the terminal; refusing turns that into a failure to load the key.
static int NoPassPhrase(char *, int, int, void *)
{
    return 0;
}

// The suites allowed under TLS 1.2: key exchange by ephemeral elliptic-curve
// Diffie-Hellman, so that a key stolen later opens no recorded session, and
// authenticated encryption. TLS 1.3 has only suites of that kind and keeps
// the library's default.
static const char Tls12Suites[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// What every context shares: TLS 1.2 or later, forward-secret suites only,
// and no session kept beyond its connection, since nothing here resumes
// one. A peer that closes without the closing alert ends the stream as over
// TCP: the RPC framing above notices a message cut short.
static SSL_CTX *NewContext(bool server)
{
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx)
        return nullptr;
    if (SSL_CTX_set_cipher_list(ctx, Tls12Suites) != 1)
    {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassPhrase);
    return ctx;
}

// False, with `message` set for `path`, when the file there is no regular
// file: OpenSSL opens it by name and reads it whole, which a FIFO holds up
// for ever and a device never ends. A file that cannot be opened at all is
// left for OpenSSL to report as it reports its other reasons.
static bool RegularPemFile(const char *path, const ErrorId &message, Error *e)
{
    Error why;
    int fd = FileOpenChecked(path, O_RDONLY, 0, FOR_REGULAR, &why);
    if (fd >= 0)
        close(fd);
    if (fd >= -1)
        return true;
    e->Set(message) << path << "it is not a regular file";
    return false;
}

// A client's context: the server must prove itself against the trust file,
// or the system's store when there is none. Null with the reason in `e`.
static SSL_CTX *ClientContext(const StrBuf &trustFile, Error *e)
{
    if (!LoadTls(e))
        return nullptr;
    ERR_clear_error();
    SSL_CTX *ctx = NewContext(false);
    StrBuf why;
    if (!ctx)
    {
        TakeReason(why, "out of memory");
        e->Set(MsgRpc::Tls) << why;
        return nullptr;
    }

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (trustFile.Length() && !RegularPemFile(trustFile.Text(), MsgRpc::TlsCaFile, e))
    {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    int loaded = trustFile.Length() ? SSL_CTX_load_verify_locations(ctx, trustFile.Text(), nullptr)
                                    : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1)
    {
        TakeReason(why, "no certificates");
        e->Set(MsgRpc::TlsCaFile) << (trustFile.Length() ? trustFile.Text() : "(system)") << why;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Appends one name of a certificate, quoted, with anything unprintable
// shown as '?'.
static void AppendName(StrBuf &out, const unsigned char *name, int len)
{
    out << "'";
    for (int i = 0; i < len && i < ShownNameBytes; i++)
    {
        char c = isprint(name[i]) ? (char)name[i] : '?';
        out.Append(&c, 1);
    }
    if (len > ShownNameBytes)
        out << "...";
    out << "'";
}

// The names a certificate is issued for, as the host check reads them: its
// DNS and IP address entries, or the common name when it has neither.
static void CertificateNames(X509 *cert, StrBuf &out)
{
    out.Clear();
    int shown = 0;
    auto add = [&](const unsigned char *name, int len)
    {
        if (shown == ShownNames)
            out << ", ...";
        if (shown++ >= ShownNames)
            return;
        if (shown > 1)
            out << ", ";
        AppendName(out, name, len);
    };

    GENERAL_NAMES *names =
        cert ? (GENERAL_NAMES *)X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)
             : nullptr;
    // The stack's own typed helpers are inline calls of the library.
    for (int i = 0; names && i < OPENSSL_sk_num((const OPENSSL_STACK *)names); i++)
    {
        const GENERAL_NAME *n =
            (const GENERAL_NAME *)OPENSSL_sk_value((const OPENSSL_STACK *)names, i);
        if (n->type == GEN_DNS)
        {
            add(ASN1_STRING_get0_data(n->d.dNSName), ASN1_STRING_length(n->d.dNSName));
        }
        else if (n->type == GEN_IPADD)
        {
            int len = ASN1_STRING_length(n->d.iPAddress);
            char text[INET6_ADDRSTRLEN];
            if ((len == 4 || len == 16) &&
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress),
                          text, sizeof text))
                add((const unsigned char *)text, (int)strlen(text));
        }
    }
    GENERAL_NAMES_free(names);

    X509_NAME *subject = cert ? X509_get_subject_name(cert) : nullptr;
    int cn = shown || !subject ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (cn >= 0)
    {
        ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn));
        add(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    }
}

// Reads and drops what the client still sends, within DrainSeconds in all:
// a client that sends a byte now and then must not hold the server for a
// timeout per byte.
static void Drain(NetTransport *t)
{
    int fd = t->GetDescriptor();
    if (fd >= 0)
        NetDrain(fd, DrainSeconds * 1000, DrainBytes);
}

NetTlsEndPoint::NetTlsEndPoint(const char *tcpAddress, Error *e) : serverContext(nullptr)
{
    // Whatever follows "tls:" is a TCP address: a first word that would
    // start a command or another TLS layer is a host name here.
    StrBuf text;
    if (strncmp(tcpAddress, "tcp", 3) != 0)
        text << "tcp:";
    text << tcpAddress;
    inner.reset(NetEndPoint::Create(text.Text(), e));
    addr.Set(tcpAddress);
}

NetTlsEndPoint::NetTlsEndPoint(NetEndPoint *inner) : inner(inner), serverContext(nullptr)
{
    addr.Set(inner->GetAddress());
}

NetTlsEndPoint::~NetTlsEndPoint()
{
    if (serverContext)
        SSL_CTX_free(serverContext);
}

void NetTlsEndPoint::SetTrustFile(const char *pemFile)
{
    trustFile.Set(pemFile ? pemFile : "");
}

void NetTlsEndPoint::SetCertificate(const char *certFile, const char *keyFile, Error *e)
{
    if (serverContext)
        SSL_CTX_free(serverContext);
    serverContext = nullptr;
    if (!RegularPemFile(certFile, MsgRpc::TlsCertFile, e) ||
        !RegularPemFile(keyFile, MsgRpc::TlsKeyFile, e))
        return;

    if (!LoadTls(e))
        return;
    ERR_clear_error();
    SSL_CTX *ctx = NewContext(true);
    StrBuf why;
    if (!ctx)
    {
        TakeReason(why, "out of memory");
        e->Set(MsgRpc::Tls) << why;
        return;
    }

    if (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1)
    {
        TakeReason(why, "no certificate");
        e->Set(MsgRpc::TlsCertFile) << certFile << why;
    }
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
    {
        TakeReason(why, "no private key");
        e->Set(MsgRpc::TlsKeyFile) << keyFile << why;
    }
    else if (SSL_CTX_check_private_key(ctx) != 1)
    {
        ERR_clear_error();
        e->Set(MsgRpc::TlsKeyFile) << keyFile << "it is not the key of the certificate";
    }
    else
    {
        serverContext = ctx;
        return;
    }
    SSL_CTX_free(ctx);
}

StrPtr *NetTlsEndPoint::GetListenAddress(int flags)
{
    return inner->GetListenAddress(flags);
}

void NetTlsEndPoint::Listen(Error *e)
{
    if (!serverContext)
    {
        e->Set(MsgRpc::Tls) << "no certificate to serve with";
        e->Set(MsgRpc::TcpListen) << addr;
        return;
    }
    inner->Listen(e);
}

void NetTlsEndPoint::ListenCheck(Error *e)
{
    inner->ListenCheck(e);
}

void NetTlsEndPoint::Unlisten()
{
    inner->Unlisten();
}

int NetTlsEndPoint::IsSingle()
{
    return inner->IsSingle();
}

StrBuf NetTlsEndPoint::PeerName()
{
    // Read by the very parser the TCP endpoint connected with, so that the
    // name verified is the host connected to. The connect has parsed the
    // text already; were it to fail here, the whole text is no name a
    // certificate is for.
    NetAddrParts parts;
    Error ignored;
    StrBuf name;
    if (!NetTcpSplit(inner->GetAddress()->Text(), ADDR_CONNECT, &parts, &ignored))
        name.Set(inner->GetAddress());
    else if (parts.host.empty())
        name.Set(LocalHost);
    else
        name.Set(parts.host.c_str());
    return name;
}

NetTransport *NetTlsEndPoint::Connect(Error *e)
{
    // The trust comes first: without it there is nothing to connect for.
    SSL_CTX *ctx = ClientContext(trustFile, e);
    if (!ctx)
        return nullptr;

    // The inner transport bounds every wait, the handshake's included.
    inner->SetTimeout(GetTimeout());
    NetTransport *t = inner->Connect(e);
    NetTransport *tls = nullptr;
    if (t)
    {
        StrBuf name = PeerName();
        tls = NetTlsTransport::Handshake(t, ctx, &name, addr, e);
    }
    SSL_CTX_free(ctx); // a connection holds its own reference
    return tls;
}

NetTransport *NetTlsEndPoint::Accept(Error *e)
{
    if (!serverContext)
    {
        e->Set(MsgRpc::Tls) << "no certificate to serve with";
        e->Set(MsgRpc::TcpAccept);
        return nullptr;
    }
    inner->SetTimeout(GetTimeout());
    NetTransport *t = inner->Accept(e);
    if (!t)
        return nullptr;
    StrBuf peer;
    peer.Set(t->GetPeerAddress(NAF_PORT));
    return NetTlsTransport::Handshake(t, serverContext, nullptr, peer, e);
}

NetTlsTransport::NetTlsTransport(NetTransport *inner, SSL *ssl)
    : inner(inner), ssl(ssl), current(nullptr), broken(false), closed(false), lastRead(false),
      ioFailed(false), sawEof(false), wrote(false), verifyError(0)
{
}

NetTlsTransport::~NetTlsTransport()
{
    Close();
    SSL_free(ssl);
}

NetTransport *NetTlsTransport::Handshake(NetTransport *inner, SSL_CTX *context,
                                         const StrPtr *peerName, const StrPtr &address, Error *e)
{
    ERR_clear_error();
    SSL *ssl = SSL_new(context);
    BIO *bio = ssl ? BIO_new(BioMethod()) : nullptr;
    if (!bio)
    {
        StrBuf why;
        TakeReason(why, "out of memory");
        e->Set(MsgRpc::Tls) << why;
        e->Set(MsgRpc::TlsHandshake) << address;
        SSL_free(ssl);
        delete inner;
        return nullptr;
    }

    std::unique_ptr<NetTlsTransport> tls(new NetTlsTransport(inner, ssl));
    BIO_set_data(bio, tls.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, tls.get());

    if (peerName)
    {
        // A literal address is checked against the certificate's IP address
        // entries, anything else as a host name, also sent to name the
        // server wanted.
        in6_addr probe;
        bool literal = inet_pton(AF_INET, peerName->Text(), &probe) == 1 ||
                       inet_pton(AF_INET6, peerName->Text(), &probe) == 1;
        SSL_set_verify(ssl, SSL_VERIFY_PEER, VerifyCallback);
        int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peerName->Text())
                            : SSL_set1_host(ssl, peerName->Text()) &&
                                  SSL_set_tlsext_host_name(ssl, peerName->Text());
        if (named != 1)
        {
            StrBuf why;
            TakeReason(why, "unusable host name");
            e->Set(MsgRpc::TlsVerify) << address << why;
            tls->broken = true;
            return nullptr;
        }
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set_connect_state(ssl);
    }
    else
    {
        SSL_set_accept_state(ssl);
    }

    tls->current = e;
    tls->inner->BeginMessage();
    int done = SSL_do_handshake(ssl);
    tls->inner->EndMessage();
    tls->current = nullptr;

    if (done == 1)
    {
        if (zqdebug.Level(DT_NET) > 0)
        {
            StrBuf subject;
            CertificateNames(SSL_get0_peer_certificate(ssl), subject);
            Debug::Printf("NetTlsTransport %s %s with %s%s%s\n", SSL_get_version(ssl),
                   SSL_get_cipher_name(ssl), address.Text(), subject.Length() ? " for " : "",
                   subject.Text());
        }
        ERR_clear_error();
        return tls.release();
    }

    tls->broken = true;
    if (tls->verifyError)
    {
        StrBuf why;
        if (tls->verifyError == X509_V_ERR_HOSTNAME_MISMATCH ||
            tls->verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH)
        {
            why << "the certificate is for ";
            if (tls->certNames.Length())
                why << tls->certNames;
            else
                why << "no host";
            why << ", not '" << peerName << "'";
        }
        else
        {
            why.Set(X509_verify_cert_error_string(tls->verifyError));
        }
        ERR_clear_error();
        e->Set(MsgRpc::TlsVerify) << address << why;
        return nullptr;
    }

    if (!tls->ioFailed)
    {
        StrBuf why;
        if (tls->sawEof)
        {
            ERR_clear_error();
            why.Set(peerName ? "the server closed the connection without a TLS answer"
                             : "the client closed the connection without a TLS hello");
        }
        else
        {
            HandshakeReason(why, peerName != nullptr);
        }
        e->Set(MsgRpc::Tls) << why;
    }
    ERR_clear_error();
    e->Set(MsgRpc::TlsHandshake) << address;
    if (!peerName && !tls->ioFailed)
    {
        Error ignored;
        if (!tls->wrote)
            tls->inner->Send(const_cast<char *>(NotTlsAlert), sizeof NotTlsAlert - 1, &ignored);
        Drain(tls->inner.get());
    }
    return nullptr;
}

int NetTlsTransport::VerifyCallback(int ok, X509_STORE_CTX *store)
{
    if (ok)
        return ok;
    SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    NetTlsTransport *t = ssl ? (NetTlsTransport *)SSL_get_app_data(ssl) : nullptr;
    if (t && !t->verifyError)
    {
        t->verifyError = X509_STORE_CTX_get_error(store);
        if (t->verifyError == X509_V_ERR_HOSTNAME_MISMATCH ||
            t->verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH)
            CertificateNames(X509_STORE_CTX_get0_cert(store), t->certNames);
    }
    // Only notes the failure: the library's verdict stands.
    return ok;
}

void NetTlsTransport::Failed(const ErrorId &op, Error *e)
{
    StrBuf why;
    TakeReason(why, broken ? "the connection failed earlier" : "protocol failure");
    broken = true;
    e->Set(MsgRpc::Tls) << why;
    e->Set(op);
}

void NetTlsTransport::Send(char *buf, int len, Error *e)
{
    lastRead = false;

    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTlsTransport send %d bytes\n", len);

    if (len == 0)
        return;
    if (len < 0 || broken || closed)
    {
        Failed(MsgRpc::TcpSend, e);
        return;
    }

    ERR_clear_error();
    ioFailed = false;
    current = e;
    int n = SSL_write(ssl, buf, len);
    current = nullptr;
    if (n == len)
        return;

    // The inner transport recorded its own failure; anything else is a
    // failure of TLS itself.
    if (ioFailed)
    {
        ERR_clear_error();
        broken = true;
        return;
    }
    Failed(MsgRpc::TcpSend, e);
}

int NetTlsTransport::Receive(char *buf, int len, Error *e)
{
    lastRead = true;

    int n = 0;
    if (len > 0 && !broken && !closed)
    {
        ERR_clear_error();
        ioFailed = false;
        current = e;
        n = SSL_read(ssl, buf, len);
        current = nullptr;
        if (n <= 0)
        {
            int why = SSL_get_error(ssl, n);
            if (why == SSL_ERROR_ZERO_RETURN || (sawEof && !ioFailed))
            {
                ERR_clear_error();
                n = 0;
            }
            else if (ioFailed)
            {
                ERR_clear_error();
                broken = true;
                n = -1;
            }
            else
            {
                Failed(MsgRpc::TcpRecv, e);
                n = -1;
            }
        }
    }
    else if (len < 0 || broken || closed)
    {
        Failed(MsgRpc::TcpRecv, e);
        n = -1;
    }

    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTlsTransport recv %d bytes\n", n);
    return n;
}

int NetTlsTransport::GetDescriptor()
{
    return closed ? -1 : inner->GetDescriptor();
}

int NetTlsTransport::Buffered()
{
    return !broken && !closed && SSL_pending(ssl) > 0;
}

int NetTlsTransport::ReceiveNow(char *buf, int len, Error *e)
{
    if (broken || closed)
        return -1;
    if (!Buffered())
    {
        // Nothing decrypted waits: read only once the socket shows bytes.
        int fd = inner->GetDescriptor();
        pollfd p = {fd, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR)
            ;
        if (fd < 0 || r <= 0)
            return 0;
    }
    int n = Receive(buf, len, e);
    return n > 0 && !e->Test() ? n : -1;
}

void NetTlsTransport::Close()
{
    End(false);
}

void NetTlsTransport::CloseQuietly()
{
    End(true);
}

void NetTlsTransport::End(bool quietly)
{
    if (closed)
        return;
    closed = true;

    if (zqdebug.Level(DT_NET) > 0)
        Debug::Printf("NetTlsTransport closing %s\n", inner->GetPeerAddress(NAF_PORT)->Text());

    // The closing alert, unless the peer is the one to close first (then
    // the inner transport waits for it) or the connection has failed. A
    // side that has said its last word sends it, then waits for the peer.
    if (!broken && (quietly || !lastRead))
    {
        Error ignored;
        current = &ignored;
        ERR_clear_error();
        (void)SSL_shutdown(ssl);
        ERR_clear_error();
        current = nullptr;
    }
    if (quietly && !broken)
        inner->CloseQuietly();
    else
        inner->Close();
}

int NetTlsTransport::BioWrite(BIO *bio, const char *buf, int len)
{
    NetTlsTransport *t = static_cast<NetTlsTransport *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    Error ignored;
    Error *e = t->current ? t->current : &ignored;
    t->wrote = true;
    t->inner->Send(const_cast<char *>(buf), len, e);
    if (!e->Test())
        return len;
    t->ioFailed = true;
    return -1;
}

int NetTlsTransport::BioRead(BIO *bio, char *buf, int len)
{
    NetTlsTransport *t = static_cast<NetTlsTransport *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    Error ignored;
    int n = t->inner->Receive(buf, len, t->current ? t->current : &ignored);
    if (n == 0)
        t->sawEof = true;
    if (n < 0)
        t->ioFailed = true;
    return n;
}

long NetTlsTransport::BioCtrl(BIO *bio, int cmd, long, void *)
{
    NetTlsTransport *t = static_cast<NetTlsTransport *>(BIO_get_data(bio));
    switch (cmd)
    {
    case BIO_CTRL_FLUSH: // every write has gone out already
        return 1;
    case BIO_CTRL_EOF:
        return t && t->sawEof;
    default:
        return 0;
    }
}

BIO_METHOD *NetTlsTransport::BioMethod()
{
    // Made once and kept for the life of the process.
    static BIO_METHOD *method = []
    {
        BIO_METHOD *m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrana transport");
        if (m)
        {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
        }
        return m;
    }();
    return method;
}
