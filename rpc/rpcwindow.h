// RpcWindow: the flow-control counts of one connection, as its sending side
// keeps them (the window itself is described in rpc.h).
//
// Four counts: the counted bytes sent since the last request for an
// acknowledgement, and those not yet acknowledged; the same for the
// reverse traffic.  They are 64-bit and saturate at RpcWindowCountMax, so
// that no run of messages, however long and however unacknowledged, can
// overflow them: a sender that stops waiting (a bug, a peer gone) sees a
// full window, never a wrapped one.  A peer's acknowledgement can take off
// only what is outstanding: a negative value, or one above the count,
// neither opens the window wider than what was sent nor shrinks it.
//
// A value type without resources; everything is inline.
#pragma once

#include <algorithm>
#include <climits>

#include "strbuf.h"

// The most a count holds: far above anything a connection sends (2^62
// bytes), and far enough below the type's limit that adding one more body
// (at most 2^29 bytes) to it cannot overflow.
const long long RpcWindowCountMax = 1LL << 62;

class RpcWindow
{
public:
    // Counts `bytes` sent under flow control, and `reverse` bytes of
    // reverse traffic (callers pass 0 or the same bytes).
    void Count(int bytes, int reverse)
    {
        Add(&unflushed, bytes);
        Add(&unacked, bytes);
        Add(&revUnflushed, reverse);
        Add(&revUnacked, reverse);
    }

    // What the next request for an acknowledgement names ("fseq", "rseq"):
    // the bytes sent since the last one, as far as a message's number holds
    // them (the rest is named by the request after), and Requested once it
    // went out.
    static int Named(long long count)
    {
        return static_cast<int>(std::min<long long>(count, INT_MAX));
    }
    void Requested(int fseq, int rseq)
    {
        unflushed -= fseq;
        revUnflushed -= rseq;
    }

    // The peer's acknowledgement, "fseq" and "rseq" (either may be absent).
    void Acknowledge(const StrPtr *fseq, const StrPtr *rseq)
    {
        unacked = Less(unacked, fseq);
        revUnacked = Less(revUnacked, rseq);
    }

    void Clear() { unflushed = unacked = revUnflushed = revUnacked = 0; }

    long long unflushed = 0;    // counted bytes since the last request ("fseq")
    long long unacked = 0;      // counted bytes not yet acknowledged
    long long revUnflushed = 0; // reverse bytes since the last request ("rseq")
    long long revUnacked = 0;   // reverse bytes not yet acknowledged

private:
    static void Add(long long *count, int bytes)
    {
        if (bytes > 0)
            *count = std::min(*count + bytes, RpcWindowCountMax);
    }

    static long long Less(long long count, const StrPtr *ack)
    {
        if (!ack)
            return count;
        return count - std::min<long long>(std::max(ack->Atoi(), 0), count);
    }
};
