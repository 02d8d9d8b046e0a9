// ListingPeer: a scripted server for the tool's tests, which serves all of
// the tool's connections at once, each on a thread of its own, so that the
// answer of each workspace's command and the pace of the listing are the
// test's to choose, whichever connection runs which command.
//
// The connection that sends "clients" gets the listing: the records, in
// order, then a release. A hold in the listing stops it until every inner
// connection that was dropped has been closed by the tool, and at least one
// has (or a generous bound has passed, so that a tool that never closes
// makes its test fail rather than hang): what follows a hold is listed only
// after the tool has seen the loss. A stall ends the listing there: the
// peer says nothing more and reads until the tool closes.
//
// Every "fstat" is answered by the script of its workspace (the "client"
// variable): a release by default, an information message or a failure
// before the release, or a drop, which ends the peer's sending half, reads
// until the tool closes and closes. A vanish is a drop that waits until
// every workspace scripted to vanish has sent its command, so that all of
// them are in flight when their connections end, as when a server is
// killed; with the text "reset", the connection ends by a reset rather
// than an orderly close. A gate is a release that waits until the test opens the gate of
// its workspace. Both waits are bounded, so that a tool that never sends
// (or a test that never opens) fails its test rather than hangs it; once
// the bound of a gate has passed, every gate is open.
//
// Use:
//     ListingPeer peer;
//     peer.Record({{"client", "ws1"}, {"Owner", "jo"}, {"MapState", "0"}});
//     peer.Hold();
//     peer.Answer("ws1", ListingPeer::Drop);
//     peer.Start(2);                  // the connections the tool will open
//     ... run the tool with ZQPORT=peer.Address() ...
//     peer.Join();                    // then read peer.Commands()
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostilepeer.h"
#include "threadsafety.h"

class ListingPeer
{
public:
    enum Kind
    {
        Release, // the command is done
        Info,    // an information message (level 1), then the release
        Fail,    // a failure (severity E_FAILED), then the release
        Drop,    // the connection ends
        Vanish,  // the connection ends once every vanishing command has come
        Gate     // the release waits for Open
    };

    ListingPeer() = default;
    ~ListingPeer();
    ListingPeer(const ListingPeer &) = delete;
    ListingPeer &operator=(const ListingPeer &) = delete;

    // Set before Start.
    void Record(WireVars fields);
    void Hold();
    void Stall();
    void Answer(const std::string &workspace, Kind kind, const std::string &text = "");

    // Lets the gated answer of `workspace` go; any thread, while the peer
    // runs.
    void Open(const std::string &workspace) EXCLUDES(mutex);
    // ... and every gated answer, those to come included.
    void OpenAll() EXCLUDES(mutex);

    // Accepts `connections` connections and serves each on its own thread.
    // Once joined, the peer can be started again, on the same address.
    void Start(int connections) EXCLUDES(mutex);
    void Join() EXCLUDES(mutex);

    // "127.0.0.1:<port>".
    const std::string &Address() const { return listener.Address(); }

    // After Join: the fstat commands received, as "client user host", in
    // the order they arrived.
    // (No thread is left to write them: the analysis cannot know that.)
    const std::vector<std::string> &Commands() const NO_THREAD_SAFETY_ANALYSIS
    {
        return commands;
    }
    // ... and when each arrived.
    const std::vector<std::chrono::steady_clock::time_point> &Arrivals() const
        NO_THREAD_SAFETY_ANALYSIS
    {
        return arrivals;
    }

private:
    struct Step
    {
        enum
        {
            Send,
            Hold,
            Stall
        } kind;
        WireVars fields;
    };
    struct Script
    {
        Kind kind;
        std::string text;
    };

    void Accept(int connections);
    void Serve(int fd);
    bool ServeListing(HostileConn &conn);
    bool ServeCommand(HostileConn &conn, const WireMessage &m);

    HostilePeer listener; // only its listening socket: the threads are ours
    std::vector<Step> listing;
    std::map<std::string, Script> scripts;
    std::thread acceptor;

    Mutex mutex;
    std::condition_variable closed;
    int dropped GUARDED_BY(mutex) = 0;       // connections dropped
    int droppedClosed GUARDED_BY(mutex) = 0; // ... and then closed by the tool
    int vanishing GUARDED_BY(mutex) = 0;     // vanishing commands that have come
    std::set<std::string> opened GUARDED_BY(mutex);
    bool gatesOpen GUARDED_BY(mutex) = false; // a gate's bound passed
    std::vector<std::string> commands GUARDED_BY(mutex);
    std::vector<std::chrono::steady_clock::time_point> arrivals GUARDED_BY(mutex);
    std::vector<std::thread> threads GUARDED_BY(mutex);
};
