/* mapstate_rawclient: the map-state tool's conversation in plain C, as the
 * floor the tool is measured against.
 *
 *     mapstate_rawclient -p HOST:PORT -c CLIENT -H HOST -u USER [-d CWD]
 *                        [-j N] [--early-ack | --hold-acks]
 *                        [--record PREFIX] [--keep-compressed FILE]
 *
 * It opens the tool's two connections and sends the tool's exact bytes, in
 * the same order on each connection: the opening messages, "user-clients"
 * with the identity the tool would send (CLIENT, CWD, HOST, "UNIX", USER),
 * one "user-fstat" of //depot/foo in the name of each listed workspace whose
 * MapState reads as 0, the acknowledgements the server asks for and the
 * final "release2" of each connection.  It prints the tool's progress line
 * for each such workspace.  What it does not do is the kit's work in
 * between: messages are cut from one 64 KiB read buffer in place, and
 * variables are found by a scan of the body.
 *
 * When bytes go out follows the tool's rule, so that both make the same
 * write() and read() calls: the opening message is written when its
 * connection is made; what is pending is written before a message is
 * handled unless it is one of the RPC layer's own functions that keep
 * control (the kit's table, rpc/zqfuncs.h), since its handling is the
 * application's; before
 * the connection reads with no whole frame at hand; and when a command's
 * answer has ended and control goes back to the application, unless all
 * that is pending are acknowledgements, which then leave with the next
 * command.  Two other
 * schedules are kept for comparison:
 *   --early-ack  an acknowledgement on the listing connection goes out the
 *                moment its flush1 is read, one on the inner connection with
 *                the next command, the opening message with the first
 *                command: the server gets each acknowledgement as early as
 *                it can, which is a different schedule from the tool's;
 *   --hold-acks  bytes go out only when the connection is about to read
 *                with no whole frame at hand (the opening message with the
 *                first command): every acknowledgement of one read of the
 *                server's leaves in one write.
 *
 * -j N runs the inner commands on N inner connections at once, as
 * `setmapstate --jobs N` does, from one poll loop: a workspace goes to a
 * free connection, and while none is free, or while the listing waits for
 * the server, the loop serves whichever connection has something to read.
 *
 * --record PREFIX writes the frames received on each connection to
 * PREFIX.outer and PREFIX.inner (decompressed; with -j, the inner
 * connections' frames interleave), and with compression the bytes as they
 * came on the wire to PREFIX.outer.z and PREFIX.inner.z, for comparing
 * servers; --keep-compressed FILE writes the compressed bytes received on
 * the listing connection, for timing zlib alone on the same stream.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "zqfuncs.h"

#define READ_PIECE 65536
/* As many inner connections as the tool's --jobs takes. */
#define MAX_JOBS 64

enum rule
{
    RULE_TOOL,
    RULE_EARLY_ACK,
    RULE_HOLD_ACKS
};

static enum rule rule = RULE_TOOL;

struct buf
{
    char *p;
    size_t len, cap;
};

static void reserve(struct buf *b, size_t extra)
{
    if (b->len + extra <= b->cap)
        return;
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->len + extra)
        cap *= 2;
    b->p = realloc(b->p, cap);
    if (!b->p)
        abort();
    b->cap = cap;
}

static void append(struct buf *b, const void *p, size_t n)
{
    reserve(b, n);
    memcpy(b->p + b->len, p, n);
    b->len += n;
}

static void put_length(char *p, size_t n)
{
    p[0] = (char)(n & 0xff);
    p[1] = (char)((n >> 8) & 0xff);
    p[2] = (char)((n >> 16) & 0xff);
    p[3] = (char)((n >> 24) & 0xff);
}

static unsigned get_length(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return u[0] | (u[1] << 8) | (u[2] << 16) | ((unsigned)u[3] << 24);
}

struct conn
{
    int fd;
    struct buf out;   /* frames not yet written */
    size_t frameAt;   /* where the frame being built starts in out */
    struct buf in;    /* plain bytes received */
    size_t inPos;     /* first byte not yet taken */
    int sendZ, recvZ;
    z_stream zout, zin;
    char raw[READ_PIECE];
    FILE *record;
    FILE *recordZ;
    FILE *keepZ;
    int busy;         /* -j: a command is out and its release not yet in */
    int answers;      /* out holds more than acknowledgements and release2 */
};

static void var(struct conn *c, const char *name, const char *value, size_t vlen)
{
    size_t nlen = strlen(name);
    reserve(&c->out, nlen + vlen + 6);
    char *p = c->out.p + c->out.len;
    memcpy(p, name, nlen);
    p[nlen] = 0;
    put_length(p + nlen + 1, vlen);
    memcpy(p + nlen + 5, value, vlen);
    p[nlen + 5 + vlen] = 0;
    c->out.len += nlen + vlen + 6;
}

static void svar(struct conn *c, const char *name, const char *value)
{
    var(c, name, value, strlen(value));
}

static void begin(struct conn *c)
{
    c->frameAt = c->out.len;
    reserve(&c->out, 5);
    c->out.len += 5;
}

/* The RPC layer's own functions with their properties, from the kit's
   table, so that the floor keeps the tool's rule as the table changes. */
struct protocol_function
{
    const char *name;
    size_t length;
    int keepsControl, expectsNoAnswer;
};
#define PROTOCOL_ROW(name, keepsControl, expectsNoAnswer) \
    {#name, sizeof(#name) - 1, keepsControl, expectsNoAnswer},
static const struct protocol_function protocol_functions[] = {
    KESTRANA_PROTOCOL_FUNCTIONS(PROTOCOL_ROW)};
#undef PROTOCOL_ROW

/* The row of `func` if it is one of the RPC layer's own, else null. */
static const struct protocol_function *protocol_function(const char *func, size_t flen)
{
    for (size_t i = 0; i < sizeof protocol_functions / sizeof protocol_functions[0]; i++)
        if (func && flen == protocol_functions[i].length &&
            !memcmp(func, protocol_functions[i].name, flen))
            return &protocol_functions[i];
    return NULL;
}

static void end(struct conn *c, const char *func)
{
    const struct protocol_function *own = protocol_function(func, strlen(func));
    if (!own || !own->expectsNoAnswer)
        c->answers = 1;
    svar(c, "func", func);
    char *h = c->out.p + c->frameAt;
    put_length(h + 1, c->out.len - c->frameAt - 5);
    h[0] = (char)(h[1] ^ h[2] ^ h[3] ^ h[4]);
}

static void write_all(int fd, const char *p, size_t n)
{
    while (n)
    {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
        {
            perror("mapstate_rawclient: write");
            exit(1);
        }
        p += w;
        n -= (size_t)w;
    }
}

static void flush(struct conn *c)
{
    c->answers = 0;
    if (!c->out.len)
        return;
    if (!c->sendZ)
    {
        write_all(c->fd, c->out.p, c->out.len);
        c->out.len = 0;
        return;
    }
    char piece[READ_PIECE];
    c->zout.next_in = (Bytef *)c->out.p;
    c->zout.avail_in = (uInt)c->out.len;
    do
    {
        c->zout.next_out = (Bytef *)piece;
        c->zout.avail_out = sizeof piece;
        deflate(&c->zout, Z_FULL_FLUSH);
        write_all(c->fd, piece, sizeof piece - c->zout.avail_out);
    } while (c->zout.avail_out == 0);
    c->out.len = 0;
}

/* Inflates what is waiting in zin into the plain bytes; 0 on a bad stream. */
static int inflate_pending(struct conn *c)
{
    while (c->zin.avail_in)
    {
        reserve(&c->in, READ_PIECE);
        c->zin.next_out = (Bytef *)(c->in.p + c->in.len);
        c->zin.avail_out = READ_PIECE;
        int r = inflate(&c->zin, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR)
            return 0;
        c->in.len += READ_PIECE - c->zin.avail_out;
        if (r == Z_BUF_ERROR)
            break;
    }
    return 1;
}

/* One read of what the server sent, added to the plain bytes. 0 at the end
   of the stream or on failure. */
static int read_some(struct conn *c)
{
    if (c->inPos)
    {
        memmove(c->in.p, c->in.p + c->inPos, c->in.len - c->inPos);
        c->in.len -= c->inPos;
        c->inPos = 0;
    }
    ssize_t n;
    do
        n = read(c->fd, c->raw, sizeof c->raw);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    if (!c->recvZ)
    {
        append(&c->in, c->raw, (size_t)n);
        return 1;
    }
    if (c->keepZ)
        fwrite(c->raw, 1, (size_t)n, c->keepZ);
    if (c->recordZ)
        fwrite(c->raw, 1, (size_t)n, c->recordZ);
    c->zin.next_in = (Bytef *)c->raw;
    c->zin.avail_in = (uInt)n;
    return inflate_pending(c);
}

/* The next whole frame's body at hand, valid until the connection reads
   again; null when none is. */
static const char *frame_at_hand(struct conn *c, size_t *len)
{
    size_t have = c->in.len - c->inPos;
    if (have < 5)
        return NULL;
    size_t l = get_length(c->in.p + c->inPos + 1);
    if (have < 5 + l)
        return NULL;
    const char *body = c->in.p + c->inPos + 5;
    if (c->record)
        fwrite(c->in.p + c->inPos, 1, 5 + l, c->record);
    c->inPos += 5 + l;
    *len = l;
    return body;
}

static void ended(void)
{
    fprintf(stderr, "mapstate_rawclient: connection ended\n");
    exit(1);
}

/* The next frame's body, reading (after writing what is pending, since the
   server may wait for it) until one is whole. */
static const char *next_frame(struct conn *c, size_t *len)
{
    const char *body;
    while (!(body = frame_at_hand(c, len)))
    {
        flush(c);
        if (!read_some(c))
            ended();
    }
    return body;
}

/* The variable at *p of a body that ends at `e`: its name (`nlen` bytes)
   and its value (`vlen` bytes); moves *p past it. 0 when no whole variable
   is left, so that a frame cut short is never read past its end. */
static int next_var(const char **p, const char *e, const char **name, size_t *nlen,
                    const char **value, size_t *vlen)
{
    if (*p >= e)
        return 0;
    const char *z = memchr(*p, 0, (size_t)(e - *p));
    if (!z || e - z < 5)
        return 0;
    size_t l = get_length(z + 1);
    const char *v = z + 5;
    if ((size_t)(e - v) < l + 1)
        return 0;
    *name = *p;
    *nlen = (size_t)(z - *p);
    *value = v;
    *vlen = l;
    *p = v + l + 1;
    return 1;
}

/* The first variable `name` of a body, or null; *vlen gets its length. */
static const char *get(const char *body, size_t len, const char *name, size_t *vlen)
{
    size_t want = strlen(name), nlen, l;
    const char *p = body, *e = body + len, *n, *v;
    while (next_var(&p, e, &n, &nlen, &v, &l))
    {
        if (nlen == want && !memcmp(n, name, want))
        {
            if (vlen)
                *vlen = l;
            return v;
        }
    }
    return NULL;
}

static int is(const char *v, size_t vlen, const char *text)
{
    return v && vlen == strlen(text) && !memcmp(v, text, vlen);
}

/* "flush2" with the request's "fseq" and "rseq", in their order. */
static void acknowledge(struct conn *c, const char *body, size_t len)
{
    begin(c);
    const char *p = body, *e = body + len, *n, *v;
    size_t nlen, l;
    while (next_var(&p, e, &n, &nlen, &v, &l))
    {
        if (nlen == 4 && (!memcmp(n, "fseq", 4) || !memcmp(n, "rseq", 4)))
        {
            char name[5];
            memcpy(name, n, 4);
            name[4] = 0;
            var(c, name, v, l);
        }
        if (nlen == 4 && !memcmp(n, "func", 4))
            break;
    }
    end(c, "flush2");
}

/* "compress1": answer uncompressed, then both directions compress. */
static void compress_both(struct conn *c)
{
    begin(c);
    end(c, "compress2");
    flush(c);
    deflateInit2(&c->zout, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    c->sendZ = 1;
    inflateInit2(&c->zin, -15);
    c->recvZ = 1;
    /* What came behind "compress1" is the start of the deflate stream. */
    size_t rest = c->in.len - c->inPos;
    memcpy(c->raw, c->in.p + c->inPos, rest);
    if (c->keepZ)
        fwrite(c->raw, 1, rest, c->keepZ);
    if (c->recordZ)
        fwrite(c->raw, 1, rest, c->recordZ);
    c->in.len = c->inPos;
    c->zin.next_in = (Bytef *)c->raw;
    c->zin.avail_in = (uInt)rest;
    if (!inflate_pending(c))
        ended();
}

/* Whether handling `func` keeps control in the RPC layer rather than handing
   it to the application. */
static int keeps_control(const char *func, size_t flen)
{
    const struct protocol_function *own = protocol_function(func, flen);
    return own && own->keepsControl;
}

/* A message of either connection: what the RPC layer does with it. 1 at its
   release, when the command's answer has ended. On the listing connection
   the early-acknowledgement schedule writes each acknowledgement at once;
   on an inner one it leaves with the next command. */
static int rpc_frame(struct conn *c, const char *body, size_t len, const char *func,
                     size_t flen, int listing)
{
    if (rule == RULE_TOOL && !keeps_control(func, flen))
        flush(c);
    if (is(func, flen, "release"))
    {
        if (rule == RULE_TOOL && c->answers)
            flush(c);
        return 1;
    }
    if (is(func, flen, "flush1"))
    {
        acknowledge(c, body, len);
        if (listing && rule == RULE_EARLY_ACK)
            flush(c);
    }
    else if (is(func, flen, "compress1"))
    {
        compress_both(c);
    }
    return 0;
}

/* A message of an inner connection. */
static int inner_frame(struct conn *c, const char *body, size_t len)
{
    size_t flen;
    const char *func = get(body, len, "func", &flen);
    return rpc_frame(c, body, len, func, flen, 0);
}

static int dial(const char *address)
{
    const char *colon = strrchr(address, ':');
    if (!colon)
        return -1;
    char host[256];
    snprintf(host, sizeof host, "%.*s", (int)(colon - address), address);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(colon + 1));
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* Connects and queues the opening message; the tool writes it at once. */
static int open_conn(struct conn *c, const char *address, int tagged)
{
    c->fd = dial(address);
    if (c->fd < 0)
        return 0;
    begin(c);
    svar(c, "cmpfile", "");
    svar(c, "client", "54");
    if (tagged)
        svar(c, "tag", "");
    end(c, "protocol");
    if (rule == RULE_TOOL)
        flush(c);
    return 1;
}

/* "release2", then the connection is closed, as the tool closes it: the
 * sending half first, then whatever the server still sends is read until it
 * closes (the tool bounds that wait; the stand-in closes at once). */
static void finish(struct conn *c)
{
    char drain[4096];
    begin(c);
    end(c, "release2");
    flush(c);
    shutdown(c->fd, SHUT_WR);
    while (read(c->fd, drain, sizeof drain) > 0)
    {
    }
    close(c->fd);
}

static FILE *open_record(const char *prefix, const char *suffix)
{
    char path[4096];
    snprintf(path, sizeof path, "%s%s", prefix, suffix);
    return fopen(path, "wb");
}

static struct conn outer, inners[MAX_JOBS];
static int jobs = 1;

/* -j: one read of each connection that has something, among the busy inner
   connections and, when `listing` is set, the listing connection; the inner
   answers at hand are handled. Returns once something was read. */
static void serve_ready(int listing)
{
    struct pollfd fds[MAX_JOBS + 1];
    struct conn *of[MAX_JOBS + 1];
    int n = 0;
    for (int i = 0; i < jobs; i++)
    {
        if (!inners[i].busy)
            continue;
        flush(&inners[i]);
        fds[n].fd = inners[i].fd;
        fds[n].events = POLLIN;
        of[n++] = &inners[i];
    }
    if (listing)
    {
        flush(&outer);
        fds[n].fd = outer.fd;
        fds[n].events = POLLIN;
        of[n++] = &outer;
    }
    if (!n)
        return;
    while (poll(fds, (nfds_t)n, -1) < 0)
        if (errno != EINTR)
            ended();
    for (int k = 0; k < n; k++)
    {
        if (!fds[k].revents)
            continue;
        struct conn *c = of[k];
        if (!read_some(c))
            ended();
        if (c == &outer)
            continue;
        size_t len;
        const char *body;
        while (c->busy && (body = frame_at_hand(c, &len)))
            if (inner_frame(c, body, len))
                c->busy = 0;
    }
}

/* -j: a connection with no command out, after serving the others until one
   is free. */
static struct conn *free_inner(void)
{
    for (;;)
    {
        for (int i = 0; i < jobs; i++)
            if (!inners[i].busy)
                return &inners[i];
        serve_ready(0);
    }
}

static int any_busy(void)
{
    for (int i = 0; i < jobs; i++)
        if (inners[i].busy)
            return 1;
    return 0;
}

int main(int argc, char **argv)
{
    const char *address = NULL, *client = NULL, *host = NULL, *user = NULL, *cwd = NULL;
    const char *record = NULL, *keep = NULL;
    char cwdBuf[4096];
    int bad = 0;
    for (int i = 1; i < argc && !bad; i++)
    {
        const char *a = argv[i];
        if (!strcmp(a, "--early-ack"))
        {
            rule = RULE_EARLY_ACK;
            continue;
        }
        if (!strcmp(a, "--hold-acks"))
        {
            rule = RULE_HOLD_ACKS;
            continue;
        }
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!v)
            bad = 1;
        else if (!strcmp(a, "-p"))
            address = v;
        else if (!strcmp(a, "-c"))
            client = v;
        else if (!strcmp(a, "-H"))
            host = v;
        else if (!strcmp(a, "-u"))
            user = v;
        else if (!strcmp(a, "-d"))
            cwd = v;
        else if (!strcmp(a, "-j"))
            jobs = atoi(v);
        else if (!strcmp(a, "--record"))
            record = v;
        else if (!strcmp(a, "--keep-compressed"))
            keep = v;
        else
            bad = 1;
        i++;
    }
    if (bad || !address || !client || !host || !user || jobs < 1 || jobs > MAX_JOBS)
    {
        fprintf(stderr, "usage: mapstate_rawclient -p HOST:PORT -c CLIENT -H HOST -u USER [-d CWD]"
                        " [-j N] [--early-ack | --hold-acks] [--record PREFIX]"
                        " [--keep-compressed FILE]\n");
        return 2;
    }
    if (!cwd)
        cwd = getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "/";

    /* As the tool does: the listing connection first, then the inner ones. */
    int connected = open_conn(&outer, address, 1);
    for (int i = 0; i < jobs && connected; i++)
        connected = open_conn(&inners[i], address, 0);
    if (!connected)
    {
        perror("mapstate_rawclient: connect");
        return 1;
    }
    if (record)
    {
        outer.record = open_record(record, ".outer");
        inners[0].record = open_record(record, ".inner");
        outer.recordZ = open_record(record, ".outer.z");
        inners[0].recordZ = open_record(record, ".inner.z");
        for (int i = 1; i < jobs; i++)
        {
            inners[i].record = inners[0].record;
            inners[i].recordZ = inners[0].recordZ;
        }
    }
    if (keep)
        outer.keepZ = fopen(keep, "wb");

    begin(&outer);
    svar(&outer, "client", client);
    svar(&outer, "cwd", cwd);
    svar(&outer, "host", host);
    svar(&outer, "os", "UNIX");
    svar(&outer, "user", user);
    end(&outer, "user-clients");

    /* The host a workspace gave is carried to those that give none. */
    static char lastHost[4096];
    size_t lastHostLen = strlen(host) < sizeof lastHost ? strlen(host) : sizeof lastHost - 1;
    memcpy(lastHost, host, lastHostLen);
    for (;;)
    {
        size_t len, flen;
        const char *body;
        if (jobs == 1)
            body = next_frame(&outer, &len);
        else
            while (!(body = frame_at_hand(&outer, &len)))
                serve_ready(1);
        const char *func = get(body, len, "func", &flen);
        if (rpc_frame(&outer, body, len, func, flen, 1))
            break;
        if (!is(func, flen, "client-FstatInfo"))
            continue;

        size_t mlen, clen, olen, hlen;
        const char *mapstate = get(body, len, "MapState", &mlen);
        if (!mapstate || atoi(mapstate) != 0)
            continue;
        const char *ws = get(body, len, "client", &clen);
        const char *owner = get(body, len, "Owner", &olen);
        const char *wsHost = get(body, len, "Host", &hlen);
        if (!ws || !clen || !owner || !olen)
            continue;
        if (wsHost && hlen)
        {
            lastHostLen = hlen < sizeof lastHost ? hlen : sizeof lastHost - 1;
            memcpy(lastHost, wsHost, lastHostLen);
            printf("Executing zq -c %s -u %s -H %s fstat //depot/foo\n", ws, owner, wsHost);
        }
        else
        {
            printf("Executing zq -c %s -u %s fstat //depot/foo\n", ws, owner);
        }

        /* Serving the other inner connections reads none of the listing's
           bytes, so the record stays where it is. */
        struct conn *inner = jobs == 1 ? &inners[0] : free_inner();
        begin(inner);
        svar(inner, "", "//depot/foo");
        var(inner, "client", ws, clen);
        svar(inner, "cwd", cwd);
        var(inner, "host", lastHost, lastHostLen);
        svar(inner, "os", "UNIX");
        var(inner, "user", owner, olen);
        end(inner, "user-fstat");
        if (jobs > 1)
        {
            /* The command goes out now: its connection waits for it. */
            flush(inner);
            inner->busy = 1;
            continue;
        }
        size_t ilen;
        while (!inner_frame(inner, next_frame(inner, &ilen), ilen))
            ;
    }
    while (any_busy())
        serve_ready(0);

    finish(&outer);
    for (int i = 0; i < jobs; i++)
        finish(&inners[i]);
    FILE *files[] = {outer.record, inners[0].record, outer.recordZ, inners[0].recordZ, outer.keepZ};
    for (size_t i = 0; i < sizeof files / sizeof files[0]; i++)
        if (files[i])
            fclose(files[i]);
    return fflush(stdout) == 0 ? 0 : 1;
}
