// Throughput of the two string paths every message takes: building a text by
// many small appends, and looking variables up in a message-sized dictionary.
#include "stdhdrs.h"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "strbuf.h"
#include "strdict.h"

static void BM_StrBufAppend(benchmark::State &state)
{
    const int pieces = (int)state.range(0);
    for (auto _ : state)
    {
        StrBuf b;
        for (int i = 0; i < pieces; ++i)
            b.Append("field=value;", 12);
        benchmark::DoNotOptimize(b.Text());
    }
    state.SetBytesProcessed(state.iterations() * pieces * 12);
}
BENCHMARK(BM_StrBufAppend)->Arg(16)->Arg(1024)->Arg(65536);

static void BM_StrBufAppendInt(benchmark::State &state)
{
    StrBuf b;
    for (auto _ : state)
    {
        b.Clear();
        for (int i = 0; i < 256; ++i)
            b << i * 7919;
        benchmark::DoNotOptimize(b.Text());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_StrBufAppendInt);

// Look up every variable of a dictionary of n entries once: a message's
// handler reads each variable it needs by name.
template <typename Dict> static void BM_DictLookup(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("variable" + std::to_string(i));
    Dict d;
    for (const std::string &s : names)
        d.SetVar(s.c_str(), s.c_str());
    for (auto _ : state)
    {
        for (const std::string &s : names)
            benchmark::DoNotOptimize(d.GetVar(s.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_DictLookup, StrPtrDict)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK_TEMPLATE(BM_DictLookup, StrBufDict)->Arg(8)->Arg(32)->Arg(128);

BENCHMARK_MAIN();
