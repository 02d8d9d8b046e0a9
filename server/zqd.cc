// zqd: a small Kestrana server for tests and demonstrations.
//
//     zqd -i -d DB [options]              serve one connection on standard input
//     zqd -p [host:]port -d DB [options]  serve TCP connections
//     zqd -p ... --tls-cert PEM --tls-key PEM  serve TLS connections
//     zqd -d DB --import FILE             replace the workspaces by a file's
//     zqd -d DB --export                  print the workspaces as a file
//     zqd --digest                        print the digest of a password
//
// It serves the workspaces of a database (workspacedb.h), created empty when
// it is missing, to the commands `clients` and `fstat` (zqdconn.h); people
// read and write them as a workspace file (workspaces.h) through --import
// and --export. With -i the connection is the process's standard input and
// output, as a client's "rsh:" address starts it (ZQPORT="rsh:zqd -i -d DB").
// With -p it listens on a TCP address, prints "zqd listening on
// ADDRESS:PORT" as its first line (port 0 picks a free port, which the line
// shows) and serves each connection in a process of its own, exactly as -i
// serves its one, so that the two connections of a client are answered side
// by side. SIGTERM or SIGINT stops it: it stops accepting, waits for the
// connections being served to end, and exits 0. With a certificate and its
// key, every connection runs TLS over TCP; everything else stays the same.
//
// A listening address without a host listens on the loopback interface
// only, since the server checks no password but those of its users file;
// name the host (0.0.0.0 for every interface) to serve other machines.

#include "stdhdrs.h"

#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "strbuf.h"
#include "debug.h"
#include "error.h"
#include "errorlog.h"
#include "msgrpc.h"
#include "netaddr.h"
#include "nettls.h"
#include "rpcservice.h"
#include "textfile.h"
#include "messagelog.h"
#include "msgserver.h"
#include "users.h"
#include "version.h"
#include "workspacedb.h"
#include "workspaces.h"
#include "zqdconn.h"

// The server's protocol level, sent in its opening message; above 5, so
// clients do not resend their identity with every acknowledgement.
static const char ServerLevel[] = "9";

// Connections the kernel queues while the server forks for earlier ones.
static const int ListenBacklog = 64;

// Exit status for a usage mistake or an unusable file.
static const int UsageStatus = 2;

static const char UsageText[] =
    "usage: zqd -i -d database [-u users] [-z] [--log file]\n"
    "       zqd -p [host:]port -d database [-u users] [-z] [--log file]\n"
    "              [--tls-cert file --tls-key file]\n"
    "       zqd -d database --import workspaces\n"
    "       zqd -d database --export\n"
    "       zqd --digest < password\n"
    "       zqd -V|--version\n"
    "  -i            serve one connection on standard input and output\n"
    "  -p addr       listen on a TCP address (port 0: any free port)\n"
    "  -d file       the workspace database, created empty when missing\n"
    "  --import file replace the database's workspaces by those of a workspace file\n"
    "  --export      print the database's workspaces as a workspace file\n"
    "  -u file       users with passwords: lines of 'name digest'\n"
    "  -z            switch each connection to compression\n"
    "  --tls-cert file  with -p: serve TLS with this certificate (PEM)\n"
    "  --tls-key file   ... and this private key (PEM)\n"
    "  --log file    append a line for every message received\n"
    "  --trace file  append the kit's trace lines, at the levels of ZQDEBUG\n"
    "  --exit-after n        (tests) vanish after sending n records of a listing\n"
    "  --exit-after-fstat n  (tests) vanish when an fstat arrives after n of them\n"
    "  --digest      print the digest of the password read from standard input\n"
    "  -V, --version print the version\n";

static int Usage(const char *why)
{
    if (why)
        fprintf(stderr, "zqd: %s\n", why);
    fputs(UsageText, stderr);
    return UsageStatus;
}

static void WarnIgnoredDebug(void *, const char *setting, const char *why)
{
    fprintf(stderr, "zqd: warning: ignoring ZQDEBUG setting '%s': %s\n", setting, why);
}

static int Fail(const Error &e)
{
    StrBuf text;
    e.Fmt(text, EF_NEWLINE);
    fprintf(stderr, "zqd: %s", text.Text());
    return UsageStatus;
}

static int PrintDigest()
{
    char line[4096];
    if (!fgets(line, sizeof line, stdin))
        return Usage("no password on standard input");
    line[strcspn(line, "\r\n")] = 0;
    StrBuf digest;
    UserTable::DigestOf(StrRef(line), digest);
    printf("%s\n", digest.Text());
    return 0;
}

// The endpoint of the connection on standard input: TLS over it when the
// server has a certificate, which is loaded here.
static NetEndPoint *ConnectionEndpoint(const ZqdOptions &options, Error *e)
{
    NetEndPoint *stdio = NetEndPoint::Create("rsh:", e);
    if (options.tlsCert.empty())
        return stdio;
    NetTlsEndPoint *tls = new NetTlsEndPoint(stdio);
    tls->SetCertificate(options.tlsCert.c_str(), options.tlsKey.c_str(), e);
    return tls;
}

static int ServeOne(const ZqdOptions &options, const UserTable &users, MessageLog &log)
{
    Error e;
    RpcService service;
    service.SetEndpoint(ConnectionEndpoint(options, &e));
    service.Dispatcher(zqdDispatch);
    service.SetProtocol("server2", ServerLevel);
    service.Listen(&e);
    if (e.Test())
        return Fail(e);

    ZqdConnection connection(&service, options, users, log);
    int status = connection.Serve(&e);
    if (e.Test())
        ErrorLog::Report(&e);
    return status;
}

// The listening socket, for the SIGTERM handler to close.
static int listener = -1;

// Stops accepting, waits for every connection still being served, then ends
// the server. Children are reaped by the system (SIGCHLD ignored), so wait
// returns once the last of them has ended.
static void Shutdown(int)
{
    if (listener >= 0)
        close(listener);
    while (wait(nullptr) > 0 || errno == EINTR)
        ;
    _exit(0);
}

static int ListenOn(const std::string &address, Error *e)
{
    // "tcp:", "tcp4:" and "tcp6:" choose the address family as for a client.
    std::string text = address;
    int family = AF_UNSPEC;
    for (const auto &[prefix, f] :
         {std::pair<std::string, int>{"tcp:", AF_UNSPEC}, {"tcp4:", AF_INET}, {"tcp6:", AF_INET6}})
    {
        if (text.compare(0, prefix.size(), prefix) == 0)
        {
            text.erase(0, prefix.size());
            family = f;
            break;
        }
    }

    // No host means loopback, not every interface.
    const std::string loopback = family == AF_INET6 ? "[::1]" : "127.0.0.1";
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        text = loopback + ":" + text;
    else if (colon == 0)
        text = loopback + text;

    // The kit keeps the low 16 bits of a port number that is too big; a
    // server must not quietly listen somewhere other than asked.
    std::string port = text.substr(text.find(':') + 1);
    if (!port.empty() && isdigit((unsigned char)port[0]) &&
        (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
         atoi(port.c_str()) > 65535))
    {
        e->Set(MsgRpc::TcpService) << port.c_str();
        return -1;
    }

    // A name is listened on at its first address.
    std::vector<NetSockAddr> addrs;
    if (!NetTcpAddr(text.c_str(), ADDR_LISTEN, family, &addrs, e))
        return -1;
    const NetSockAddr &sa = addrs[0];

    int fd = socket(sa.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        e->Sys("socket", text.c_str());
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char *failed = nullptr;
    if (bind(fd, sa.Get(), sa.len) < 0)
        failed = "bind";
    else if (listen(fd, ListenBacklog) < 0)
        failed = "listen";
    if (failed)
    {
        e->Sys(failed, text.c_str());
        close(fd);
        return -1;
    }

    sockaddr_storage bound = {};
    socklen_t len = sizeof bound;
    getsockname(fd, (sockaddr *)&bound, &len);
    StrBuf shown;
    NetTcpFmtAddr((sockaddr *)&bound, NAF_PORT, &shown);
    printf("zqd listening on %s\n", shown.Text());
    fflush(stdout);
    return fd;
}

static int ServeTcp(const ZqdOptions &options, const UserTable &users, MessageLog &log)
{
    // Ready for SIGTERM before the address line tells anyone to send it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = Shutdown;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    // SIGTERM must not close the socket between here and the assignment.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    Error e;
    listener = ListenOn(options.listen, &e);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (listener < 0)
        return Fail(e);

    for (;;)
    {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
        {
            // A client that gave up before it was accepted is no concern;
            // anything else (out of descriptors, say) would repeat at once.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            perror("zqd: accept");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0)
        {
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGCHLD, SIG_DFL);
            close(listener);
            dup2(connection, 0);
            close(connection);
            int status = ServeOne(options, users, log);
            fflush(nullptr);
            _exit(status);
        }
        if (pid < 0)
            perror("zqd: fork");
        close(connection);
    }
}

// Replaces the database's workspaces by those of the file, which is checked
// whole first, so a file with a mistake changes nothing.
static int Import(const std::string &database, const std::string &path)
{
    Error e;
    std::string text;
    WorkspaceFile file;
    WorkspaceDb db;
    if (!ReadTextFile(path.c_str(), text, &e) || !file.Parse(std::move(text), path.c_str(), &e) ||
        !db.Open(database, &e) || !db.Import(file, &e))
        return Fail(e);
    return 0;
}

// Prints the workspaces in the order they were imported, records separated
// by blank lines, so that importing the output gives the same database.
static int Export(const std::string &database)
{
    Error e;
    WorkspaceDb db;
    if (!db.Open(database, &e))
        return Fail(e);
    std::string text;
    bool first = true, written = true;
    int listed = db.List(WorkspaceDb::ByImport, [&](const WorkspaceRecord &record) {
        text.clear();
        if (!first)
            text += '\n';
        first = false;
        record.Format(text);
        written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
        return written;
    }, &e);
    if (!listed)
        return Fail(e);
    if (!written || fflush(stdout) != 0)
    {
        e.Sys("write", "standard output");
        e.Set(MsgServer::WriteOutput);
        Fail(e);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    enum
    {
        OPT_LOG = 256,
        OPT_EXIT_AFTER,
        OPT_EXIT_AFTER_FSTAT,
        OPT_DIGEST,
        OPT_IMPORT,
        OPT_EXPORT,
        OPT_VERSION,
        OPT_TLS_CERT,
        OPT_TLS_KEY,
        OPT_TRACE
    };
    static const option longOptions[] = {
        {"log", required_argument, nullptr, OPT_LOG},
        {"exit-after", required_argument, nullptr, OPT_EXIT_AFTER},
        {"exit-after-fstat", required_argument, nullptr, OPT_EXIT_AFTER_FSTAT},
        {"digest", no_argument, nullptr, OPT_DIGEST},
        {"import", required_argument, nullptr, OPT_IMPORT},
        {"export", no_argument, nullptr, OPT_EXPORT},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"tls-cert", required_argument, nullptr, OPT_TLS_CERT},
        {"tls-key", required_argument, nullptr, OPT_TLS_KEY},
        {"trace", required_argument, nullptr, OPT_TRACE},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    ZqdOptions options;
    int digest = 0, exportAll = 0;
    std::string importFrom;
    int c;
    while ((c = getopt_long(argc, argv, "ip:d:u:zhV", longOptions, nullptr)) != -1)
    {
        switch (c)
        {
        case 'i':
            options.stdio = true;
            break;
        case 'p':
            options.listen = optarg;
            break;
        case 'd':
            options.database = optarg;
            break;
        case 'u':
            options.users = optarg;
            break;
        case 'z':
            options.compress = true;
            break;
        case OPT_LOG:
            options.log = optarg;
            break;
        case OPT_EXIT_AFTER:
        case OPT_EXIT_AFTER_FSTAT:
        {
            char *end;
            long n = strtol(optarg, &end, 10);
            if (*optarg == 0 || *end != 0 || n < 0 || n > INT_MAX)
                return Usage("--exit-after takes a count");
            (c == OPT_EXIT_AFTER ? options.exitAfter : options.exitAfterFstat) = (int)n;
            break;
        }
        case OPT_DIGEST:
            digest = 1;
            break;
        case OPT_IMPORT:
            importFrom = optarg;
            break;
        case OPT_EXPORT:
            exportAll = 1;
            break;
        case OPT_TLS_CERT:
            options.tlsCert = optarg;
            break;
        case OPT_TLS_KEY:
            options.tlsKey = optarg;
            break;
        case OPT_TRACE:
        {
            // The kit's trace lines, at the levels of ZQDEBUG, go to the
            // file: standard output carries the listening line or the
            // connection itself.
            Error e;
            Debug::SetTraceFile(optarg, &e);
            if (e.Test())
                return Fail(e);
            zqdebug.SetLevels(getenv("ZQDEBUG"), WarnIgnoredDebug, nullptr);
            break;
        }
        case OPT_VERSION:
        case 'V':
            printf("zqd %s\n", KESTRANA_VERSION);
            return 0;
        case 'h':
            fputs(UsageText, stdout);
            return 0;
        default:
            return Usage(nullptr);
        }
    }
    if (optind != argc)
        return Usage("unexpected arguments");
    if (digest)
        return PrintDigest();
    int modes = options.stdio + !options.listen.empty() + !importFrom.empty() + exportAll;
    if (modes != 1)
        return Usage("give one of -i, -p, --import and --export");
    if (options.database.empty())
        return Usage("-d names the workspace database");
    if (options.tlsCert.empty() != options.tlsKey.empty() ||
        (!options.tlsCert.empty() && options.listen.empty()))
        return Usage("--tls-cert and --tls-key go together, with -p");
    if (!importFrom.empty())
        return Import(options.database, importFrom);
    if (exportAll)
        return Export(options.database);

    ErrorLog::errorTag = "zqd";
    Error e;

    // Check the files once before serving, so that a mistake in them shows
    // at once.
    UserTable users;
    if (!options.users.empty() && !users.Load(options.users.c_str(), &e))
        return Fail(e);
    // The database is made (when missing) and checked here, then closed: each
    // connection's process opens it for itself.
    WorkspaceDb db;
    if (!db.Open(options.database, &e))
        return Fail(e);
    db.Close();
    MessageLog log;
    if (!options.log.empty() && !log.Open(options.log.c_str(), &e))
        return Fail(e);
    if (!options.tlsCert.empty())
    {
        delete ConnectionEndpoint(options, &e);
        if (e.Test())
            return Fail(e);
    }

    return options.stdio ? ServeOne(options, users, log) : ServeTcp(options, users, log);
}
