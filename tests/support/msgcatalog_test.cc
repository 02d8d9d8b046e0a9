// The four message catalogs: every entry's code word decodes to its row,
// the argument count matches the placeholders of its text, and the texts are
// the system's own.

#include "stdhdrs.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "error.h"
#include "msgclient.h"
#include "msgos.h"
#include "msgrpc.h"
#include "msgsupp.h"
#include "strbuf.h"

namespace
{

// The expected values are written out by hand, while id refers to the catalog's own entry, so a
// change in a catalog shows up as a mismatch here. A new message needs a row of its own to be
// covered.
struct Row
{
    const char *name;
    const ErrorId &id;
    // Severity takes the top four bits of the code word, from bit 28 up.
    int severity;
    // Sits in bits 24 to 27 and must also equal the number of placeholders in the text.
    int args;
    // Sits in bits 16 to 23.
    int generic;
    // Starts at bit 10, above the sub code; the two together form the unique code in the low 16
    // bits.
    int subsystem;
    int subCode;
    const char *text;
};

// clang-format off
const Row rows[] = {
    {"MsgClient::Connect", MsgClient::Connect, E_FATAL, 0, 0x26, 8, 1, "Connect to server failed; check $ZQPORT."},
    {"MsgClient::Fatal", MsgClient::Fatal, E_FATAL, 0, 0x22, 8, 2, "Fatal client error; disconnecting."},
    {"MsgClient::BadFlag", MsgClient::BadFlag, E_FAILED, 0, 0x01, 8, 3, "Unknown flag.  Try ? for help."},
    {"MsgClient::ClobberFile", MsgClient::ClobberFile, E_FAILED, 1, 0x22, 8, 4, "Can't clobber writable file %file%"},
    {"MsgClient::MkDir", MsgClient::MkDir, E_FAILED, 1, 0x22, 8, 5, "can't create directory for %file%"},
    {"MsgClient::Eof", MsgClient::Eof, E_FAILED, 0, 0x22, 8, 6, "EOF reading terminal."},
    {"MsgClient::CantEdit", MsgClient::CantEdit, E_FAILED, 1, 0x22, 8, 7, "%type% - can't edit this type of file!"},
    {"MsgClient::NoMerger", MsgClient::NoMerger, E_FAILED, 0, 0x22, 8, 8, "No merge program specified with $ZQMERGE or $MERGE."},
    {"MsgClient::ToolServer2", MsgClient::ToolServer2, E_FAILED, 0, 0x22, 8, 10, "Could not start another ToolServer.  Tool is running under ToolServer."},
    {"MsgClient::ToolServer", MsgClient::ToolServer, E_FAILED, 0, 0x22, 8, 11, "Could not start ToolServer."},
    {"MsgClient::ToolCmdCreate", MsgClient::ToolCmdCreate, E_FAILED, 0, 0x22, 8, 12, "Could not create command to send to ToolServer."},
    {"MsgClient::ToolCmdSend", MsgClient::ToolCmdSend, E_FAILED, 0, 0x22, 8, 13, "Could not send command to ToolServer."},
    {"MsgClient::Memory", MsgClient::Memory, E_FATAL, 0, 0x22, 8, 14, "Out of memory"},
    {"MsgClient::CantFindApp", MsgClient::CantFindApp, E_FATAL, 0, 0x22, 8, 15, "Could not find application."},
    {"MsgClient::BadSignature", MsgClient::BadSignature, E_FATAL, 0, 0x22, 8, 16, "EDITOR_SIGNATURE must be 4 characters exactly."},
    {"MsgClient::ConnectCheck", MsgClient::ConnectCheck, E_FATAL, 1, 0x26, 8, 19, "Connect to server failed; check $%setting%."},
    {"MsgClient::ConnectFailed", MsgClient::ConnectFailed, E_FATAL, 0, 0x26, 8, 20, "Connect to server failed."},

    {"MsgRpc::Closed", MsgRpc::Closed, E_FAILED, 0, 0x26, 3, 1, "Partner exited unexpectedly."},
    {"MsgRpc::Listen", MsgRpc::Listen, E_FAILED, 1, 0x26, 3, 3, "Listen %address% failed."},
    {"MsgRpc::NoPoss", MsgRpc::NoPoss, E_FATAL, 0, 0x26, 3, 5, "Required positional parameter missing!"},
    {"MsgRpc::NotZQ", MsgRpc::NotZQ, E_FATAL, 0, 0x26, 3, 6, "RpcTransport: partner is not a Kestrana client/server."},
    {"MsgRpc::Operat", MsgRpc::Operat, E_FAILED, 1, 0x26, 3, 7, "Operation '%operation%' failed."},
    {"MsgRpc::Read", MsgRpc::Read, E_FAILED, 0, 0x26, 3, 8, "RpcTransport: partial message read"},
    {"MsgRpc::Reconn", MsgRpc::Reconn, E_FATAL, 0, 0x26, 3, 9, "Can't connect an existing connection!"},
    {"MsgRpc::Stdio", MsgRpc::Stdio, E_FATAL, 0, 0x26, 3, 10, "Can't make outbound connection via stdio."},
    {"MsgRpc::TcpAccept", MsgRpc::TcpAccept, E_FATAL, 0, 0x26, 3, 11, "TCP connection accept failed."},
    {"MsgRpc::TcpConnect", MsgRpc::TcpConnect, E_FATAL, 1, 0x26, 3, 12, "TCP connect to %address% failed."},
    {"MsgRpc::TcpHost", MsgRpc::TcpHost, E_FATAL, 1, 0x26, 3, 13, "%host%: host unknown."},
    {"MsgRpc::TcpListen", MsgRpc::TcpListen, E_FATAL, 1, 0x26, 3, 14, "TCP listen on %service% failed."},
    {"MsgRpc::TcpRecv", MsgRpc::TcpRecv, E_FATAL, 0, 0x26, 3, 15, "TCP receive failed."},
    {"MsgRpc::TcpSend", MsgRpc::TcpSend, E_FATAL, 0, 0x26, 3, 16, "TCP send failed."},
    {"MsgRpc::TcpService", MsgRpc::TcpService, E_FATAL, 1, 0x26, 3, 17, "%service%: service unknown."},
    {"MsgRpc::TooBig", MsgRpc::TooBig, E_FATAL, 0, 0x26, 3, 18, "Rpc buffer too big to send!"},
    {"MsgRpc::UnReg", MsgRpc::UnReg, E_FATAL, 1, 0x26, 3, 19, "Internal function '%function%' unregistered!"},
    {"MsgRpc::Unconn", MsgRpc::Unconn, E_FATAL, 0, 0x26, 3, 20, "Connection attempt on unopened rpc!"},

    {"MsgSupp::NoTransVar", MsgSupp::NoTransVar, E_WARN, 2, 0x04, 1, 1, "No Translation for parameter '%arg%' value '%value%'!"},
    {"MsgSupp::InvalidDate", MsgSupp::InvalidDate, E_FAILED, 1, 0x01, 1, 2, "Invalid date '%date%'."},
    {"MsgSupp::TooMany", MsgSupp::TooMany, E_FATAL, 0, 0x21, 1, 3, "Too many options on command!"},
    {"MsgSupp::Invalid", MsgSupp::Invalid, E_FAILED, 1, 0x01, 1, 4, "Invalid option: -%option%."},
    {"MsgSupp::NeedsArg", MsgSupp::NeedsArg, E_FAILED, 1, 0x01, 1, 5, "Option: -%option% needs argument."},
    {"MsgSupp::ExtraArg", MsgSupp::ExtraArg, E_FAILED, 0, 0x01, 1, 6, "Unexpected arguments."},
    {"MsgSupp::WrongArg", MsgSupp::WrongArg, E_FAILED, 0, 0x01, 1, 7, "Missing/wrong number of arguments."},
    {"MsgSupp::Usage", MsgSupp::Usage, E_FAILED, 1, 0x01, 1, 8, "Usage: %text%"},
    {"MsgSupp::NoParm", MsgSupp::NoParm, E_FATAL, 1, 0x21, 1, 9, "Required parameter '%arg%' not set!"},
    {"MsgSupp::NoUnixReg", MsgSupp::NoUnixReg, E_WARN, 0, 0x00, 1, 10, "Can't set registry on UNIX."},
    {"MsgSupp::HidesVar", MsgSupp::HidesVar, E_WARN, 1, 0x00, 1, 11, "Warning: environment variable hides registry definition of %name%."},
    {"MsgSupp::NoZQConfig", MsgSupp::NoZQConfig, E_WARN, 0, 0x00, 1, 12, "Can't save in config if ZQCONFIG not set."},
    {"MsgSupp::PartialChar", MsgSupp::PartialChar, E_INFO, 0, 0x04, 1, 13, "Partial character in translation"},
    {"MsgSupp::NoTrans", MsgSupp::NoTrans, E_WARN, 0, 0x04, 1, 14, "Translation of file content failed"},
    {"MsgSupp::BadOS", MsgSupp::BadOS, E_FATAL, 1, 0x21, 1, 15, "Don't know how to translate paths for OS '%arg%'!"},
    {"MsgSupp::Deflate", MsgSupp::Deflate, E_FATAL, 0, 0x21, 1, 16, "Deflate failed!"},
    {"MsgSupp::DeflateEnd", MsgSupp::DeflateEnd, E_FATAL, 0, 0x21, 1, 17, "DeflateEnd failed!"},
    {"MsgSupp::DeflateInit", MsgSupp::DeflateInit, E_FATAL, 0, 0x21, 1, 18, "DeflateInit failed!"},
    {"MsgSupp::Inflate", MsgSupp::Inflate, E_FATAL, 0, 0x21, 1, 19, "Inflate failed!"},
    {"MsgSupp::InflateInit", MsgSupp::InflateInit, E_FATAL, 0, 0x21, 1, 20, "InflateInit failed!"},
    {"MsgSupp::MagicHeader", MsgSupp::MagicHeader, E_FATAL, 0, 0x21, 1, 21, "Gzip magic header wrong!"},
    {"MsgSupp::ConfigNotFile", MsgSupp::ConfigNotFile, E_FATAL, 1, 0x21, 1, 22, "Configuration file %file% is not a regular file."},
    {"MsgSupp::ConfigTooBig", MsgSupp::ConfigTooBig, E_FATAL, 2, 0x21, 1, 23, "Configuration file %file% is larger than %max% MiB."},
    {"MsgSupp::NotRegularFile", MsgSupp::NotRegularFile, E_FATAL, 1, 0x21, 1, 24, "%file% is not a regular file."},
    {"MsgSupp::FileLinked", MsgSupp::FileLinked, E_FATAL, 1, 0x21, 1, 25, "%file% is a symbolic link; it is not followed."},
    {"MsgSupp::FileNotPrivate", MsgSupp::FileNotPrivate, E_FATAL, 1, 0x21, 1, 26, "%file% belongs to another user or others may write to it; it is not used."},
    {"MsgSupp::ConfigSkipped", MsgSupp::ConfigSkipped, E_WARN, 1, 0x00, 1, 27, "Warning: configuration file %file% skipped: it belongs to another user or others may write to it."},

    {"MsgOs::Sys", MsgOs::Sys, E_FAILED, 3, 0x21, 0, 1, "%operation%: %arg%: %errmsg%"},
    {"MsgOs::SysUn", MsgOs::SysUn, E_FAILED, 3, 0x21, 0, 2, "%operation%: %arg%: unknown errno %errno%"},
    {"MsgOs::TooMany", MsgOs::TooMany, E_FATAL, 1, 0x21, 0, 5, "%handle%: too many handles!"},
    {"MsgOs::Deleted", MsgOs::Deleted, E_FATAL, 1, 0x21, 0, 6, "%handle%: deleted handled!"},
    {"MsgOs::NoSuch", MsgOs::NoSuch, E_FATAL, 1, 0x21, 0, 7, "%handle%: no such handle!"},
    {"MsgOs::EmptyFork", MsgOs::EmptyFork, E_FAILED, 1, 0x22, 0, 8, "Resource fork for %file% from server is empty."},
};
// clang-format on

// Placeholders of a format, counted the way arguments fill them.
int Placeholders(const char *fmt)
{
    int n = 0;
    // The condition itself moves p to the next percent sign and ends the loop when none is left.
    // The body must therefore step past what it has handled, or the same sign would be found
    // again.
    for (const char *p = fmt; (p = strchr(p, '%'));)
    {
        // A doubled sign stands for a literal percent and takes no argument. Reading p[1] is
        // within the string, since at worst it is the terminator.
        if (p[1] == '%')
        {
            p += 2;
            continue;
        }
        // Signs work in pairs around a name: "%operation%: %arg%: %errmsg%" has six signs and
        // counts as 3.
        const char *close = strchr(p + 1, '%');
        // A sign without a partner opens no placeholder, and nothing after it can either.
        if (!close)
            break;
        n++;
        // Resuming behind the closing sign keeps it from being taken as the opening of the next
        // name.
        p = close + 1;
    }
    return n;
}

TEST(MsgCatalogTest, EveryCodeWordDecodesToItsRow)
{
    for (const Row &r : rows)
    {
        // Adds the row's name to a failure message from this pass; the checks below would
        // otherwise not tell which message is wrong.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.severity, r.id.Severity());
        EXPECT_EQ(r.args, r.id.ArgCount());
        EXPECT_EQ(r.generic, r.id.Generic());
        EXPECT_EQ(r.subsystem, r.id.Subsystem());
        EXPECT_EQ(r.subCode, r.id.SubCode());
        // For MsgClient::Connect this is 8 * 1024 + 1 = 8193.
        EXPECT_EQ((r.subsystem << 10) | r.subCode, r.id.UniqueCode());
        // The whole word is rebuilt by addition, which equals joining the bits as long as no field
        // outgrows its place. This catches stray bits that the single accessors might mask away.
        // The sum is a signed int, so a row with severity 8 or more would overflow it; the rows
        // here stay below that.
        EXPECT_EQ(r.severity * (1 << 28) + r.args * (1 << 24) + r.generic * (1 << 16) +
                      r.subsystem * (1 << 10) + r.subCode,
                  r.id.code);
        EXPECT_STREQ(r.text, r.id.fmt);
        // Checks the text against the count: an entry that promises more or fewer arguments than
        // its text names fails here, even when its code word is consistent.
        EXPECT_EQ(r.args, Placeholders(r.id.fmt));
    }
}

TEST(MsgCatalogTest, UniqueCodesAreUnique)
{
    std::set<int> seen;
    for (const Row &r : rows)
        EXPECT_TRUE(seen.insert(r.id.UniqueCode()).second) << r.name;
    EXPECT_EQ(68u, seen.size());
}

TEST(MsgCatalogTest, WorkedCodeWords)
{
    // Read by hex digits: severity 4, 1 argument, generic 0x26, then 0x0c0c, which is 3 * 1024 +
    // 12 for subsystem 3 and sub code 12. These literals do not depend on the table above.
    EXPECT_EQ(0x41260c0c, MsgRpc::TcpConnect.code);
    EXPECT_EQ(0x0c0c, MsgRpc::TcpConnect.UniqueCode());
    // In hex this is 0x22040401: severity 2, 2 arguments, generic 4, and 0x0401 for subsystem 1
    // with sub code 1.
    EXPECT_EQ(570688513, MsgSupp::NoTransVar.code);

    int infos = 0;
    for (const Row &r : rows)
        infos += r.id.Severity() == E_INFO;
    EXPECT_EQ(1, infos); // MsgSupp::PartialChar
}

TEST(MsgCatalogTest, SeverityIsReadUnsigned)
{
    // The top bit makes the int negative, and a plain signed shift by 28 would typically give -1
    // instead of 15. The remaining digits split into 3 arguments, generic 0xff, and 0x0401 for
    // subsystem 1 and sub code 1. The cast is required because braces refuse a constant that does
    // not fit an int.
    ErrorId id = {static_cast<int>(0xf3ff0401u), "x"};
    EXPECT_EQ(15, id.Severity());
    EXPECT_EQ(3, id.ArgCount());
    EXPECT_EQ(0xff, id.Generic());
    EXPECT_EQ(1, id.Subsystem());
    EXPECT_EQ(1, id.SubCode());
}

TEST(MsgCatalogTest, SysTextJoinsItsThreeValues)
{
    Error e;
    // Values fill the placeholders in the order they are streamed: operation, arg, errmsg.
    // Swapping two of them would still format, but with a misleading text.
    e.Set(MsgOs::Sys) << "open"
                      << "/tmp/file"
                      << "Permission denied";
    StrBuf buf;
    // With EF_PLAIN the result is the bare message, with nothing before or after it.
    e.Fmt(buf, EF_PLAIN);
    EXPECT_STREQ("open: /tmp/file: Permission denied", buf.Text());
}

} // namespace
