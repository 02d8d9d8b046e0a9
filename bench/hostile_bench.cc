// What a hostile peer's message costs the client, against its size: the
// variables of one received message stored in its dictionary, a
// "client-Message" error of many messages decoded from it, and a format that
// repeats a placeholder of a long value formatted. Each should grow linearly
// with the input (see the reported complexity), never quadratically.
#include "stdhdrs.h"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"

// Storing n variables, as the receive path does for every message.
static void BM_MessageOfManyVariables(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const StrRef name("f"), value("");
    for (auto _ : state)
    {
        StrPtrDict dict;
        for (int i = 0; i < n; ++i)
            dict.SetVar(name, value);
        StrRef last, lastValue;
        benchmark::DoNotOptimize(dict.GetVar(n - 1, last, lastValue));
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_MessageOfManyVariables)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

// Decoding a format-1 error whose message carries n code/fmt pairs.
static void BM_ErrorOfManyMessages(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<std::string> names, formats;
    for (int i = 0; i < n; ++i)
    {
        names.push_back("code" + std::to_string(i));
        names.push_back("fmt" + std::to_string(i));
        formats.push_back("message " + std::to_string(i));
    }
    StrPtrDict message;
    const StrRef failed("805306368");
    for (int i = 0; i < n; ++i)
    {
        message.SetVar(StrRef(names[2 * i].c_str()), failed);
        message.SetVar(StrRef(names[2 * i + 1].c_str()), StrRef(formats[i].c_str()));
    }
    for (auto _ : state)
    {
        Error e;
        e.UnMarshall1(message);
        benchmark::DoNotOptimize(e.GetSeverity());
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ErrorOfManyMessages)->RangeMultiplier(4)->Range(1 << 6, 1 << 14)->Complexity();

// Formatting a format of n placeholders that all name one 64 KiB value.
static void BM_FormatRepeatingALongValue(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::string format;
    for (int i = 0; i < n; ++i)
        format += "%v%";
    const std::string value(65536, 'v');
    StrPtrDict message;
    message.SetVar(StrRef("code0"), StrRef("805306368"));
    message.SetVar(StrRef("fmt0"), StrRef(format.c_str()));
    message.SetVar(StrRef("v"), StrRef(value.c_str()));
    Error e;
    e.UnMarshall1(message);
    for (auto _ : state)
    {
        StrBuf text;
        e.Fmt(text, EF_PLAIN);
        benchmark::DoNotOptimize(text.Text());
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_FormatRepeatingALongValue)->RangeMultiplier(4)->Range(16, 1 << 14)->Complexity();

BENCHMARK_MAIN();
