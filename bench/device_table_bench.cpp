// The device-table file's parse, by the number of interfaces (platform/device_table.cpp, from the
// stand-in's own sources):
//
//   device_table/parse/<n>   ParseTable of a table of n interfaces, each with a path, a friendly
//                            name, a description and a value; the complexity fitted over n
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/device_table.h"

namespace {

std::string TableOf(int interfaces) {
    std::string text;
    char path[96];
    for (int i = 0; i < interfaces; ++i) {
        std::snprintf(path, sizeof path,
                      "\\\\?\\root#olvcard#%05d#{51275229-0ed0-41f8-9b56-0d9395788723}", i);
        text += "[interface]\npath = " + std::string(path) + "\nfriendly-name = Card " +
                std::to_string(i) + "\ndescription = d\nvalue LoadNdis = dword:1\n";
    }
    return text;
}

void Parse(benchmark::State& state) {
    std::string text = TableOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        olvp::ParseResult parsed = olvp::ParseTable(text);
        if (!parsed.error.empty() || parsed.table.size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the table does not parse whole");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(Parse)->Name("device_table/parse")->RangeMultiplier(10)->Range(100, 10000)->Complexity();

} // namespace

BENCHMARK_MAIN();
