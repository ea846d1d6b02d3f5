// The bytes a throughput benchmark moved. Throughput benchmarks time real time (UseRealTime);
// bench/report.py takes each rate as bytes_per_iteration over the repetition's real time, so the
// repetition it picks as the fastest is the one whose rate it prints. bytes_per_second is for
// reading the console output.
#ifndef OLVANTRA_BENCH_THROUGHPUT_H
#define OLVANTRA_BENCH_THROUGHPUT_H

#include <cstdint>

#include <benchmark/benchmark.h>

namespace olvbench {

inline void SetBytes(benchmark::State& state, int64_t bytes) {
    state.SetBytesProcessed(bytes);
    state.counters["bytes_per_iteration"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

} // namespace olvbench

#endif
