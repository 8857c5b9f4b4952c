// Parsing request bodies from outside: one object of many keys, the shape that made the
// library's own builder quadratic.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"

static void BM_ParseObjectOfManyKeys(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetComplexityN(n);
}
BENCHMARK(BM_ParseObjectOfManyKeys)->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity()->Unit(benchmark::kMillisecond);
