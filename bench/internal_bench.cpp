// Benchmarks over the library's static copy, which reaches its internal pieces:
//
//   allocations/<operation>   heap allocations per exported call (counter allocs_per_call),
//                             counted through the library's allocator hooks
//   atr/<shape>/parse         ParseAnswerToReset of one answer-to-reset
//   atr/<shape>/pass          one plain pass over the same bytes (their exclusive-or)
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench/answers_to_reset.h"
#include "bench/operations.h"
#include "device/heap.h"
#include "smartcard/internal.h"

namespace olvbench {
namespace {

// Tallies heap blocks around exported calls, and times the answer-to-reset parser against a bare
// read of the same bytes. main opens one null session, builds the operations over it and registers
// their benchmarks; nothing is measured until RunSpecifiedBenchmarks. The registered lambdas hold
// references to the operations and shapes, so these must stay alive and in place until the run
// ends. The two hooks reach their AllocationCount through the context pointer.
struct AllocationCount {
    int64_t allocations = 0;
    int64_t outstanding = 0;
};

void* CountingAllocate(size_t size, void* context) {
    auto* count = static_cast<AllocationCount*>(context);
    ++count->allocations;
    ++count->outstanding;
    return std::malloc(size);
}

void CountingRelease(void* block, void* context) {
    // Releasing null frees nothing, so counting it would push outstanding below zero and fail a
    // balanced run.
    if (block == nullptr) return;
    --static_cast<AllocationCount*>(context)->outstanding;
    std::free(block);
}

void RegisterAllocationCount(Operation& op) {
    const char* label = op.fixedSize ? "fixed" : "variable";
    benchmark::RegisterBenchmark(
        ("allocations/" + op.name).c_str(), [&op, label](benchmark::State& state) {
            AllocationCount count;
            const olv::AllocatorHooks hooks{CountingAllocate, CountingRelease, &count};
            olv::SetAllocatorHooks(&hooks);
            for (auto _ : state)
                benchmark::DoNotOptimize(op.api());
            // The hooks point at the local count, so they must be gone before this lambda returns.
            olv::SetAllocatorHooks(nullptr);
            // Above zero, blocks were left unreleased; below zero, blocks taken before the hooks
            // were set were released under them.
            if (count.outstanding != 0) state.SkipWithError("an allocation was not released");
            // kAvgIterations divides the total by the iterations: 3000 allocations over 1000 calls
            // show as 3.
            state.counters["allocs_per_call"] = benchmark::Counter(
                static_cast<double>(count.allocations), benchmark::Counter::kAvgIterations);
            state.SetLabel(label);
        });
}

void RegisterAnswerToReset(const AnswerToReset& shape) {
    const std::string prefix = std::string("atr/") + shape.name;
    benchmark::RegisterBenchmark((prefix + "/parse").c_str(), [&shape](benchmark::State& state) {
        // Checked once ahead of the loop, so a rejected shape is reported as an error instead of
        // timed.
        if (olv::ParseAnswerToReset(shape.bytes, shape.length) != 1)
            state.SkipWithError("the answer-to-reset was rejected");
        for (auto _ : state) {
            benchmark::DoNotOptimize(shape.bytes);
            benchmark::DoNotOptimize(olv::ParseAnswerToReset(shape.bytes, shape.length));
        }
        olv::ResetSmartCardState();
    });
    benchmark::RegisterBenchmark((prefix + "/pass").c_str(), [&shape](benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(shape.bytes);
            unsigned char check = 0;
            for (unsigned i = 0; i < shape.length; ++i)
                check ^= shape.bytes[i];
            // Without a use of check the compiler could drop the whole loop.
            benchmark::DoNotOptimize(check);
        }
    });
}

} // namespace
} // namespace olvbench

int main(int argc, char** argv) {
    using namespace olvbench;
    benchmark::Initialize(&argc, argv);

    OperationData data;
    // Must be set before RepresentativeOperations, whose lambdas capture the handle's value.
    data.handle = OpenNullSession();
    if (data.handle == nullptr) {
        std::fprintf(stderr, "the null backend did not open\n");
        return 1;
    }
    std::vector<Operation> operations = RepresentativeOperations(data);
    for (Operation& op : operations)
        RegisterAllocationCount(op);
    for (const AnswerToReset& shape : kAnswersToReset)
        RegisterAnswerToReset(shape);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    OL_CloseDevice(data.handle);
    return 0;
}
