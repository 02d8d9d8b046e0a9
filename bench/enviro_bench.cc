// Reading a configuration file of n settings, each a name of its own: the
// first read of the file, a read of the same unchanged file by a second
// Enviro (as each connection of a process makes its own), and the lookups
// of every name afterwards. Run with, for example,
//     enviro_bench --benchmark_filter='First/10000$'
#include "stdhdrs.h"

#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "enviro.h"
#include "strbuf.h"

namespace
{

// A directory holding a configuration file of n distinct names, named by
// ZQCONFIG for the benchmark's life.
class ConfigDir
{
public:
    explicit ConfigDir(int n)
    {
        char pattern[] = "/tmp/enviro_bench.XXXXXX";
        path = mkdtemp(pattern);
        file = path + "/bench.cfg";
        FILE *f = fopen(file.c_str(), "w");
        for (int i = 0; i < n; ++i)
            fprintf(f, "ZQBENCH%d=value of setting %d\n", i, i);
        fclose(f);
        setenv("ZQCONFIG", "bench.cfg", 1);
    }
    ~ConfigDir()
    {
        unsetenv("ZQCONFIG");
        unlink(file.c_str());
        rmdir(path.c_str());
    }

    // A new modification time, so that the file counts as changed.
    void Touch()
    {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_nsec = (times[0].tv_nsec + ++touches) % 1000000000;
        times[1] = times[0];
        utimensat(AT_FDCWD, file.c_str(), times, 0);
    }

    // Waits until the file's last change is at least a second old: only then
    // does the process keep what it read of it.
    void Age()
    {
        struct stat st;
        stat(file.c_str(), &st);
        while (time(nullptr) <= st.st_ctim.tv_sec)
            usleep(10000);
    }

    StrRef Dir() const { return StrRef(path.c_str()); }

private:
    std::string path;
    std::string file;
    long touches = 0;
};

void Sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

// A file read for the first time, or read again after it changed.
void BM_ConfigFirst(benchmark::State &state)
{
    ConfigDir dir((int)state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        dir.Touch();
        state.ResumeTiming();
        Enviro env;
        env.Config(dir.Dir());
        benchmark::DoNotOptimize(env.Get("ZQBENCH0"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigFirst)->Apply(Sizes);

// The same unchanged file for another Enviro of the process.
void BM_ConfigAgain(benchmark::State &state)
{
    ConfigDir dir((int)state.range(0));
    dir.Age();
    {
        Enviro first;
        first.Config(dir.Dir());
    }
    for (auto _ : state)
    {
        Enviro env;
        env.Config(dir.Dir());
        benchmark::DoNotOptimize(env.Get("ZQBENCH0"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigAgain)->Apply(Sizes);

// A new Enviro of the process (the file read before) asked for every name.
void BM_GetEveryName(benchmark::State &state)
{
    const int n = (int)state.range(0);
    ConfigDir dir(n);
    dir.Age();
    {
        Enviro first;
        first.Config(dir.Dir());
    }
    StrBuf name;
    for (auto _ : state)
    {
        Enviro env;
        env.Config(dir.Dir());
        for (int i = 0; i < n; ++i)
        {
            name.Set("ZQBENCH");
            name << i;
            benchmark::DoNotOptimize(env.Get(name.Text()));
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GetEveryName)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
