#include "stdhdrs.h"

#include <dirent.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "md5.h"
#include "zqdharness.h"

// Ends the whole test program when the harness itself can't work, rather than failing one test.
// The condition must be the call that just failed, since perror reads errno.
static void Must(bool ok, const char *what)
{
    if (!ok)
    {
        perror(what);
        abort();
    }
}

// Builds the null-terminated array that exec wants. The pointers borrow from `words`, which must
// outlive the result and stay unchanged.
static std::vector<char *> Vector(const std::vector<std::string> &words)
{
    std::vector<char *> v;
    for (const std::string &w : words)
        v.push_back(const_cast<char *>(w.c_str()));
    v.push_back(nullptr);
    return v;
}

// Folds a wait status into one number the way a shell does: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
static int Status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// How Run sets up and drives the program: standard error on a terminal,
// standard output into a pipe nobody reads, a signal once standard error
// has shown a text.
struct RunMode
{
    bool terminal = false;
    bool outputClosed = false;
    std::string signalAfter;
    int signal = 0;
    std::function<void()> closedAfterLine; // set: stdout closes after a line
};

static ProgramResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd, const RunMode &mode)
{
    const bool terminal = mode.terminal;
    int out[2], err[2];
    Must(pipe2(out, O_CLOEXEC) == 0, "pipe");
    if (mode.outputClosed)
    {
        close(out[0]);
        out[0] = -1;
    }
    if (terminal)
    {
        // The reading end is the terminal's master side, the writing end
        // its slave, raw so that the bytes arrive as they were written.
        Must(openpty(&err[0], &err[1], nullptr, nullptr, nullptr) == 0, "openpty");
        struct termios raw;
        Must(tcgetattr(err[1], &raw) == 0, "tcgetattr");
        cfmakeraw(&raw);
        Must(tcsetattr(err[1], TCSANOW, &raw) == 0, "tcsetattr");
        Must(fcntl(err[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(err[1], F_SETFD, FD_CLOEXEC) == 0,
             "fcntl");
    }
    else
        Must(pipe2(err, O_CLOEXEC) == 0, "pipe");
    std::vector<char *> args = Vector(argv), envp = Vector(env);

    pid_t pid = fork();
    Must(pid >= 0, "fork");
    if (pid == 0)
    {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            chdir(cwd.c_str()) < 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);

    ProgramResult result;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = mode.outputClosed ? 1 : 2;
    bool signalled = false;
    while (open)
    {
        if (poll(fds, 2, -1) < 0)
        {
            Must(errno == EINTR, "poll");
            continue;
        }
        for (int i = 0; i < 2; i++)
        {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char chunk[65536];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0)
            {
                sinks[i]->append(chunk, (size_t)n);
                if (i == 0 && mode.closedAfterLine && result.out.find('\n') != std::string::npos)
                {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    open--;
                    mode.closedAfterLine();
                    continue;
                }
                if (mode.signal && !signalled &&
                    result.err.find(mode.signalAfter) != std::string::npos)
                {
                    kill(pid, mode.signal);
                    signalled = true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A terminal whose slave side has closed everywhere reports
            // EIO: the end of its output.
            close(fds[i].fd);
            fds[i].fd = -1;
            open--;
        }
    }

    int raw;
    while (waitpid(pid, &raw, 0) < 0)
        Must(errno == EINTR, "waitpid");
    result.status = Status(raw);
    return result;
}

ProgramResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd)
{
    return Run(argv, env, cwd, RunMode());
}

ProgramResult RunProgramWithClosedOutput(const std::vector<std::string> &argv,
                                         const std::vector<std::string> &env,
                                         const std::string &cwd)
{
    RunMode mode;
    mode.outputClosed = true;
    return Run(argv, env, cwd, mode);
}

ProgramResult RunProgramReadingOneLine(const std::vector<std::string> &argv,
                                       const std::vector<std::string> &env, const std::string &cwd,
                                       const std::function<void()> &closed)
{
    RunMode mode;
    mode.closedAfterLine = closed;
    return Run(argv, env, cwd, mode);
}

// The signal goes by kill to the program's process alone, not through the terminal as a typed key
// would.
ProgramResult RunProgramOnTerminalAndSignal(const std::vector<std::string> &argv,
                                            const std::vector<std::string> &env,
                                            const std::string &cwd, const std::string &after,
                                            int sig)
{
    RunMode mode;
    mode.terminal = true;
    mode.signalAfter = after;
    mode.signal = sig;
    return Run(argv, env, cwd, mode);
}

ProgramResult RunProgramOnTerminal(const std::vector<std::string> &argv,
                                   const std::vector<std::string> &env, const std::string &cwd)
{
    RunMode mode;
    mode.terminal = true;
    return Run(argv, env, cwd, mode);
}

void ImportWorkspaces(const std::string &zqd, const std::string &db, const std::string &file)
{
    // A test's file may hold no workspace: the empty server is a case too.
    ProgramResult r = RunProgram({zqd, "-d", db, "--import", file, "--allow-empty"}, {}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
}

std::string ExportWorkspaces(const std::string &zqd, const std::string &db)
{
    ProgramResult r = RunProgram({zqd, "-d", db, "--export"}, {}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string Digest(const char *password)
{
    StrBuf digest;
    MD5 md5;
    md5.Update(StrRef(password));
    md5.Final(digest);
    return digest.Text();
}

ZqdServer::~ZqdServer()
{
    Stop();
}

// Port 0 lets the system choose a free port, and Start blocks until the server announces it or
// closes its output. Unlike Run, it passes on the test's own environment. An earlier server must
// be stopped first, because pid and output are overwritten.
bool ZqdServer::Start(const std::string &zqd, const std::vector<std::string> &args,
                      const std::string &stderrPath)
{
    std::vector<std::string> argv = {zqd, "-p", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> v = Vector(argv);

    int out[2];
    Must(pipe2(out, O_CLOEXEC) == 0, "pipe");
    pid = fork();
    Must(pid >= 0, "fork");
    if (pid == 0)
    {
        // Appending keeps the messages of an earlier server when a test starts another with the
        // same path.
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(v[0], v.data());
        _exit(127);
    }
    close(out[1]);
    // Held open until Stop, so that the server's standard output keeps a reader.
    output = out[0];

    // The first line is "zqd listening on 127.0.0.1:PORT".
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos)
    {
        ssize_t n = read(output, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line += c;
    }
    static const char prefix[] = "zqd listening on 127.0.0.1:";
    if (line.compare(0, sizeof prefix - 1, prefix) != 0)
    {
        Stop();
        return false;
    }
    port = atoi(line.c_str() + sizeof prefix - 1);
    return port > 0;
}

// Returns the server's status, or -1 when none is running or it had to be killed for being late.
// With withinSeconds at 0 or below, the wait has no limit.
int ZqdServer::Stop(int withinSeconds)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    bool late = false;
    if (withinSeconds > 0)
    {
        // A descriptor for the process becomes readable when it ends.
        int ends = (int)syscall(SYS_pidfd_open, pid, 0);
        Must(ends >= 0, "pidfd_open");
        pollfd p = {ends, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, withinSeconds * 1000)) < 0)
            Must(errno == EINTR, "poll");
        close(ends);
        if (r == 0)
        {
            late = true;
            kill(pid, SIGKILL);
        }
    }
    // Reached after a SIGKILL too, so no zombie stays behind.
    int raw;
    while (waitpid(pid, &raw, 0) < 0)
        Must(errno == EINTR, "waitpid");
    // Makes a second Stop, such as the destructor's, return at once instead of signalling a pid
    // that may have been reused.
    pid = -1;
    if (output >= 0)
        close(output);
    output = -1;
    return late ? -1 : Status(raw);
}

ClosedPort::ClosedPort()
{
    // Bound but never listening: a connection to it is refused, and no other
    // program can take the port while it is held.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Must(fd >= 0, "socket");
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Must(bind(fd, (sockaddr *)&sin, sizeof sin) == 0, "bind");
    socklen_t len = sizeof sin;
    // bind was given port 0, so the port the system picked has to be asked for.
    Must(getsockname(fd, (sockaddr *)&sin, &len) == 0, "getsockname");
    port = ntohs(sin.sin_port);
}

ClosedPort::~ClosedPort()
{
    close(fd);
}

// Gives the first variable of that name, or null when there is none. The pointer refers into this
// LogLine and lasts only as long as it does.
const std::string *LogLine::Var(const std::string &name) const
{
    for (const auto &v : vars)
        if (v.first == name)
            return &v.second;
    return nullptr;
}

// Turns \xHH back into its byte: "a\x20b" becomes "a b". A backslash without an x and two more
// characters after it is copied as it stands.
static std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
    {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x')
        {
            out += (char)strtol(text.substr(i + 2, 2).c_str(), nullptr, 16);
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Each line holds a pid, a function and then name=value words, separated by blanks. A file that
// can't be opened gives an empty log, the same as one without messages.
std::vector<LogLine> ReadLog(const std::string &path)
{
    std::vector<LogLine> log;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text))
    {
        std::istringstream words(text);
        LogLine line;
        std::string word;
        words >> line.pid >> word;
        line.func = Unescape(word);
        while (words >> word)
        {
            // Splits at the first '=' before unescaping, so an escaped '=' or blank inside a name
            // or value can't be taken for a separator. A word without '=' becomes a name with an
            // empty value.
            size_t eq = word.find('=');
            std::string name = Unescape(word.substr(0, eq));
            std::string value = eq == std::string::npos ? "" : Unescape(word.substr(eq + 1));
            if (!name.empty() && name[0] == '#')
                line.args.push_back(value);
            else
                line.vars.emplace_back(name, value);
        }
        log.push_back(line);
    }
    return log;
}

// Finds the first line with `func` and returns every line sharing its pid in log order, including
// those before it, such as "protocol" ahead of "user-fstat". Without a match pid stays 0 and the
// result is empty.
std::vector<LogLine> ConnectionOf(const std::vector<LogLine> &log, const std::string &func)
{
    std::vector<LogLine> lines;
    long pid = 0;
    for (const LogLine &line : log)
        if (line.func == func)
        {
            pid = line.pid;
            break;
        }
    for (const LogLine &line : log)
        if (pid && line.pid == pid)
            lines.push_back(line);
    return lines;
}
