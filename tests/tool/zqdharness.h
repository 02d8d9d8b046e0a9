// Fixtures for the end-to-end tests of setmapstate and zqd (with the
// scratch directory of tempdir.h): a program run as a child process with its outputs collected,
// zqd serving TCP on a port the system picked, and zqd's message log read
// back.
//
// Nothing here sleeps: a program's outputs are read until they end, which
// happens only once every process that inherited them (the servers a client
// started through "rsh:") has gone, and a TCP server is known to be ready
// once it has printed the address it listens on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tempdir.h"

struct ProgramResult
{
    std::string out;
    std::string err;
    int status = -1; // the exit status, or 128 + the signal that ended it
};

// Runs `argv` with exactly the environment `env` ("NAME=value" entries), in
// `cwd`, with standard input from /dev/null.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd);

// The same with standard error on a pseudo-terminal in raw mode, so that the
// program sees a terminal there; `err` holds the bytes the terminal received.
ProgramResult RunProgramOnTerminal(const std::vector<std::string> &argv,
                                   const std::vector<std::string> &env, const std::string &cwd);

// The same with standard output a pipe whose reading end was closed before
// the program started.
ProgramResult RunProgramWithClosedOutput(const std::vector<std::string> &argv,
                                         const std::vector<std::string> &env,
                                         const std::string &cwd);

// The same with standard output a pipe that is closed once its first line
// has been read, as `| head -1` closes it; `closed` runs right after.
ProgramResult RunProgramReadingOneLine(const std::vector<std::string> &argv,
                                       const std::vector<std::string> &env, const std::string &cwd,
                                       const std::function<void()> &closed);

// RunProgramOnTerminal, sending the signal `sig` to the program once what
// the terminal received holds `after`.
ProgramResult RunProgramOnTerminalAndSignal(const std::vector<std::string> &argv,
                                            const std::vector<std::string> &env,
                                            const std::string &cwd, const std::string &after,
                                            int sig);

// The database zqd serves (-d), made from a workspace file with
// `zqd -d DB --import FILE --allow-empty`, and read back with `zqd -d DB --export`. A
// failed import or export fails the running test.
void ImportWorkspaces(const std::string &zqd, const std::string &db, const std::string &file);
std::string ExportWorkspaces(const std::string &zqd, const std::string &db);

// What a users file (-u) holds for a password: its digest, as a client
// derives it before answering a challenge.
std::string Digest(const char *password);

// zqd -p 127.0.0.1:0 with further arguments, run in the background.
class ZqdServer
{
public:
    ZqdServer() = default;
    ~ZqdServer();
    ZqdServer(const ZqdServer &) = delete;
    ZqdServer &operator=(const ZqdServer &) = delete;

    // Starts the server and waits for the address line; false when it ended
    // without printing one. Its standard error goes to `stderrPath`.
    bool Start(const std::string &zqd, const std::vector<std::string> &args,
               const std::string &stderrPath);
    bool Running() const { return pid > 0; }

    int Port() const { return port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    // SIGTERM, then wait for the server to end (it ends its connections).
    // The exit status as ProgramResult gives it; with `withinSeconds`, -1
    // when the server had not ended by then and was killed.
    int Stop(int withinSeconds = 0);
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    int port = 0;
    int output = -1;
};

// A loopback TCP port on which nothing listens, for as long as this lives.
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();
    int Port() const { return port; }

private:
    int fd = -1;
    int port = 0;
};

// One line of zqd's message log, unescaped.
struct LogLine
{
    long pid = 0;
    std::string func;
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> args;

    // The first variable named `name`, or null.
    const std::string *Var(const std::string &name) const;
};

std::vector<LogLine> ReadLog(const std::string &path);

// The log lines of the connection whose first message after "protocol" is
// the command `func` ("user-clients", "user-fstat").
std::vector<LogLine> ConnectionOf(const std::vector<LogLine> &log, const std::string &func);
