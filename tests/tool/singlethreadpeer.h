// SingleThreadPeer: a server that does the least the protocol allows, for
// setmapstate's listing connection and its inner connections at once.
//
// One thread serves every connection, and it honours the flow-control
// window as a strict sender does: it asks for an acknowledgement whenever
// more than 700 counted bytes went out since the last request, and while
// more than 2000 counted bytes are unacknowledged it reads only the listing
// connection, whatever waits on the others. The listing (Listing() below)
// is sent as such a sender sends it: three records already set, a request,
// a record that reads 0, more records and requests, all in one write that
// fills the window, then "release" once an acknowledgement has come. Each
// "user-fstat" on an inner connection is answered with a "release".
//
// Options: every connection can be switched to compression as soon as it
// is accepted, and the peer can drop a connection whose opening message has
// not arrived within a bound after its accept, as a server that bounds its
// handshake does. The listing can be another than Listing(). And the peer
// can watch how the tool ends each connection: it then greets every
// connection with a "protocol" message of its own as soon as it is accepted
// (an inner connection that stays idle never reads it), answers each
// "release2" with one more message (a server that still writes), and logs
// whether the connection then ended with an orderly close ("fin") or a
// reset ("reset"), or stayed open until the deadline ("open"). A peer closes
// each connection once it has read its end.
//
// Every wait is bounded: when the peer's deadline passes it notes so in
// `problems` and closes every connection, so that a client that hangs on
// it sees the end of the stream rather than hanging its test.
//
// Use:
//     SingleThreadPeer peer({/*inner*/ 2, /*compress*/ true, /*openingMs*/ 0});
//     peer.Start();
//     ... run setmapstate with ZQPORT=peer.Address() and --jobs 2 ...
//     peer.Join();            // then read updated, dropped, problems
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "hostilepeer.h"

// One record of the listing.
struct ListedWorkspace
{
    std::string client, owner, host, mapState;
};

struct SingleThreadOptions
{
    int inner = 1;          // inner connections the tool opens (its --jobs)
    bool compress = false;  // send "compress1" on every connection
    int openingMs = 0;      // drop a connection silent this long; 0: never
    bool watchEnds = false; // greet, answer "release2", log each end in `ends`
    const std::vector<ListedWorkspace> *listing = nullptr; // null: Listing()
};

class SingleThreadPeer
{
public:
    explicit SingleThreadPeer(const SingleThreadOptions &options);
    ~SingleThreadPeer();
    SingleThreadPeer(const SingleThreadPeer &) = delete;
    SingleThreadPeer &operator=(const SingleThreadPeer &) = delete;

    const std::string &Address() const { return listener.Address(); }

    // The records the listing sends, in order.
    static const std::vector<ListedWorkspace> &Listing();

    void Start();
    void Join();

    // After Join: "client user host" of each "user-fstat" answered, in the
    // order they came; the connections dropped for a late opening; and
    // what went wrong on the peer's side (a time-out, a connection that
    // ended early), empty when the conversation ran its course.
    std::vector<std::string> updated;
    int dropped = 0;
    std::vector<std::string> problems;

    // With watchEnds: "listing fin", "inner reset", ... for each connection
    // whose "release2" came, in the order they ended.
    std::vector<std::string> ends;

private:
    void Serve();

    SingleThreadOptions options;
    HostilePeer listener;
    std::thread thread;
};
