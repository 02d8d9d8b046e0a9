// mapstate_bench: setmapstate against its floors, side by side in one run.
//
//     mapstate_bench [--rounds R] [--cpus SERVER,CLIENT] [--only WORD] [--quick]
//                    [--verify] [--no-zqd] [--tool PATH] [--zqd PATH]
//                    [--python PATH] [--python-script PATH] [--python-path DIR]
//                    [--no-python] [--json FILE] [--baseline-tool PATH]
//
// Every measurement is a whole run of a client process against a server
// process over loopback TCP, the server pinned to one CPU and the client to
// another (sched_setaffinity; by default the last two CPUs this process may
// use). The rows are data (mapstate_rows.h): each runs R rounds (default 5)
// of two clients interleaved, alternating which goes first, against a server
// of its own, and prints their
// median wall and CPU time per workspace, the ratios and peak memory. The
// first client is the tool; the second is the raw C client
// (mapstate_rawclient: the tool's exact bytes in the tool's write and read
// calls, without the kit) unless the row says otherwise:
//
//   empty run         the fixed cost: start, two connections, a listing of
//                     nothing, exit (per run, over more rounds)
//   update N          every workspace needs its map state (N = 2000, 10^4);
//                     the second row against the raw client that sends each
//                     acknowledgement the moment it is asked for
//   update N -j J     `setmapstate --jobs J` against the raw client's one
//                     poll loop over J connections (J = 4, 16), and against
//                     the serial raw client; with each one's context
//                     switches per update
//   listing N         no workspace needs it (N = 10^4 to 10^6), with the
//                     server's flow control and without it
//   compressed N      the listing from a server with -z; zlib's own time to
//                     inflate the same stream is printed next to it
//   lines ...         with --baseline-tool, the tool against the build of
//                     the tool it names (one whose standard output leaves
//                     in 4 KiB blocks, such as an earlier build), not the
//                     raw client: update N, and the dry run of a listing
//                     whose every workspace needs an update, where writing
//                     the line is all the work there is per record; to
//                     /dev/null, and in the "file" rows to a file, as a
//                     cron job's output goes
//   zqd ...           the same conversations against zqd itself and, in the
//                     row named "stand-in", against the stand-in, with the
//                     CPU zqd's serving processes used, from their own
//                     accounting (wait4)
//   python ...        the Python tool against the C++ tool, when the kit's
//                     Python module and the example script are found:
//                     update N (N = 2000, 10^4), the cost of an update
//                     beyond the first 2000 (the difference of the two
//                     rows, where each tool's start and exit cancel out),
//                     a listing, and the interpreter's own start; with the
//                     python3 on PATH, or the interpreter --python names
//
// The server is the stand-in (mapstate_standin: the test server's answers,
// precomputed, no file I/O) unless the row says zqd. Peak RSS is the
// client's ru_maxrss. A difference of two medians is printed with its
// spread (the two median absolute deviations combined); one below zero is
// printed as no cost measured, never as a negative cost. --verify checks
// first that the raw client sends what the tool sends in as many write and
// read calls, and that the stand-in answers what zqd answers, byte for
// byte, plain and compressed. --only runs the rows whose name contains
// WORD; --quick uses smaller sizes and 3 rounds; --json writes every row and
// figure to FILE as JSON Lines as well. A row with a target says whether it
// met it; a missed target is news, not a failure: the exit status is
// non-zero only when a check of --verify or a run failed.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mapstate_report.h"
#include "mapstate_rows.h"
#include "mapstate_run.h"
#include "mapstate_verify.h"

using namespace mapstate;

namespace
{

std::string ProgramDir()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string dir = path;
    return dir.substr(0, dir.rfind('/'));
}

std::string FindOnPath(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size())
    {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Whether `dir` holds the kit's Python module (an extension file or a
// package named kestrana).
bool HoldsModule(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(d))
    {
        std::string name = entry->d_name;
        if (name == "kestrana" || (name.compare(0, 9, "kestrana.") == 0 &&
                                   name.find(".so") != std::string::npos))
            found = true;
    }
    closedir(d);
    return found;
}

// The interpreter itself, as it names itself: the python3 on PATH may be a
// version manager's launcher script, whose own start (a shell and a lookup
// per run) would be charged to the Python tool. Empty when it cannot say.
std::string RealInterpreter(const std::string &python)
{
    std::string command = "'" + python + "' -c 'import sys; print(sys.executable)' 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    if (!out)
        return "";
    char line[4096] = "";
    bool read = fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    std::string path = read ? line : "";
    if (!path.empty() && path.back() == '\n')
        path.pop_back();
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// The Python row runs when the interpreter, the module and the script are
// there and the module imports; otherwise the bench says why it has none.
void ProbePython(bool wanted, Report &report)
{
    std::string why;
    if (!wanted)
        why = "not asked for";
    else if (settings.python.empty() && (settings.python = FindOnPath("python3")).empty())
        why = "no python3 on PATH";
    else if ((settings.python = RealInterpreter(settings.python)).empty())
        why = "the interpreter does not say where it is";
    else if (access(settings.pythonScript.c_str(), R_OK) != 0)
        why = "no " + settings.pythonScript;
    else if (!HoldsModule(settings.pythonPath))
        why = "no kestrana module in " + settings.pythonPath;
    if (why.empty())
    {
        Client check = PythonClient();
        check.args = {settings.python, "-c", "import kestrana"};
        if (RunClient(check, 0).status != 0)
            why = "the kestrana module in " + settings.pythonPath + " does not import";
    }
    if (!why.empty())
    {
        report.Note("mapstate_bench: no Python rows (" + why + ")");
        settings.python.clear();
    }
}

void ChooseCpus()
{
    if (settings.serverCpu >= 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) < 0)
        return;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    if (cpus.size() < 2)
        return;
    settings.serverCpu = cpus[cpus.size() - 2];
    settings.clientCpu = cpus[cpus.size() - 1];
}

int Usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [--rounds R] [--cpus SERVER,CLIENT] [--only WORD] [--quick] [--verify]"
            " [--no-zqd] [--tool PATH] [--zqd PATH] [--python PATH] [--python-script PATH]"
            " [--python-path DIR] [--no-python] [--json FILE] [--baseline-tool PATH]\n",
            program);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ProgramDir();
    settings.tool = dir + "/setmapstate";
    settings.zqd = dir + "/zqd";
    settings.standin = dir + "/mapstate_standin";
    settings.raw = dir + "/mapstate_rawclient";
    settings.pythonScript = std::string(KESTRANA_SOURCE_DIR) + "/examples/python/setmapstate.py";
    // The module is built into the build tree's python/site, or python/.
    settings.pythonPath = dir + "/python/site";
    if (!HoldsModule(settings.pythonPath))
        settings.pythonPath = dir + "/python";
    bool python = true;
    const char *jsonPath = nullptr;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        bool value = i + 1 < argc;
        if (arg == "--rounds" && value)
            settings.rounds = std::max(1, atoi(argv[++i]));
        else if (arg == "--cpus" && value)
            sscanf(argv[++i], "%d,%d", &settings.serverCpu, &settings.clientCpu);
        else if (arg == "--only" && value)
            settings.only = argv[++i];
        else if (arg == "--quick")
            settings.quick = true;
        else if (arg == "--verify")
            settings.verify = true;
        else if (arg == "--no-zqd")
            settings.withZqd = false;
        else if (arg == "--tool" && value)
            settings.tool = argv[++i];
        else if (arg == "--zqd" && value)
            settings.zqd = argv[++i];
        else if (arg == "--python" && value)
            settings.python = argv[++i];
        else if (arg == "--python-script" && value)
            settings.pythonScript = argv[++i];
        else if (arg == "--python-path" && value)
            settings.pythonPath = argv[++i];
        else if (arg == "--no-python")
            python = false;
        else if (arg == "--baseline-tool" && value)
            settings.baseline = argv[++i];
        else if (arg == "--json" && value)
            jsonPath = argv[++i];
        else
            return Usage(argv[0]);
    }
    if (settings.quick && settings.rounds == 5)
        settings.rounds = 3;
    signal(SIGPIPE, SIG_IGN);

    char scratch[] = "/tmp/mapstate-bench-XXXXXX";
    if (!mkdtemp(scratch))
    {
        perror("mkdtemp");
        return 1;
    }
    settings.scratch = scratch;
    char buf[4096];
    settings.cwd = realpath(scratch, buf) ? buf : scratch;
    if (gethostname(buf, sizeof buf) == 0)
        settings.host = buf;
    ChooseCpus();
    settings.strace = settings.verify ? FindOnPath("strace") : "";
    FILE *json = nullptr;
    if (jsonPath && !(json = fopen(jsonPath, "w")))
    {
        perror(jsonPath);
        return 1;
    }
    Report report(json);
    report.Note("mapstate_bench: " + std::to_string(settings.rounds) + " rounds, server on CPU " +
                std::to_string(settings.serverCpu) + ", client on CPU " +
                std::to_string(settings.clientCpu) + (settings.withZqd ? "" : ", zqd not run"));
    ProbePython(python, report);

    int failed = settings.verify ? Verify() : 0;
    if (!failed)
    {
        report.Header();
        failed = RunRows(Rows(), settings.only, report);
    }
    if (json)
        fclose(json);

    std::string cleanup = "rm -rf '" + settings.scratch + "'";
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "mapstate_bench: could not remove %s\n", settings.scratch.c_str());
    return failed;
}
