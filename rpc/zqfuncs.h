/* The RPC layer's own functions, each with what the layer relies on about
 * it.  This list is the one place they are named: ZQTag (zqtags.h) makes
 * its p_ constants and its table of properties from it, and the
 * benchmark's plain C client reads it too, so it is plain C macros.
 *
 * KESTRANA_PROTOCOL_FUNCTIONS(X) expands X(name, keepsControl,
 * expectsNoAnswer) once per function, name as a bare word:
 *   keepsControl     on receipt its handler only counts, answers, switches
 *                    the stream or ends a loop, and hands control to
 *                    nobody, so output may wait in the buffer across it (a
 *                    table that overrides one of these names, to log it
 *                    say, must keep to that)
 *   expectsNoAnswer  sending it asks nothing of the peer, which may have
 *                    ended the conversation already: an acknowledgement, the
 *                    farewell
 */
#pragma once

#define KESTRANA_PROTOCOL_FUNCTIONS(X) \
    X(compress1, 1, 0)                 \
    X(compress2, 1, 0)                 \
    X(echo, 0, 0)                      \
    X(exit, 0, 0)                      \
    X(flush1, 1, 0)                    \
    X(flush2, 1, 1)                    \
    X(protocol, 0, 0)                  \
    X(release, 1, 0)                   \
    X(release2, 1, 1)
