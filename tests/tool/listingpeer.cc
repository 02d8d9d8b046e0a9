#include "stdhdrs.h"

#include <sys/socket.h>

#include <chrono>

#include <gtest/gtest.h>

#include "listingpeer.h"

// How long a hold waits for the tool to close a dropped connection: far
// longer than a tool that does close takes, short enough that one that
// does not fails its test in reasonable time.
static const std::chrono::seconds HoldBound(5);

// How long a vanishing command waits for the others, and a gated answer
// for Open.
static const std::chrono::seconds TogetherBound(10);

// How long the peer waits for each connection the test said would come.
static const int AcceptBoundMs = 30000;

// Message codes: severity (4 bits), argument count (4), generic (8), ...
static const int InfoCode = (1 << 28) | (1 << 16);
static const int FailCode = (3 << 28) | (7 << 16);

ListingPeer::~ListingPeer()
{
    Join();
}

void ListingPeer::Record(WireVars fields)
{
    listing.push_back({Step::Send, std::move(fields)});
}

void ListingPeer::Hold()
{
    listing.push_back({Step::Hold, {}});
}

void ListingPeer::Stall()
{
    listing.push_back({Step::Stall, {}});
}

void ListingPeer::Answer(const std::string &workspace, Kind kind, const std::string &text)
{
    scripts[workspace] = {kind, text};
}

void ListingPeer::Open(const std::string &workspace)
{
    MutexLock hold(mutex);
    opened.insert(workspace);
    closed.notify_all();
}

void ListingPeer::OpenAll()
{
    MutexLock hold(mutex);
    gatesOpen = true;
    closed.notify_all();
}

void ListingPeer::Start(int connections)
{
    Join();
    if (!listener.Listening())
        ADD_FAILURE() << "ListingPeer cannot listen";
    {
        MutexLock hold(mutex);
        threads.clear();
        commands.clear();
        arrivals.clear();
        dropped = droppedClosed = vanishing = 0;
        opened.clear();
        gatesOpen = false;
    }
    acceptor = std::thread(&ListingPeer::Accept, this, connections);
}

void ListingPeer::Join()
{
    if (acceptor.joinable())
        acceptor.join();
    // The serving threads take the lock: it is not held while they end.
    std::vector<std::thread> serving;
    {
        MutexLock hold(mutex);
        serving.swap(threads);
    }
    for (std::thread &t : serving)
        if (t.joinable())
            t.join();
}

void ListingPeer::Accept(int connections)
{
    for (int i = 0; i < connections; i++)
    {
        // Bounded, so that a tool that opens fewer connections than
        // expected fails its test rather than hangs it.
        int fd = listener.Accept(AcceptBoundMs);
        if (fd < 0)
            return;
        MutexLock hold(mutex);
        threads.emplace_back(&ListingPeer::Serve, this, fd);
    }
}

void ListingPeer::Serve(int fd)
{
    HostileConn conn(fd);
    WireMessage m;
    while (conn.Read(&m))
    {
        bool goOn = true;
        if (m.func == "user-clients")
            goOn = ServeListing(conn);
        else if (m.func == "user-fstat")
            goOn = ServeCommand(conn, m);
        else if (m.func == "release2")
            break;
        if (!goOn)
            return;
    }
    conn.CloseWrite();
    conn.Drain();
}

// False once the listing stalled and the tool has closed the connection.
bool ListingPeer::ServeListing(HostileConn &conn)
{
    for (const Step &step : listing)
    {
        switch (step.kind)
        {
        case Step::Send:
            conn.SendMessage(step.fields, "client-FstatInfo");
            break;
        case Step::Hold:
        {
            auto deadline = std::chrono::steady_clock::now() + HoldBound;
            MutexLock hold(mutex);
            while (!(droppedClosed > 0 && droppedClosed == dropped))
                if (!hold.WaitUntil(closed, deadline))
                    break;
            break;
        }
        case Step::Stall:
            conn.Drain();
            return false;
        }
    }
    conn.SendMessage({}, "release");
    return true;
}

// False once the connection was dropped and the tool has closed it.
bool ListingPeer::ServeCommand(HostileConn &conn, const WireMessage &m)
{
    auto var = [&](const char *name) { return m.Get(name) ? *m.Get(name) : std::string("-"); };
    std::string client = var("client");
    Script script = {Release, ""};
    {
        MutexLock hold(mutex);
        commands.push_back(client + " " + var("user") + " " + var("host"));
        arrivals.push_back(std::chrono::steady_clock::now());
        auto found = scripts.find(client);
        if (found != scripts.end())
            script = found->second;
        if (script.kind == Drop || script.kind == Vanish)
            dropped++;
    }
    switch (script.kind)
    {
    case Vanish:
    case Drop:
    {
        if (script.kind == Vanish)
        {
            long total = 0;
            for (const auto &s : scripts)
                total += s.second.kind == Vanish;
            auto deadline = std::chrono::steady_clock::now() + TogetherBound;
            MutexLock hold(mutex);
            vanishing++;
            closed.notify_all();
            while (vanishing != total)
                if (!hold.WaitUntil(closed, deadline))
                    break;
            // A connection that ends with bytes unread ends by a reset.
            if (script.text == "reset")
            {
                struct linger now = {1, 0};
                setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
                droppedClosed++;
                closed.notify_all();
                return false;
            }
        }
        conn.CloseWrite();
        conn.Drain();
        MutexLock hold(mutex);
        droppedClosed++;
        closed.notify_all();
        return false;
    }
    case Info:
        conn.SendMessage({{"code0", std::to_string(InfoCode)}, {"fmt0", script.text}},
                         "client-Message");
        break;
    case Fail:
        conn.SendMessage({{"code0", std::to_string(FailCode)}, {"fmt0", script.text}},
                         "client-Message");
        break;
    case Gate:
    {
        // Past the bound every gate is open, so that a run that never
        // reaches Open ends in time, with every command answered.
        auto deadline = std::chrono::steady_clock::now() + TogetherBound;
        MutexLock hold(mutex);
        while (!gatesOpen && !opened.count(client))
            if (!hold.WaitUntil(closed, deadline))
                gatesOpen = true;
        break;
    }
    case Release:
        break;
    }
    conn.SendMessage({}, "release");
    return true;
}
