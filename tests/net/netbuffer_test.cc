// The buffered stream: piece sizes over a recording fake, compression over a
// real socket pair.

#include "stdhdrs.h"

#include <sys/socket.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "netbuffer.h"
#include "nettcp.h"
#include "netfakes.h"

namespace
{

std::string Pattern(size_t n, unsigned seed = 1)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)gen();
    return s;
}

// Text that compresses well, for checks that compression happened.
std::string Words(size_t n)
{
    static const char *const words[] = {"depot ", "client ", "change ", "fstat ", "map "};
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += words[(i * 7 + i / 3) % 5];
    s.resize(n);
    return s;
}

struct PieceCase
{
    std::vector<int> sends;   // lengths of successive sends
    std::vector<int> written; // piece lengths written by the sends
    std::vector<int> direct;  // which of those came from the caller's memory
    int pendingAtFlush;       // the piece Flush writes, 0 for none
};

const PieceCase pieceCases[] = {
    {{10000}, {4096, 4096}, {1, 1}, 1808},
    {{100, 4096}, {4096}, {0}, 100},
    {{4096}, {4096}, {1}, 0},
    {{4095, 1}, {}, {}, 4096}, // a full buffer waits for more data or Flush
    {{4095, 1, 1}, {4096}, {0}, 1},
    {{8192 + 10}, {4096, 4096}, {1, 1}, 10},
    {{0}, {}, {}, 0},
    {{}, {}, {}, 0},
};

TEST(NetBuffer, PlainSendWritesWholePiecesAndKeepsTheRest)
{
    for (const PieceCase &c : pieceCases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.sends));
        FakeTransport *fake = new FakeTransport;
        NetBuffer nb(fake);
        Error e;

        std::string all = Pattern(20000);
        std::vector<const char *> starts;
        size_t off = 0;
        for (int len : c.sends)
        {
            starts.push_back(&all[off]);
            nb.Send(&all[off], len, &e);
            off += len;
        }
        ASSERT_FALSE(e.Test());

        ASSERT_EQ(fake->sent.size(), c.written.size());
        for (size_t i = 0; i < c.written.size(); ++i)
        {
            EXPECT_EQ((int)fake->sent[i].size(), c.written[i]);
            bool fromCaller =
                fake->sentFrom[i] >= all.data() && fake->sentFrom[i] < all.data() + all.size();
            EXPECT_EQ(fromCaller, c.direct[i] != 0) << "piece " << i;
        }

        nb.Flush(&e);
        ASSERT_EQ(fake->sent.size(), c.written.size() + (c.pendingAtFlush ? 1 : 0));
        if (c.pendingAtFlush)
        {
            EXPECT_EQ((int)fake->sent.back().size(), c.pendingAtFlush);
        }
        EXPECT_EQ(fake->SentBytes(), all.substr(0, off));

        int calls = fake->sendCalls;
        nb.Flush(&e); // nothing pending: nothing written
        EXPECT_EQ(fake->sendCalls, calls);
    }
}

TEST(NetBuffer, SendStopsAtTheFirstFailure)
{
    FakeTransport *fake = new FakeTransport;
    fake->failSendAt = 0;
    NetBuffer nb(fake);
    Error e;
    std::string data = Pattern(10000);
    nb.Send(&data[0], (int)data.size(), &e);
    EXPECT_EQ(fake->sendCalls, 1);
    EXPECT_EQ(ErrorText(e), "TCP send failed.\nwrite: socket: Broken pipe");
}

TEST(NetBuffer, FailedFlushStillClearsThePendingBytes)
{
    FakeTransport *fake = new FakeTransport;
    fake->failSendAt = 0;
    NetBuffer nb(fake);
    Error e;
    char data[100] = {};
    nb.Send(data, 100, &e);
    nb.Flush(&e);
    EXPECT_TRUE(e.Test());

    Error again;
    nb.Flush(&again);
    EXPECT_EQ(fake->sendCalls, 1);
    EXPECT_FALSE(again.Test());
}

TEST(NetBuffer, ReceiveDeliversExactlyWhatIsAsked)
{
    const int big = NetBuffer::RecvBufSize;
    std::string script = Pattern(big + 2 * big);
    FakeTransport *fake = new FakeTransport(script);
    NetBuffer nb(fake);
    Error e;

    // A small request fills the whole receive buffer in one read, and the
    // requests after it are met from there until it is used up.
    std::string got(10000, '\0');
    EXPECT_EQ(nb.Receive(&got[0], 10000, &e), 10000);
    EXPECT_EQ(got, script.substr(0, 10000));
    EXPECT_EQ(fake->recvCalls, 1);
    EXPECT_EQ(nb.Ready().Length(), big - 10000);
    got.resize(big - 10000);
    EXPECT_EQ(nb.Receive(&got[0], big - 10000, &e), big - 10000);
    EXPECT_EQ(got, script.substr(10000, big - 10000));
    EXPECT_EQ(fake->recvCalls, 1);

    // A request of a whole buffer or more goes straight to the caller's
    // memory, in one read when the transport has it all.
    got.resize(2 * big);
    EXPECT_EQ(nb.Receive(&got[0], 2 * big, &e), 2 * big);
    EXPECT_EQ(got, script.substr(big));
    EXPECT_EQ(fake->recvCalls, 2);
    EXPECT_EQ(nb.Ready().Length(), 0);

    int calls = fake->recvCalls;
    EXPECT_EQ(nb.Receive(&got[0], 0, &e), 0); // touches nothing
    EXPECT_EQ(fake->recvCalls, calls);
    EXPECT_FALSE(e.Test());
}

TEST(NetBuffer, SmallReceivesShareOneRead)
{
    FakeTransport *fake = new FakeTransport("abcdefgh");
    NetBuffer nb(fake);
    Error e;
    char buf[4];
    ASSERT_EQ(nb.Receive(buf, 3, &e), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_EQ(nb.Receive(buf, 3, &e), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    EXPECT_EQ(fake->recvCalls, 1);
}

TEST(NetBuffer, ReceiveGathersShortReads)
{
    std::string script = Pattern(9000);
    FakeTransport *fake = new FakeTransport(script);
    fake->maxChunk = 1000;
    NetBuffer nb(fake);
    Error e;
    std::string got(9000, '\0');
    EXPECT_EQ(nb.Receive(&got[0], 9000, &e), 9000);
    EXPECT_EQ(got, script);
}

TEST(NetBuffer, EndOfStreamBeforeTheWholeRequestReturnsZero)
{
    FakeTransport *fake = new FakeTransport("abc");
    NetBuffer nb(fake);
    Error e;
    char buf[5];
    EXPECT_EQ(nb.Receive(buf, 5, &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(nb.Receive(buf, 1, &e), 0); // the three bytes were consumed
}

TEST(NetBuffer, ReceiveFailureIsReturnedAtOnce)
{
    FakeTransport *fake = new FakeTransport("abc");
    fake->failRecvAt = 0;
    NetBuffer nb(fake);
    Error e;
    char buf[5];
    EXPECT_LT(nb.Receive(buf, 5, &e), 0);
    EXPECT_EQ(ErrorText(e), "TCP receive failed.\nread: socket: Connection reset by peer");
}

TEST(NetBuffer, OwnsAndClosesTheInnerTransportButNeverFlushesOnDelete)
{
    bool destroyed = false;
    FakeTransport *fake = new FakeTransport;
    fake->destroyed = &destroyed;
    {
        NetBuffer nb(fake);
        EXPECT_STREQ(nb.GetAddress(NAF_PORT)->Text(), "fake-local");
        EXPECT_STREQ(nb.GetPeerAddress(NAF_PORT)->Text(), "fake-peer");
        Error e;
        char data[10] = {};
        nb.Send(data, 10, &e);
        nb.Close();
        EXPECT_EQ(fake->closeCalls, 1);
        EXPECT_EQ(fake->sendCalls, 0);
    }
    EXPECT_TRUE(destroyed);
}

// Inflates a raw deflate stream.
std::string Inflate(const std::string &in)
{
    z_stream z = {};
    inflateInit2(&z, -15);
    std::string out;
    char buf[4096];
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    int r;
    do
    {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof(buf);
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    } while (r == Z_OK && (z.avail_in || !z.avail_out));
    inflateEnd(&z);
    return out;
}

TEST(NetBufferCompression, SendIsRawDeflateCutByFullFlushes)
{
    FakeTransport *fake = new FakeTransport;
    NetBuffer nb(fake);
    Error e;

    char plain[] = "plain";
    nb.Send(plain, 5, &e);
    nb.SendCompression(&e); // flushes what came before, uncompressed
    ASSERT_EQ(fake->sent.size(), 1u);
    EXPECT_EQ(fake->sent[0], "plain");

    nb.SendCompression(&e); // a second switch does nothing, flushes nothing
    EXPECT_EQ(fake->sent.size(), 1u);

    std::string text = Words(30000);
    nb.Send(&text[0], (int)text.size(), &e);
    nb.Flush(&e);
    ASSERT_FALSE(e.Test());

    std::string wire = fake->SentBytes().substr(5);
    EXPECT_LT(wire.size(), text.size() / 4);
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\0\0\xff\xff", 4)); // flush point
    EXPECT_EQ(Inflate(wire), text);
}

TEST(NetBufferCompression, IncompressibleDataGoesOutInWholePieces)
{
    FakeTransport *fake = new FakeTransport;
    NetBuffer nb(fake);
    Error e;
    nb.SendCompression(&e);
    std::string data = Pattern(50000);
    nb.Send(&data[0], (int)data.size(), &e);
    nb.Flush(&e);
    ASSERT_FALSE(e.Test());
    ASSERT_GT(fake->sent.size(), 2u);
    for (size_t i = 0; i + 1 < fake->sent.size(); ++i)
        EXPECT_EQ(fake->sent[i].size(), (size_t)NetBuffer::BufSize) << "piece " << i;
    EXPECT_EQ(Inflate(fake->SentBytes()), data);
}

TEST(NetBufferCompression, FlushOfAnEmptySendIsNoFailure)
{
    FakeTransport *fake = new FakeTransport;
    NetBuffer nb(fake);
    Error e;
    nb.SendCompression(&e);
    char c = 'x';
    nb.Send(&c, 1, &e);
    nb.Flush(&e);
    nb.Send(&c, 0, &e); // counts as pending, but adds nothing to flush
    nb.Flush(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Inflate(fake->SentBytes()), "x");
}

// Two buffered streams over the two ends of a socket pair.
struct BufferPair
{
    BufferPair()
    {
        SocketPair sp;
        fd[0] = sp.fd[0];
        fd[1] = sp.fd[1];
        a.reset(new NetBuffer(new NetTcpTransport(sp.Release(0))));
        b.reset(new NetBuffer(new NetTcpTransport(sp.Release(1))));
    }

    // A side whose last operation was a receive waits at close until its
    // peer closes; ending both directions first lets either close at once.
    ~BufferPair()
    {
        shutdown(fd[0], SHUT_WR);
        shutdown(fd[1], SHUT_WR);
    }

    int fd[2];
    std::unique_ptr<NetBuffer> a;
    std::unique_ptr<NetBuffer> b;
};

std::string ReceiveExactly(NetBuffer *nb, size_t len, Error *e)
{
    std::string buf(len, '\0');
    int n = nb->Receive(&buf[0], (int)len, e);
    return n == (int)len ? buf : "<" + std::to_string(n) + ">";
}

TEST(NetBufferCompression, BothWaysWithDataLargerThanTheBuffers)
{
    BufferPair p;
    std::string there = Words(40000) + Pattern(20000, 2);
    std::string back = Pattern(30000, 3) + Words(10000);

    // Socket buffers may be smaller than the data: one side runs in a thread
    // of its own, and each stream is used by one thread only.
    Error ea;
    std::string gotBack;
    std::thread peer(
        [&]
        {
            p.a->SendCompression(&ea);
            p.a->RecvCompression(&ea);
            p.a->Send(&there[0], (int)there.size(), &ea);
            p.a->Flush(&ea);
            gotBack = ReceiveExactly(p.a.get(), back.size(), &ea);
        });

    Error eb;
    p.b->SendCompression(&eb);
    p.b->RecvCompression(&eb);
    EXPECT_EQ(ReceiveExactly(p.b.get(), there.size(), &eb), there);
    p.b->Send(&back[0], (int)back.size(), &eb);
    p.b->Flush(&eb);
    peer.join();

    EXPECT_EQ(gotBack, back);
    EXPECT_FALSE(ea.Test()) << ErrorText(ea);
    EXPECT_FALSE(eb.Test()) << ErrorText(eb);
}

TEST(NetBufferCompression, EachFlushIsDecodableWithoutFurtherData)
{
    // The receiver asks for exactly what was flushed; if a flush left any of
    // it inside the compressor, the receive would wait forever.
    BufferPair p;
    Error e;
    p.a->SendCompression(&e);
    p.b->RecvCompression(&e);

    for (int i = 0; i < 5; ++i)
    {
        std::string msg = Words(100 + i * 3000) + std::to_string(i);
        p.a->Send(&msg[0], (int)msg.size(), &e);
        p.a->Flush(&e);
        EXPECT_EQ(ReceiveExactly(p.b.get(), msg.size(), &e), msg) << "message " << i;
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(NetBufferCompression, SwitchDecompressesBytesAlreadyBuffered)
{
    BufferPair p;
    Error e;

    // Everything is written before the receiver's first read, so that read
    // takes the plain header and the compressed bytes behind it together.
    char hello[] = "HELLO";
    p.a->Send(hello, 5, &e);
    p.a->SendCompression(&e);
    std::string rest = Words(3000);
    p.a->Send(&rest[0], (int)rest.size(), &e);
    p.a->Flush(&e);

    EXPECT_EQ(ReceiveExactly(p.b.get(), 5, &e), "HELLO");
    p.b->RecvCompression(&e);
    EXPECT_EQ(ReceiveExactly(p.b.get(), rest.size(), &e), rest);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(NetBufferCompression, PeerClosingMidStreamIsEndOfStream)
{
    BufferPair p;
    Error e;
    p.a->SendCompression(&e);
    p.b->RecvCompression(&e);
    char data[] = "abc";
    p.a->Send(data, 3, &e);
    p.a->Flush(&e);
    p.a->Close();

    char buf[10];
    EXPECT_EQ(p.b->Receive(buf, 10, &e), 0);
    EXPECT_FALSE(e.Test());
}

// A finished deflate stream of `text`, followed by `after`.
std::string FinishedStream(const std::string &text, const std::string &after)
{
    z_stream z = {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, (uLong)text.size()) + 16, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out + after;
}

TEST(NetBufferCompression, FinishedPeerStreamEndsTheDataAndLeavesNoStaleBytes)
{
    struct
    {
        std::vector<int> asks;
        std::vector<int> results;
    } cases[] = {
        {{3, 1}, {3, 0}}, // exactly the data, then nothing more
        {{5}, {0}},       // more than the stream holds
        {{2, 2, 1}, {2, 0, 0}},
    };

    for (const auto &c : cases)
    {
        NetBuffer nb(new FakeTransport(FinishedStream("abc", "JUNK")));
        Error e;
        nb.RecvCompression(&e);
        char buf[8];
        for (size_t i = 0; i < c.asks.size(); ++i)
            EXPECT_EQ(nb.Receive(buf, c.asks[i], &e), c.results[i]) << "receive " << i;
        EXPECT_FALSE(e.Test());
    }
}

// Inflating works on large pieces: one read of what the transport holds,
// inflated at once as far as it goes, however small the requests are.
TEST(NetBufferCompression, SmallReceivesInflateLargePieces)
{
    std::string text = Words(50000);
    FakeTransport *fake = new FakeTransport(FinishedStream(text, ""));
    NetBuffer nb(fake);
    Error e;
    nb.RecvCompression(&e);
    std::string got(5, '\0');
    ASSERT_EQ(nb.Receive(&got[0], 5, &e), 5);
    EXPECT_EQ(fake->recvCalls, 1);
    EXPECT_EQ(nb.Ready().Length(), (int)text.size() - 5);
    std::string rest(text.size() - 5, '\0');
    ASSERT_EQ(nb.Receive(&rest[0], (int)rest.size(), &e), (int)rest.size());
    EXPECT_EQ(got + rest, text);
    EXPECT_EQ(fake->recvCalls, 1);
    EXPECT_FALSE(e.Test());
}

TEST(NetBufferCompression, CorruptStreamFailsWithInflateFailed)
{
    NetBuffer nb(new FakeTransport(std::string(16, '\xff')));
    Error e;
    nb.RecvCompression(&e);
    char buf[8];
    EXPECT_EQ(nb.Receive(buf, 8, &e), 0);
    EXPECT_EQ(ErrorText(e), "Inflate failed!");
}

} // namespace
