// NetTlsEndPoint and NetTlsTransport: TLS over another endpoint's
// connections, for servers reached across networks that cannot be trusted.
//
// A client's "tls:" address makes a NetTlsEndPoint over the TCP endpoint of
// the rest of the address. Connect opens the TCP connection, then runs the
// TLS handshake (TLS 1.3 with the library's default suites, or TLS 1.2 with
// a forward-secret AEAD suite only: ECDHE with AES-GCM or ChaCha20-Poly1305;
// a peer that offers none is refused, saying so, on either side) and
// verifies the server before handing out the transport: its certificate
// must chain to a trusted CA (the system's store, or only those of the PEM
// file given to SetTrustFile) and must be issued for the host name or IP
// address of the address text ("localhost" when the text names no host).
// There is no way to skip either check. A connection that fails them is
// closed before a single byte of the caller's goes out, and Connect returns
// null with the reason in words and the address.
//
// The serving side wraps the endpoint its connections arrive on (zqd's
// standard input) and needs SetCertificate before Listen; Accept runs the
// server's half of the handshake and fails, with the reason, for a peer
// that does not speak TLS. Such a peer is sent a TLS alert, which no plain
// peer mistakes for an answer, and what it sent is read (briefly, and up to
// a bound) before the connection closes, so that it reads the alert
// instead of a reset connection. The handshake takes the endpoint's
// timeout like every later wait, and as a whole it is bounded as a message
// is (netendpoint.h), so that a peer that trickles it ends in time.
//
// A transport moves the caller's bytes through TLS records over the inner
// transport, which does every read and write: the inner transport's
// timeouts, address texts and failures are the TLS transport's, so the RPC
// layer above sees exactly what it sees over TCP. A protocol failure of TLS
// itself records MsgRpc::Tls with the library's reason, then TcpRecv or
// TcpSend. End of stream, with or without the peer's closing alert, is a
// Receive of 0. Close sends the closing alert, unless the last operation was
// a Receive: then the inner transport first waits for the peer to close, as
// over TCP.
//
// Ownership: the endpoint owns its inner endpoint, a transport its inner
// transport and its TLS state. Trace lines (net level 1) name the protocol
// version, the cipher and the names the server's certificate is for;
// nothing secret is ever traced.
#pragma once

#include <memory>

#include "export.h"
#include "netendpoint.h"

struct ErrorId;
struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

class KESTRANA_API NetTlsEndPoint : public NetEndPoint
{
public:
    // A client's endpoint for the rest of a "tls:" address: TLS over the TCP
    // endpoint of `tcpAddress`, which is taken as a TCP address whatever its
    // first word. `e` is not written.
    NetTlsEndPoint(const char *tcpAddress, Error *e);

    // TLS over `inner`, which becomes the endpoint's (a server's endpoint).
    explicit NetTlsEndPoint(NetEndPoint *inner);

    ~NetTlsEndPoint() override;

    NetTlsEndPoint(const NetTlsEndPoint &) = delete;
    NetTlsEndPoint &operator=(const NetTlsEndPoint &) = delete;

    // Connecting side: trust only the CA certificates of this PEM file; null
    // or empty trusts the system's store. Read at each Connect.
    void SetTrustFile(const char *pemFile);

    // Serving side: the certificate (chain) and private key, PEM files. They
    // are loaded and checked against each other at once; on failure `e`
    // names the file and the reason, and Listen fails until a later call
    // succeeds.
    void SetCertificate(const char *certFile, const char *keyFile, Error *e);

    StrPtr *GetListenAddress(int flags) override;
    void Listen(Error *e) override;
    void ListenCheck(Error *e) override;
    void Unlisten() override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(Error *e) override;
    int IsSingle() override;

private:
    // The host name or IP address a server's certificate must be for.
    StrBuf PeerName();

    std::unique_ptr<NetEndPoint> inner;
    StrBuf trustFile;
    ssl_ctx_st *serverContext; // null until SetCertificate succeeds
};

class KESTRANA_API NetTlsTransport : public NetTransport
{
public:
    ~NetTlsTransport() override;

    NetTlsTransport(const NetTlsTransport &) = delete;
    NetTlsTransport &operator=(const NetTlsTransport &) = delete;

    // Runs the handshake over `inner` (owned from here on, deleted on
    // failure) with a new connection of `context`: the client's, verifying
    // the server for `peerName` and showing `address` in errors, or, with a
    // null `peerName`, the server's. The transport, or null with the
    // failure in `e`.
    static NetTransport *Handshake(NetTransport *inner, ssl_ctx_st *context, const StrPtr *peerName,
                                   const StrPtr &address, Error *e);

    StrPtr *GetAddress(int flags) override { return inner->GetAddress(flags); }
    StrPtr *GetPeerAddress(int flags) override { return inner->GetPeerAddress(flags); }
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override;
    void CloseQuietly() override;
    void BeginMessage() override { inner->BeginMessage(); }
    void EndMessage() override { inner->EndMessage(); }

    // The inner connection's descriptor and bounds; what is decrypted and
    // not yet handed out is Buffered. ReceiveNow reads only when either
    // shows something, and then reads the record that has begun whole.
    int GetDescriptor() override;
    int Buffered() override;
    int ReceiveNow(char *buf, int len, Error *e) override;
    int WaitMillis() override { return inner->WaitMillis(); }
    void Expire(Error *e) override { inner->Expire(e); }

private:
    NetTlsTransport(NetTransport *inner, ssl_st *ssl);

    // Close and CloseQuietly.
    void End(bool quietly);

    // Records a failure of TLS itself, with the library's reason, under
    // `op` (MsgRpc::TcpRecv or TcpSend); the transport is unusable after it.
    void Failed(const ErrorId &op, Error *e);

    // The glue that lets the library read and write through `inner`.
    static int BioWrite(struct bio_st *bio, const char *buf, int len);
    static int BioRead(struct bio_st *bio, char *buf, int len);
    static long BioCtrl(struct bio_st *bio, int cmd, long num, void *ptr);
    static struct bio_method_st *BioMethod();

    // Notes the first failure of the server's certificate, and for a name
    // that does not match, the names it is for.
    static int VerifyCallback(int ok, x509_store_ctx_st *store);

    std::unique_ptr<NetTransport> inner;
    ssl_st *ssl;
    Error *current; // the caller's Error while the library reads or writes
    bool broken;    // a failure was seen: no closing alert, no more I/O
    bool closed;
    bool lastRead;    // the last operation was a Receive
    bool ioFailed;    // the inner transport failed in this operation
    bool sawEof;      // the inner transport reached end of stream
    bool wrote;       // something was sent to the peer
    long verifyError; // the first verification failure, 0 for none
    StrBuf certNames; // the names a mismatching certificate is for
};
