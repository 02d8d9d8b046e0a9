// NetTcpEndPoint and NetTcpTransport: IPv4 TCP connections with plain
// blocking reads and writes, no buffering and no time-outs.
//
// The endpoint's address text is parsed at each Connect, Listen or
// ListenCheck (see netaddr.h). Listen and ListenCheck keep the socket they
// made, even after a failed bind, until Unlisten or destruction. A successful
// Connect or Listen makes the process ignore SIGPIPE, so that writing to a
// connection the peer has closed is a send failure, not the end of the
// process.
//
// A transport owns its connected descriptor. Close of a transport whose last
// operation was a Receive first waits for one byte or end of stream, so that
// the serving side lets its peer close first.
//
// Failures record Error::Net for the system call, then the MsgRpc message of
// the operation on top (TcpConnect, TcpListen, TcpAccept, TcpSend, TcpRecv).
#pragma once

#include "netendpoint.h"

class NetTcpEndPoint : public NetEndPoint
{
public:
    // `e` is not used; nothing here can fail.
    explicit NetTcpEndPoint(Error *e);
    ~NetTcpEndPoint() override;

    // "unknown" while there is no listening socket.
    StrPtr *GetListenAddress(int flags) override;
    void Listen(Error *e) override;
    void ListenCheck(Error *e) override;
    void Unlisten() override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(Error *e) override;
    int IsSingle() override { return 0; }

protected:
    int s; // listening socket, -1 while there is none
    StrBuf listenAddr;
};

class NetTcpTransport : public NetTransport
{
public:
    // Takes ownership of the connected descriptor `t`.
    explicit NetTcpTransport(int t);
    ~NetTcpTransport() override;

    // "unknown" when the descriptor is not an IPv4 socket.
    StrPtr *GetAddress(int flags) override;
    StrPtr *GetPeerAddress(int flags) override;
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override;

protected:
    // One blocking read of at most `len` bytes from `fd`: the count, 0 at
    // end of stream, negative after recording Error::Net and TcpRecv.
    static int ReadOnce(int fd, char *buf, int len, Error *e);

    // Records a failed or short write: Error::Net, then TcpSend.
    static void SendFailed(Error *e);

    int t; // connected socket, -1 after Close
    StrBuf myAddr;
    StrBuf peerAddr;
    int lastRead; // 1 when the last operation was a Receive
};
