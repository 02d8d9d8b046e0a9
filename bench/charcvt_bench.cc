// Cost of translation on the paths a translating connection takes: many
// short values through one converter's reused buffer, a long text, and one
// tagged record read field by field through a TransDict.
#include "stdhdrs.h"

#include <string>

#include <benchmark/benchmark.h>

#include "charcvt.h"
#include "strdict.h"
#include "transdict.h"

static void BM_FastCvtShortValues(benchmark::State &state)
{
    CharSetCvt *cvt = CharSetCvt::FindCvt(CharSetCvt::CS_UTF8, CharSetCvt::CS_ISO8859_1);
    const char value[] = "J\xC3\xBCrgen's workspace";
    const int len = (int)sizeof value - 1;
    for (auto _ : state)
    {
        int out = 0;
        benchmark::DoNotOptimize(cvt->FastCvt(value, len, &out));
    }
    state.SetBytesProcessed(state.iterations() * len);
    delete cvt;
}
BENCHMARK(BM_FastCvtShortValues);

static void BM_FastCvtLongText(benchmark::State &state)
{
    CharSetCvt *cvt = CharSetCvt::FindCvt(CharSetCvt::CS_SHIFTJIS, CharSetCvt::CS_UTF8);
    std::string text;
    while ((int)text.size() < state.range(0))
        text += "\x93\xFA\x96\x7B\x8C\xEA text \xB1\xB2\n";
    for (auto _ : state)
    {
        int out = 0;
        benchmark::DoNotOptimize(cvt->FastCvt(text.data(), (int)text.size(), &out));
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
    delete cvt;
}
BENCHMARK(BM_FastCvtLongText)->Arg(4096)->Arg(1 << 20);

static void BM_TransDictRecord(benchmark::State &state)
{
    static const char *const fields[] = {"Client", "Owner",  "Host", "MapState",
                                         "Update", "Access", "Root"};
    StrBufDict server;
    for (const char *f : fields)
        server.SetVar(f, "caf\xC3\xA9-value");
    TransDict trans(&server, CharSetCvt::FindCvt(CharSetCvt::CS_UTF8, CharSetCvt::CS_ISO8859_1));
    for (auto _ : state)
    {
        trans.Clear(); // as at the start of every callback
        for (const char *f : fields)
            benchmark::DoNotOptimize(trans.GetVar(f));
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof fields / sizeof fields[0]));
}
BENCHMARK(BM_TransDictRecord);

BENCHMARK_MAIN();
