#include "stdhdrs.h"

#include "msgrpc.h"

// Rows: severity, argument count, generic, sub-code. Sub-codes 2 and 4 are
// unassigned; those of TLS start at 40.
#define RPC(sev, args, sub) ErrorId::MakeCode(sev, args, 0x26, ES_RPC, sub)

// clang-format off
const ErrorId MsgRpc::Closed     = {RPC(E_FAILED, 0, 1), "Partner exited unexpectedly."};
const ErrorId MsgRpc::Listen     = {RPC(E_FAILED, 1, 3), "Listen %address% failed."};
const ErrorId MsgRpc::NoPoss     = {RPC(E_FATAL, 0, 5), "Required positional parameter missing!"};
const ErrorId MsgRpc::NotZQ      = {RPC(E_FATAL, 0, 6), "RpcTransport: partner is not a Kestrana client/server."};
const ErrorId MsgRpc::Operat     = {RPC(E_FAILED, 1, 7), "Operation '%operation%' failed."};
const ErrorId MsgRpc::Read       = {RPC(E_FAILED, 0, 8), "RpcTransport: partial message read"};
const ErrorId MsgRpc::Reconn     = {RPC(E_FATAL, 0, 9), "Can't connect an existing connection!"};
const ErrorId MsgRpc::Stdio      = {RPC(E_FATAL, 0, 10), "Can't make outbound connection via stdio."};
const ErrorId MsgRpc::TcpAccept  = {RPC(E_FATAL, 0, 11), "TCP connection accept failed."};
const ErrorId MsgRpc::TcpConnect = {RPC(E_FATAL, 1, 12), "TCP connect to %address% failed."};
const ErrorId MsgRpc::TcpHost    = {RPC(E_FATAL, 1, 13), "%host%: host unknown."};
const ErrorId MsgRpc::TcpListen  = {RPC(E_FATAL, 1, 14), "TCP listen on %service% failed."};
const ErrorId MsgRpc::TcpRecv    = {RPC(E_FATAL, 0, 15), "TCP receive failed."};
const ErrorId MsgRpc::TcpSend    = {RPC(E_FATAL, 0, 16), "TCP send failed."};
const ErrorId MsgRpc::TcpService = {RPC(E_FATAL, 1, 17), "%service%: service unknown."};
const ErrorId MsgRpc::Tls          = {RPC(E_FATAL, 1, 40), "TLS: %reason%."};
const ErrorId MsgRpc::TlsCaFile    = {RPC(E_FATAL, 2, 41), "TLS: can't read trusted certificates from '%file%': %reason%."};
const ErrorId MsgRpc::TlsCertFile  = {RPC(E_FATAL, 2, 42), "TLS: can't use the certificate '%file%': %reason%."};
const ErrorId MsgRpc::TlsHandshake = {RPC(E_FATAL, 1, 43), "TLS handshake with %host% failed."};
const ErrorId MsgRpc::TlsKeyFile   = {RPC(E_FATAL, 2, 44), "TLS: can't use the private key '%file%': %reason%."};
const ErrorId MsgRpc::TlsVerify    = {RPC(E_FATAL, 2, 45), "TLS verification of %host% failed: %reason%."};
const ErrorId MsgRpc::TooBig     = {RPC(E_FATAL, 0, 18), "Rpc buffer too big to send!"};
const ErrorId MsgRpc::UnReg      = {RPC(E_FATAL, 1, 19), "Internal function '%function%' unregistered!"};
const ErrorId MsgRpc::Unconn     = {RPC(E_FATAL, 0, 20), "Connection attempt on unopened rpc!"};
const ErrorId MsgRpc::ConnectTimeout = {RPC(E_FATAL, 2, 21), "Connect to %host% timed out after %seconds% seconds."};
const ErrorId MsgRpc::RecvTimeout    = {RPC(E_FATAL, 2, 22), "No answer from %host% within %seconds% seconds; connection dropped."};
const ErrorId MsgRpc::SendTimeout    = {RPC(E_FATAL, 2, 23), "Send to %host% blocked for %seconds% seconds; connection dropped."};
const ErrorId MsgRpc::TcpPort        = {RPC(E_FATAL, 2, 24), "Port '%port%' is not a number from %lowest% to 65535."};
const ErrorId MsgRpc::NoCommand      = {RPC(E_FATAL, 0, 25), "No command after 'rsh:'."};
const ErrorId MsgRpc::CantRun        = {RPC(E_FATAL, 2, 26), "can't run '%command%': %reason%"};
const ErrorId MsgRpc::CmdExited      = {RPC(E_FATAL, 2, 27), "'%command%' exited with status %status% before answering."};
const ErrorId MsgRpc::CmdKilled      = {RPC(E_FATAL, 2, 28), "'%command%' was ended by signal %signal% before answering."};
const ErrorId MsgRpc::TcpNotIPv4     = {RPC(E_FATAL, 1, 29), "%host%: not an IPv4 address."};
const ErrorId MsgRpc::TcpNotIPv6     = {RPC(E_FATAL, 1, 30), "%host%: not an IPv6 address."};
const ErrorId MsgRpc::TcpNoBracket   = {RPC(E_FATAL, 1, 31), "%address%: the ']' that ends the IPv6 address is missing."};
const ErrorId MsgRpc::TcpAfterBracket = {RPC(E_FATAL, 1, 32), "%address%: only ':port' may follow the ']'."};
const ErrorId MsgRpc::CmdRecv        = {RPC(E_FATAL, 1, 33), "Receive from the command '%command%' failed."};
const ErrorId MsgRpc::CmdSend        = {RPC(E_FATAL, 1, 34), "Send to the command '%command%' failed."};
const ErrorId MsgRpc::MsgTimeout     = {RPC(E_FATAL, 2, 35), "No complete message from %host% within %seconds% seconds; connection dropped."};
const ErrorId MsgRpc::Abandoned      = {RPC(E_FATAL, 2, 36), "The command on %host% was given up; connection dropped."};
// clang-format on
