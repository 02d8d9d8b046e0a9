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
// With -p it listens on a TCP address and serves each connection in a
// process of its own, exactly as -i serves its one, so that the two
// connections of a client are answered side by side (zqdlisten.h: the
// address line, the bound on connections, stopping). A connection that
// sends nothing for the idle timeout is ended. With a certificate and its
// key, every connection runs TLS over TCP; everything else stays the same.

#include "stdhdrs.h"

#include <getopt.h>

#include <string>

#include "strbuf.h"
#include "debug.h"
#include "error.h"
#include "errorlog.h"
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
#include "zqdlisten.h"

// The server's protocol level, sent in its opening message; above 5, so
// clients do not resend their identity with every acknowledgement.
static const char ServerLevel[] = "9";

// Exit status for a usage mistake or an unusable file.
static const int UsageStatus = 2;

static const char UsageText[] =
    "usage: zqd -i -d database [-u users] [-z] [--log file] [--idle-timeout s]\n"
    "       zqd -p [host:]port -d database [-u users] [-z] [--log file] [--idle-timeout s]\n"
    "              [--max-connections n] [--connection-lifetime s]\n"
    "              [--tls-cert file --tls-key file]\n"
    "       zqd -d database --import workspaces [--allow-empty]\n"
    "       zqd -d database --export\n"
    "       zqd --digest < password\n"
    "       zqd -V|--version\n"
    "  -i            serve one connection on standard input and output\n"
    "  -p addr       listen on a TCP address (port 0: any free port)\n"
    "  -d file       the workspace database, created empty when missing\n"
    "  --import file replace the database's workspaces by those of a workspace file\n"
    "  --allow-empty with --import: a file with no workspace removes them all\n"
    "  --export      print the database's workspaces as a workspace file\n"
    "  -u file       users with passwords: lines of 'name digest'\n"
    "  -z            switch each connection to compression\n"
    "  --tls-cert file  with -p: serve TLS with this certificate (PEM)\n"
    "  --tls-key file   ... and this private key (PEM)\n"
    "  --log file    append a line for every message received\n"
    "  --trace file  append the kit's trace lines, at the levels of ZQDEBUG\n"
    "  --idle-timeout s     end a connection that sends nothing for s seconds\n"
    "                       (default 60; 0: never)\n"
    "  --max-connections n  with -p: serve at most n connections at once, refusing\n"
    "                       others with a message (default 256)\n"
    "  --connection-lifetime s  end a connection s seconds after it opened, as\n"
    "                       SIGTERM does (default 0: never)\n"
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

// A decimal count of at least `least` for an option; false for anything else.
static bool ParseCount(const char *text, int least, int *out)
{
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (!isdigit((unsigned char)*text) || *end != 0 || errno || n < least || n > INT_MAX)
        return false;
    *out = (int)n;
    return true;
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
// server has a certificate, which is loaded here. The idle timeout bounds
// every wait on the client, those of the TLS handshake included.
static NetEndPoint *ConnectionEndpoint(const ZqdOptions &options, Error *e)
{
    NetEndPoint *endpoint = NetEndPoint::Create("rsh:", e);
    if (!options.tlsCert.empty())
    {
        NetTlsEndPoint *tls = new NetTlsEndPoint(endpoint);
        tls->SetCertificate(options.tlsCert.c_str(), options.tlsKey.c_str(), e);
        endpoint = tls;
    }
    endpoint->SetTimeout(options.idleTimeout);
    return endpoint;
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

// Replaces the database's workspaces by those of the file, which is checked
// whole first, so a file with a mistake changes nothing. A file with no
// workspace (empty, or comments alone: a file truncated or named by
// mistake) would remove them all, and does only when `allowEmpty` says so.
static int Import(const std::string &database, const std::string &path, bool allowEmpty)
{
    Error e;
    std::string text;
    WorkspaceFile file;
    WorkspaceDb db;
    int replaced = 0;
    if (!ReadTextFile(path.c_str(), text, &e) || !file.Parse(std::move(text), path.c_str(), &e))
        return Fail(e);
    if (file.Count() == 0 && !allowEmpty)
    {
        e.Set(MsgServer::ImportEmpty) << path.c_str();
        return Fail(e);
    }
    if (!db.Open(database, &e) || !db.Import(file, &e, &replaced))
        return Fail(e);
    // Said every time, so that a file that was empty by mistake shows.
    Error done;
    done.Set(MsgServer::Imported) << file.Count() << path.c_str() << replaced;
    StrBuf line;
    done.Fmt(line, EF_NEWLINE);
    fputs(line.Text(), stdout);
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
        OPT_IDLE_TIMEOUT,
        OPT_MAX_CONNECTIONS,
        OPT_TRACE,
        OPT_ALLOW_EMPTY,
        OPT_LIFETIME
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
        {"idle-timeout", required_argument, nullptr, OPT_IDLE_TIMEOUT},
        {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
        {"trace", required_argument, nullptr, OPT_TRACE},
        {"allow-empty", no_argument, nullptr, OPT_ALLOW_EMPTY},
        {"connection-lifetime", required_argument, nullptr, OPT_LIFETIME},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    // A write beyond the file size limit fails and is reported like any
    // other, instead of killing the server without a word.
    signal(SIGXFSZ, SIG_IGN);
    // getopt names the program by argv[0] in its messages; every message of
    // the server's begins "zqd:", whatever path it was started by.
    argv[0] = const_cast<char *>("zqd");

    ZqdOptions options;
    int digest = 0, exportAll = 0;
    bool allowEmpty = false;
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
            if (!ParseCount(optarg, 0, &options.exitAfter))
                return Usage("--exit-after takes a count");
            break;
        case OPT_EXIT_AFTER_FSTAT:
            if (!ParseCount(optarg, 0, &options.exitAfterFstat))
                return Usage("--exit-after-fstat takes a count");
            break;
        case OPT_IDLE_TIMEOUT:
            if (!ParseCount(optarg, 0, &options.idleTimeout))
                return Usage("--idle-timeout takes a number of seconds");
            break;
        case OPT_MAX_CONNECTIONS:
            if (!ParseCount(optarg, 1, &options.maxConnections))
                return Usage("--max-connections takes a count from 1");
            break;
        case OPT_LIFETIME:
            if (!ParseCount(optarg, 0, &options.lifetime))
                return Usage("--connection-lifetime takes a number of seconds");
            break;
        case OPT_DIGEST:
            digest = 1;
            break;
        case OPT_IMPORT:
            importFrom = optarg;
            break;
        case OPT_EXPORT:
            exportAll = 1;
            break;
        case OPT_ALLOW_EMPTY:
            allowEmpty = true;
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
    if (allowEmpty && importFrom.empty())
        return Usage("--allow-empty goes with --import");
    if (!importFrom.empty())
        return Import(options.database, importFrom, allowEmpty);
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

    if (options.stdio)
        return ServeOne(options, users, log);
    int status = ServeTcp(
        options, [&](const ZqdOptions &child) { return ServeOne(child, users, log); }, &e);
    return status < 0 ? Fail(e) : status;
}
