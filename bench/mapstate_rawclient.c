/* mapstate_rawclient: the map-state tool's conversation in plain C, as the
 * floor the tool is measured against.
 *
 *     mapstate_rawclient -p HOST:PORT -c CLIENT -H HOST -u USER [-d CWD]
 *                        [--record PREFIX] [--keep-compressed FILE]
 *
 * It opens the tool's two connections and sends the tool's exact bytes, in
 * the same order on each connection: the opening messages, "user-clients"
 * with the identity the tool would send (CLIENT, CWD, HOST, "UNIX", USER),
 * one "user-fstat" of //depot/foo in the name of each listed workspace whose
 * MapState reads as 0, the acknowledgements the server asks for and the
 * final "release2" of each connection.  It prints the tool's progress line
 * for each such workspace.  What it does not do is the kit's work in
 * between: messages are cut from one 64 KiB read buffer in place, variables
 * are found by a scan of the body, and writes are coalesced: an
 * acknowledgement on the listing connection goes out at once, one on the
 * inner connection together with the next command.
 *
 * --record PREFIX writes the frames received on each connection to
 * PREFIX.outer and PREFIX.inner (decompressed), for comparing servers;
 * --keep-compressed FILE writes the compressed bytes received on the listing
 * connection, for timing zlib alone on the same stream.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#define READ_PIECE 65536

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
    FILE *keepZ;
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

static void end(struct conn *c, const char *func)
{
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

/* More plain bytes: flushes first, since the server may wait for them. */
static int fill(struct conn *c)
{
    flush(c);
    if (c->inPos)
    {
        memmove(c->in.p, c->in.p + c->inPos, c->in.len - c->inPos);
        c->in.len -= c->inPos;
        c->inPos = 0;
    }
    for (;;)
    {
        if (c->recvZ && c->zin.avail_in)
        {
            reserve(&c->in, READ_PIECE);
            c->zin.next_out = (Bytef *)(c->in.p + c->in.len);
            c->zin.avail_out = READ_PIECE;
            int r = inflate(&c->zin, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR)
                return 0;
            size_t got = READ_PIECE - c->zin.avail_out;
            c->in.len += got;
            if (got)
                return 1;
            continue;
        }
        ssize_t n = read(c->fd, c->raw, sizeof c->raw);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        if (!c->recvZ)
        {
            append(&c->in, c->raw, (size_t)n);
            return 1;
        }
        if (c->keepZ)
            fwrite(c->raw, 1, (size_t)n, c->keepZ);
        c->zin.next_in = (Bytef *)c->raw;
        c->zin.avail_in = (uInt)n;
    }
}

/* The next frame's body, valid until the next call. */
static const char *next_frame(struct conn *c, size_t *len)
{
    for (;;)
    {
        size_t have = c->in.len - c->inPos;
        if (have >= 5)
        {
            size_t l = get_length(c->in.p + c->inPos + 1);
            if (have >= 5 + l)
            {
                const char *body = c->in.p + c->inPos + 5;
                if (c->record)
                    fwrite(c->in.p + c->inPos, 1, 5 + l, c->record);
                c->inPos += 5 + l;
                *len = l;
                return body;
            }
        }
        if (!fill(c))
        {
            fprintf(stderr, "mapstate_rawclient: connection ended\n");
            exit(1);
        }
    }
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
    c->in.len = c->inPos;
    c->zin.next_in = (Bytef *)c->raw;
    c->zin.avail_in = (uInt)rest;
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

static void opening(struct conn *c, int tagged)
{
    begin(c);
    svar(c, "cmpfile", "");
    svar(c, "client", "54");
    if (tagged)
        svar(c, "tag", "");
    end(c, "protocol");
}

static void finish(struct conn *c)
{
    begin(c);
    end(c, "release2");
    flush(c);
    shutdown(c->fd, SHUT_WR);
    while (read(c->fd, c->raw, sizeof c->raw) > 0)
        ;
    close(c->fd);
}

static struct conn outer, inner;

int main(int argc, char **argv)
{
    const char *address = NULL, *client = NULL, *host = NULL, *user = NULL, *cwd = NULL;
    const char *record = NULL, *keep = NULL;
    char cwdBuf[4096];
    for (int i = 1; i < argc; i++)
    {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!v)
            break;
        if (!strcmp(a, "-p"))
            address = v;
        else if (!strcmp(a, "-c"))
            client = v;
        else if (!strcmp(a, "-H"))
            host = v;
        else if (!strcmp(a, "-u"))
            user = v;
        else if (!strcmp(a, "-d"))
            cwd = v;
        else if (!strcmp(a, "--record"))
            record = v;
        else if (!strcmp(a, "--keep-compressed"))
            keep = v;
        else
            break;
        i++;
    }
    if (!address || !client || !host || !user)
    {
        fprintf(stderr, "usage: mapstate_rawclient -p HOST:PORT -c CLIENT -H HOST -u USER [-d CWD]"
                        " [--record PREFIX] [--keep-compressed FILE]\n");
        return 2;
    }
    if (!cwd)
        cwd = getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "/";

    outer.fd = dial(address);
    inner.fd = dial(address);
    if (outer.fd < 0 || inner.fd < 0)
    {
        perror("mapstate_rawclient: connect");
        return 1;
    }
    if (record)
    {
        char path[4096];
        snprintf(path, sizeof path, "%s.outer", record);
        outer.record = fopen(path, "wb");
        snprintf(path, sizeof path, "%s.inner", record);
        inner.record = fopen(path, "wb");
    }
    if (keep)
        outer.keepZ = fopen(keep, "wb");

    opening(&outer, 1);
    opening(&inner, 0);
    begin(&outer);
    svar(&outer, "client", client);
    svar(&outer, "cwd", cwd);
    svar(&outer, "host", host);
    svar(&outer, "os", "UNIX");
    svar(&outer, "user", user);
    end(&outer, "user-clients");

    const char *lastHost = host;
    size_t lastHostLen = strlen(host);
    for (;;)
    {
        size_t len, flen;
        const char *body = next_frame(&outer, &len);
        const char *func = get(body, len, "func", &flen);
        if (is(func, flen, "release"))
            break;
        if (is(func, flen, "flush1"))
        {
            acknowledge(&outer, body, len);
            flush(&outer);
            continue;
        }
        if (is(func, flen, "compress1"))
        {
            compress_both(&outer);
            continue;
        }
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
            lastHost = wsHost;
            lastHostLen = hlen;
            printf("Executing zq -c %s -u %s -H %s fstat //depot/foo\n", ws, owner, wsHost);
        }
        else
        {
            printf("Executing zq -c %s -u %s fstat //depot/foo\n", ws, owner);
        }

        begin(&inner);
        svar(&inner, "", "//depot/foo");
        var(&inner, "client", ws, clen);
        svar(&inner, "cwd", cwd);
        var(&inner, "host", lastHost, lastHostLen);
        svar(&inner, "os", "UNIX");
        var(&inner, "user", owner, olen);
        end(&inner, "user-fstat");
        /* The host may point into the record, which the inner answer
         * does not disturb: the two connections have their own buffers. */
        for (;;)
        {
            size_t ilen, iflen;
            const char *ibody = next_frame(&inner, &ilen);
            const char *ifunc = get(ibody, ilen, "func", &iflen);
            if (is(ifunc, iflen, "release"))
                break;
            if (is(ifunc, iflen, "flush1"))
                acknowledge(&inner, ibody, ilen);
            else if (is(ifunc, iflen, "compress1"))
                compress_both(&inner);
        }
        if (lastHost == wsHost)
        {
            /* Keep the host past this record's buffer. */
            static char hostCopy[4096];
            size_t n = hlen < sizeof hostCopy ? hlen : sizeof hostCopy - 1;
            memcpy(hostCopy, wsHost, n);
            lastHost = hostCopy;
            lastHostLen = n;
        }
    }

    finish(&outer);
    finish(&inner);
    if (outer.record)
        fclose(outer.record);
    if (inner.record)
        fclose(inner.record);
    if (outer.keepZ)
        fclose(outer.keepZ);
    return fflush(stdout) == 0 ? 0 : 1;
}
