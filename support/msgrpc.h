// MsgRpc: the messages of the RPC and network layers (subsystem 3). Each
// entry is a constant ErrorId whose text names its placeholders; set it on an
// Error and supply one value per placeholder, in order.
#pragma once

#include "export.h"
#include "error.h"

class KESTRANA_API MsgRpc
{
public:
    static const ErrorId Closed;
    static const ErrorId Listen;
    static const ErrorId NoPoss;
    static const ErrorId NotZQ;
    static const ErrorId Operat;
    static const ErrorId Read;
    static const ErrorId Reconn;
    static const ErrorId Stdio;
    static const ErrorId TcpAccept;
    static const ErrorId TcpConnect;
    static const ErrorId TcpHost;
    static const ErrorId TcpListen;
    static const ErrorId TcpRecv;
    static const ErrorId TcpSend;
    static const ErrorId TcpService;
    static const ErrorId Tls;
    static const ErrorId TlsCaFile;
    static const ErrorId TlsCertFile;
    static const ErrorId TlsHandshake;
    static const ErrorId TlsKeyFile;
    static const ErrorId TlsVerify;
    static const ErrorId TooBig;
    static const ErrorId UnReg;
    static const ErrorId Unconn;
    static const ErrorId ConnectTimeout;
    static const ErrorId RecvTimeout;
    static const ErrorId SendTimeout;
    static const ErrorId TcpPort;
    static const ErrorId NoCommand;
    static const ErrorId CantRun;
    static const ErrorId CmdExited;
    static const ErrorId CmdKilled;
    static const ErrorId TcpNotIPv4;
    static const ErrorId TcpNotIPv6;
    static const ErrorId TcpNoBracket;
    static const ErrorId TcpAfterBracket;
    static const ErrorId CmdRecv;
    static const ErrorId CmdSend;
    static const ErrorId MsgTimeout;
    static const ErrorId Abandoned;
};
