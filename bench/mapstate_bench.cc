// mapstate_bench: setmapstate over loopback TCP against zqd, on generated
// workspace files of N records.
//
//     mapstate_bench [--every K] [--zqd PATH] [--tool PATH] [N ...]
//
// For each N (default 10000 and 100000) it writes N workspaces, starts
// `zqd -p 127.0.0.1:0` on them and runs setmapstate twice: once with every
// map state set (the listing alone), once with one workspace in K needing
// its map state (default K = 1000), which adds one inner command and one
// rewrite of the workspace file per such workspace. It prints the wall time
// per workspace and the tool's peak resident memory for each run.
//
// A plain program rather than a Google Benchmark one: each measurement is a
// whole run of two processes, timed once.

#include "stdhdrs.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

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

void WriteWorkspaces(const std::string &path, long count, long every)
{
    std::ofstream out(path, std::ios::trunc);
    for (long i = 0; i < count; i++)
        out << "Client: ws" << i << "\nOwner: user" << i % 97 << "\nHost: host" << i % 13
            << "\nMapState: " << (every > 0 && i % every == every - 1 ? 0 : 1)
            << "\nUpdate: 2026/12/01 10:00:00\nAccess: 2026/12/20 10:00:00\nRoot: /home/ws" << i
            << "\nDescription: generated workspace " << i << "\n\n";
}

// zqd in the background; the port it printed.
pid_t StartServer(const std::string &zqd, const std::string &file, int &port)
{
    int out[2];
    if (pipe(out) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(zqd.c_str(), zqd.c_str(), "-p", "127.0.0.1:0", "-w", file.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    port = colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
    return port > 0 ? pid : -1;
}

void StopServer(pid_t pid)
{
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
}

struct Run
{
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

Run RunTool(const std::string &tool, int port)
{
    Run run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
    {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::string env = "ZQPORT=127.0.0.1:" + std::to_string(port);
        char *envp[] = {const_cast<char *>(env.c_str()), const_cast<char *>("ZQUSER=bench"),
                        const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        execle(tool.c_str(), tool.c_str(), (char *)nullptr, envp);
        _exit(127);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
        ;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void Report(const char *what, long count, const Run &run)
{
    printf("  %-34s %8.3f s  %9.2f us/workspace  peak RSS %7.1f MiB%s\n", what, run.seconds,
           run.seconds * 1e6 / (double)count, run.peakKiB / 1024.0,
           run.status == 0 ? "" : "  (tool failed)");
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ProgramDir();
    std::string zqd = dir + "/zqd", tool = dir + "/setmapstate";
    long every = 1000;
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (arg == "--every" && i + 1 < argc)
            every = atol(argv[++i]);
        else if (arg == "--zqd" && i + 1 < argc)
            zqd = argv[++i];
        else if (arg == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (atol(argv[i]) > 0)
            sizes.push_back(atol(argv[i]));
        else
        {
            fprintf(stderr, "usage: %s [--every K] [--zqd PATH] [--tool PATH] [N ...]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {10000, 100000};
    signal(SIGPIPE, SIG_IGN);

    char scratch[] = "/tmp/mapstate-bench-XXXXXX";
    if (!mkdtemp(scratch))
    {
        perror("mkdtemp");
        return 1;
    }
    std::string file = std::string(scratch) + "/workspaces.txt";

    int failed = 0;
    for (long n : sizes)
    {
        printf("N = %ld workspaces\n", n);
        struct
        {
            long every;
            std::string what;
        } runs[] = {{0, "listing only"},
                    {every, "one in " + std::to_string(every) + " updated (" +
                                std::to_string(every > 0 ? n / every : 0) + ")"}};
        for (const auto &r : runs)
        {
            WriteWorkspaces(file, n, r.every);
            int port;
            pid_t server = StartServer(zqd, file, port);
            if (server < 0)
            {
                fprintf(stderr, "cannot start %s\n", zqd.c_str());
                return 1;
            }
            Run run = RunTool(tool, port);
            StopServer(server);
            Report(r.what.c_str(), n, run);
            failed |= run.status != 0;
        }
    }
    unlink(file.c_str());
    rmdir(scratch);
    return failed;
}
