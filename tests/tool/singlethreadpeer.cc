#include "stdhdrs.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "singlethreadpeer.h"

namespace
{

// The whole conversation takes milliseconds; a client that has not ended it
// by then hangs, and its test should fail rather than wait for it.
const int PeerDeadlineMs = 20000;

// The window a strict sender honours: ask for an acknowledgement above this
// many unrequested bytes, read only the listing above this many
// unacknowledged ones.
const int FlushAbove = 700;
const int WaitAbove = 2000;

// Each record's body is padded to this size, so that three records pass
// FlushAbove and the listing's one write passes WaitAbove.
const size_t RecordBody = 250;

const size_t FrameHeader = 5;

using Clock = std::chrono::steady_clock;

struct Connection
{
    std::unique_ptr<HostileConn> wire;
    bool listing = false;
    bool released = false; // its "release2" came
    bool open = true;
};

std::string Record(const ListedWorkspace &w)
{
    WireVars vars = {
        {"client", w.client}, {"Owner", w.owner}, {"Host", w.host}, {"MapState", w.mapState}};
    size_t body = WireMessageBytes(vars, "client-FstatInfo").size() - FrameHeader;
    size_t pad = RecordBody - body - WireVar("Description", "").size();
    vars.emplace_back("Description", std::string(pad, '.'));
    return WireMessageBytes(vars, "client-FstatInfo");
}

// How the client ended a connection after its "release2": reads until the
// end (what comes meanwhile is dropped) within `ms`. Over loopback a reset
// has arrived by the time the write that provoked it returned; one that
// came after the client's FIN leaves end of stream to read, but the socket
// then stands closed, where after an orderly close it waits for our own.
std::string HowItEnds(int fd, int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    char scrap[4096];
    for (;;)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd ready = {fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) != 1)
            return "open";
        ssize_t n = recv(fd, scrap, sizeof scrap, 0);
        if (n > 0)
            continue;
        if (n < 0)
            return errno == ECONNRESET || errno == EPIPE ? "reset" : "failed";
        tcp_info info = {};
        socklen_t length = sizeof info;
        int pending = 0;
        socklen_t pendingLength = sizeof pending;
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength);
        return info.tcpi_state == TCP_CLOSE || pending ? "reset" : "fin";
    }
}

} // namespace

const std::vector<ListedWorkspace> &SingleThreadPeer::Listing()
{
    static const std::vector<ListedWorkspace> listing = {
        {"ws1", "ann", "h1", "1"}, {"ws2", "bob", "h2", "1"}, {"ws3", "cy", "h3", "1"},
        {"ws4", "dee", "h4", "0"}, {"ws5", "ed", "h5", "1"},  {"ws6", "flo", "h6", "1"},
        {"ws7", "gus", "h7", "0"}, {"ws8", "hal", "h8", "1"}, {"ws9", "ivy", "h9", "0"},
    };
    return listing;
}

SingleThreadPeer::SingleThreadPeer(const SingleThreadOptions &o) : options(o) {}

SingleThreadPeer::~SingleThreadPeer()
{
    Join();
}

void SingleThreadPeer::Start()
{
    if (listener.Listening())
        thread = std::thread(&SingleThreadPeer::Serve, this);
    else
        problems.push_back("could not listen");
}

void SingleThreadPeer::Join()
{
    if (thread.joinable())
        thread.join();
}

void SingleThreadPeer::Serve()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PeerDeadlineMs);
    auto left = [&deadline]
    {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(ms, 0));
    };

    int unacked = 0;
    std::vector<Connection> connections;

    // What any message asks of the peer, on any connection.
    auto handle = [&](Connection &c, const WireMessage &m)
    {
        if (m.func == "compress2")
            c.wire->StartRecvInflate();
        else if (m.func == "flush2" && c.listing)
            unacked -= m.Get("fseq") ? atoi(m.Get("fseq")->c_str()) : 0;
        else if (m.func == "user-fstat" && !c.listing)
        {
            const std::string *client = m.Get("client"), *user = m.Get("user"),
                              *host = m.Get("host");
            updated.push_back((client ? *client : "-") + " " + (user ? *user : "-") + " " +
                              (host ? *host : "-"));
            c.wire->SendMessage({}, "release");
        }
        else if (m.func == "release2")
        {
            c.released = true;
            if (!options.watchEnds)
                return;
            c.wire->SendMessage({{"fseq", "0"}}, "flush1");
            ends.push_back(std::string(c.listing ? "listing " : "inner ") +
                           HowItEnds(c.wire->Fd(), left()));
            c.wire.reset();
            c.open = false;
        }
    };

    // The listing connection first, then the inner ones, as the tool opens
    // them. A connection whose opening does not come in time is closed.
    for (int i = 0; i <= options.inner; ++i)
    {
        int fd = listener.Accept(left());
        if (fd < 0)
        {
            problems.push_back("connection " + std::to_string(i) + " never came");
            return;
        }
        Connection c;
        c.wire = std::make_unique<HostileConn>(fd);
        c.listing = i == 0;
        if (options.compress)
        {
            c.wire->SendMessage({}, "compress1");
            c.wire->StartSendDeflate();
        }
        if (options.watchEnds)
            c.wire->SendMessage({{"server2", "40"}}, "protocol");
        WireMessage opening;
        if (options.openingMs &&
            !(c.wire->ReadWithin(std::min(options.openingMs, left()), &opening) &&
              opening.func == "protocol"))
        {
            ++dropped;
            if (c.listing)
                return;
            continue;
        }
        connections.push_back(std::move(c));
    }

    Connection &listing = connections[0];
    auto readListing = [&](const char *waitingFor)
    {
        WireMessage m;
        if (!listing.wire->ReadWithin(left(), &m))
        {
            problems.push_back(std::string("the listing connection never sent ") + waitingFor);
            return false;
        }
        handle(listing, m);
        if (!listing.open)
        {
            problems.push_back(std::string("the listing connection ended while ") + waitingFor +
                               " was due");
            return false;
        }
        return true;
    };

    for (;;)
    {
        if (!readListing("user-clients"))
            return;
        if (listing.wire->received.back().func == "user-clients")
            break;
    }

    // Sent as a strict sender sends: the requests where the counts call for
    // them, and a wait on this connection alone once the window is full.
    std::string pending;
    int unflushed = 0;
    for (const ListedWorkspace &w : options.listing ? *options.listing : Listing())
    {
        std::string record = Record(w);
        pending += record;
        unflushed += static_cast<int>(record.size() - FrameHeader);
        unacked += static_cast<int>(record.size() - FrameHeader);
        if (unflushed > FlushAbove)
        {
            pending += WireMessageBytes({{"fseq", std::to_string(unflushed)}}, "flush1");
            unflushed = 0;
        }
        if (unacked > WaitAbove)
        {
            listing.wire->Send(pending);
            pending.clear();
            while (unacked > WaitAbove)
                if (!readListing("the acknowledgement"))
                    return;
        }
    }
    listing.wire->Send(pending + WireMessageBytes({}, "release"));

    // Then whatever comes, from whichever connection, until every one ends.
    for (;;)
    {
        std::vector<Connection *> open;
        for (Connection &c : connections)
            if (c.open)
                open.push_back(&c);
        if (open.empty())
            return;

        Connection *next = nullptr;
        for (Connection *c : open)
            if (c->wire->Buffered())
                next = c;
        if (!next)
        {
            std::vector<pollfd> fds;
            for (Connection *c : open)
                fds.push_back({c->wire->Fd(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), left()) <= 0)
            {
                problems.push_back("timed out waiting for the client");
                return;
            }
            for (size_t i = 0; i < fds.size() && !next; ++i)
                if (fds[i].revents)
                    next = open[i];
        }

        WireMessage m;
        if (next->wire->Read(&m))
        {
            handle(*next, m);
            continue;
        }
        // A server closes a connection whose end it has read.
        next->wire.reset();
        next->open = false;
        if (!next->released)
            problems.push_back(std::string(next->listing ? "the listing" : "an inner") +
                               " connection ended without release2");
    }
}
