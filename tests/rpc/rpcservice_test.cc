// The dispatcher's table stack, the built-in table, and the service's
// endpoint and protocol variables.

#include "stdhdrs.h"

#include <string>

#include <gtest/gtest.h>

#include "error.h"
#include "msgrpc.h"
#include "netendpoint.h"
#include "netfakes.h"
#include "rpcdispatch.h"
#include "rpcpeer.h"
#include "rpcservice.h"
#include "zqtags.h"

// The handlers do nothing because the tests never call them; only their addresses are compared, to
// tell which row a lookup chose.
static void First(Rpc *, Error *) {}
static void Second(Rpc *, Error *) {}

static const RpcDispatch firstTable[] = {
    {"protocol", First},
    {"mine", First},
    {"mine", Second}, // hidden by the row before it
    {nullptr, nullptr},
};
// Leaves out "mine" so that its lookup has to fall through to the older table.
static const RpcDispatch secondTable[] = {
    {"protocol", Second},
    {nullptr, nullptr},
};

TEST(RpcDispatcher, NewerTablesOverrideOlderOnes)
{
    RpcService service;
    RpcDispatcher *d = service.GetDispatcher();
    EXPECT_EQ(RpcServerProtocol, d->Find("protocol")->handler);
    // The two fallback names have no built-in row, so a lookup gives null until a table such as
    // RecordingRpc's supplies them.
    EXPECT_EQ(nullptr, d->Find("funcHandler"));
    EXPECT_EQ(nullptr, d->Find("errorHandler"));
    EXPECT_EQ(nullptr, d->Find("nosuch"));

    // `d` was fetched before this call, yet its lookups must see each table added later.
    service.Dispatcher(firstTable);
    EXPECT_EQ(First, d->Find("protocol")->handler);
    service.Dispatcher(secondTable);
    EXPECT_EQ(Second, d->Find("protocol")->handler);
    // Names the newest table lacks come from older ones, exactly spelled.
    EXPECT_EQ(First, d->Find("mine")->handler);
    EXPECT_EQ(nullptr, d->Find("Mine"));
    EXPECT_EQ(RpcServerFlush1, d->Find("flush1")->handler);
    // A counted name is the whole of it, zero bytes included.
    EXPECT_EQ(First, d->Find(StrRef("mine", 4))->handler);
    // A comparison that stopped at the zero byte would wrongly match "mine" here; the next line
    // checks that a mere prefix does not match either.
    EXPECT_EQ(nullptr, d->Find(StrRef("mine\0x", 6)));
    EXPECT_EQ(nullptr, d->Find(StrRef("min", 3)));
}

TEST(RpcDispatcher, BuiltInTableInOrder)
{
    const char *names[] = {"compress1", "compress2", "echo",    "exit",     "flush1",
                           "flush2",    "protocol",  "release", "release2", nullptr};
    // Runs parallel to `names`, without a closing null. Both release names share one handler.
    RpcHandler handlers[] = {RpcServerCompress1, RpcServerCompress2, RpcServerEcho,
                             RpcServerExit,      RpcServerFlush1,    RpcServerFlush2,
                             RpcServerProtocol,  RpcServerRelease,   RpcServerRelease};
    int i = 0;
    for (; rpcServices[i].name; ++i)
    {
        // Ends the test if the table has a tenth row, before the null name is compared or
        // `handlers` is read past its end.
        ASSERT_NE(nullptr, names[i]);
        EXPECT_STREQ(names[i], rpcServices[i].name);
        EXPECT_EQ(handlers[i], rpcServices[i].handler) << names[i];
    }
    // Catches a table that is too short, which the loop alone would accept.
    EXPECT_EQ(9, i);
}

// The table of the layer's own functions names each built-in row once, in
// the same order, and the properties the output policy relies on are the
// ones the wire's write schedule was measured with.
TEST(ZQTag, ProtocolFunctionsAreTheBuiltInRows)
{
    const char *keepsControl = "compress1 compress2 flush1 flush2 release release2 ";
    const char *expectsNoAnswer = "flush2 release2 ";
    std::string keeps, noAnswer;
    size_t i = 0;
    for (const ZQTag::ProtocolFunction &f : ZQTag::protocolFunctions)
    {
        ASSERT_NE(nullptr, rpcServices[i].name);
        EXPECT_STREQ(rpcServices[i].name, f.name);
        EXPECT_EQ(strlen(f.name), size_t(f.length));
        if (f.keepsControl)
            keeps += std::string(f.name) + " ";
        if (f.expectsNoAnswer)
            noAnswer += std::string(f.name) + " ";
        ++i;
    }
    EXPECT_EQ(nullptr, rpcServices[i].name);
    EXPECT_EQ(keepsControl, keeps);
    EXPECT_EQ(expectsNoAnswer, noAnswer);
    EXPECT_STREQ("fseq", ZQTag::v_fseq);
    EXPECT_STREQ("rseq", ZQTag::v_rseq);
}

TEST(ZQTag, ValuesFollowTheMemberNames)
{
    EXPECT_STREQ("client-OutputData", ZQTag::c_OutputData);
    EXPECT_STREQ("client-Ack", ZQTag::c_Ack);
    EXPECT_STREQ("client-WriteMerge", ZQTag::c_WriteMerge);
    EXPECT_STREQ("release2", ZQTag::p_release2);
    EXPECT_STREQ("server2", ZQTag::v_server2);
    EXPECT_STREQ("server", ZQTag::v_server);
    EXPECT_STREQ("workRec", ZQTag::v_workRec);
    EXPECT_STREQ("clients", ZQTag::u_clients);
    EXPECT_STREQ("fstat", ZQTag::u_fstat);
    EXPECT_STREQ("where", ZQTag::u_where);
    EXPECT_STREQ("user-", ZQTag::userPrefix);
    EXPECT_STREQ("errorHandler", ZQTag::r_errorHandler);
    EXPECT_STREQ("funcHandler", ZQTag::r_funcHandler);
    EXPECT_STREQ("MapState", ZQTag::v_MapState);
}

TEST(RpcService, ProtocolVariablesAreAppendedInOrder)
{
    RpcService service;
    service.SetProtocol("cmpfile");
    service.SetProtocol("client", "54");
    // A null value is encoded like an empty one, with length zero.
    service.SetProtocol("nullvalue", nullptr);
    service.SetProtocolV("name");
    service.SetProtocolV("k=v");
    // Only the first equals sign splits, giving name "a" and value "b=c"; with "=x" the name is
    // empty, which makes a positional value.
    service.SetProtocolV("a=b=c");
    service.SetProtocolV("=x");
    service.SetProtocol("client", "55"); // sent twice; the receiver sees 54

    const StrPtr &vars = service.GetProtocolVars();
    EXPECT_EQ(RpcVar("cmpfile", "") + RpcVar("client", "54") + RpcVar("nullvalue", "") +
                  RpcVar("name", "") + RpcVar("k", "v") + RpcVar("a", "b=c") + RpcVar("", "x") +
                  RpcVar("client", "55"),
              std::string(vars.Text(), vars.Length()));
}

TEST(RpcService, ListenChoosesTheOpenMode)
{
    RpcService service;
    EXPECT_EQ(RPC_CONNECT, service.GetOpenMode());
    EXPECT_EQ(0, service.IsSingle());

    Error e;
    // Port 0 has the system pick a free port, so the test cannot collide with one in use.
    service.SetEndpoint("127.0.0.1:0", &e);
    service.Listen(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RPC_ACCEPT, service.GetOpenMode());
    service.Unlisten();

    // A service name that does not exist: the endpoint's errors, then ours.
    RpcService bad;
    bad.SetEndpoint("127.0.0.1:nosuchservice", &e);
    // A fresh error object, so that the message indexes below count from this Listen alone.
    Error le;
    bad.Listen(&le);
    EXPECT_EQ(RPC_UNOPENED, bad.GetOpenMode());
    // Two endpoint messages take indexes 0 and 1, which puts the service's own at 2. In the
    // formatted text it nevertheless comes first, as the 38-character prefix shows.
    EXPECT_EQ(MsgRpc::Listen.code, le.GetId(2)->code);
    EXPECT_EQ("Listen 127.0.0.1:nosuchservice failed.", ErrorText(le).substr(0, 38));

    // Without an endpoint there is nothing to listen on.
    RpcService none;
    Error ne;
    none.Listen(&ne);
    EXPECT_EQ(RPC_UNOPENED, none.GetOpenMode());
    // With no endpoint to report anything first, the service's message is at index 0.
    EXPECT_EQ(MsgRpc::Listen.code, ne.GetId(0)->code);
    none.Unlisten(); // harmless

    RpcService single;
    // No socket is needed, since IsSingle never touches the descriptor and the destructor skips a
    // negative one.
    single.SetEndpoint(new PairEndPoint(-1));
    EXPECT_EQ(1, single.IsSingle());
}
