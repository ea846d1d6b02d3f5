// The library's cost per command, through the shared library as an application calls it.
//
//   overhead/<operation>/api      the exported call against the null backend
//   overhead/<operation>/direct   OL_SendCommandToDevice with the same ready-made blocks
//   poweron/<shape>/api           OL_VTSmartCardPowerON on the virtual card
//   poweron/<shape>/direct        the same lock and power-on exchange, sent directly
//   stream/ReadStream/api         OL_VTReadStream of a whole-stream filter of the virtual card
//                                 into a 1 MiB buffer (bytes per second)
//   stream/ReadStream/memcpy      memcpy of 1 MiB (bytes per second)
//
// bench/report.py divides each api time by its direct time. Before anything is timed, every
// ready-made command sequence is checked against what the exported call really sends.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <benchmark/benchmark.h>

#include "OLVirtualCard.h"
#include "bench/answers_to_reset.h"
#include "bench/operations.h"

namespace olvbench {
namespace {

void RegisterPair(const std::string& prefix, const char* label, std::function<int()> api,
                  std::function<int()> direct) {
    benchmark::RegisterBenchmark((prefix + "/api").c_str(), [api, label](benchmark::State& state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(api());
        state.SetLabel(label);
    });
    benchmark::RegisterBenchmark((prefix + "/direct").c_str(),
                                 [direct, label](benchmark::State& state) {
                                     for (auto _ : state)
                                         benchmark::DoNotOptimize(direct());
                                     state.SetLabel(label);
                                 });
}

int SendAll(void* handle, std::vector<ReadyCommand>& commands) {
    int status = 0;
    for (ReadyCommand& c : commands)
        status |= SendReady(handle, c);
    return status;
}

// Power-on of the virtual card, one answer-to-reset shape per benchmark pair: the card answers
// with the shape set just before each timed loop.
struct PowerOn {
    void* handle = nullptr;
    unsigned char atr[33] = {};
    OL_ULONG atrLength = 0;
    unsigned char answer[37] = {};
    Operation operation;
};

std::string RegisterPowerOn(PowerOn& p) {
    if (OL_OpenDevice("\\\\?\\root#olvcard#0000#{bench}", &p.handle) != 0)
        return "the virtual card did not open";
    void* h = p.handle;
    // The access lock (reader 0, lock), then the exchange block of the power-on message
    // 10 00 01 00 with an answer capacity of 37 bytes.
    p.operation = {
        "PowerON",
        true,
        [&p, h] { return OL_VTSmartCardPowerON(h, 0, 0, p.atr, sizeof p.atr, &p.atrLength); },
        {{olv::code::kSmartCardLock, {0x00, 0x01}, nullptr, 0},
         {olv::code::kReaderExchange,
          {0x00, 0x04, 0, 0, 0, 37, 0, 0, 0, 0x10, 0x00, 0x01, 0x00},
          p.answer,
          sizeof p.answer}}};
    for (const AnswerToReset& shape : kAnswersToReset) {
        OLVC_SetAnswerToReset(shape.bytes, shape.length);
        std::string problem = CheckReadyCommands(p.operation);
        if (!problem.empty()) return problem;
        if (p.operation.api() != 1) return std::string("power-on refused ") + shape.name;
        const std::string prefix = std::string("poweron/") + shape.name;
        Operation* op = &p.operation;
        benchmark::RegisterBenchmark((prefix + "/api").c_str(),
                                     [op, shape](benchmark::State& state) {
                                         OLVC_SetAnswerToReset(shape.bytes, shape.length);
                                         for (auto _ : state)
                                             benchmark::DoNotOptimize(op->api());
                                         state.SetLabel("fixed");
                                     });
        benchmark::RegisterBenchmark((prefix + "/direct").c_str(),
                                     [op, h, shape](benchmark::State& state) {
                                         OLVC_SetAnswerToReset(shape.bytes, shape.length);
                                         for (auto _ : state)
                                             benchmark::DoNotOptimize(SendAll(h, op->commands));
                                         state.SetLabel("fixed");
                                     });
    }
    return "";
}

// A whole-stream PID filter of a virtual card with a locked tuner, read into a 1 MiB buffer.
struct StreamRead {
    static constexpr size_t kBuffer = 1024 * 1024;
    void* handle = nullptr;
    OL_ULONG filter = 0;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kBuffer);
    std::vector<unsigned char> source = std::vector<unsigned char>(kBuffer, 0x47);
};

std::string RegisterStreamRead(StreamRead& r) {
    if (OL_OpenDevice("\\\\?\\root#olvcard#0001#{bench-stream}", &r.handle) != 0)
        return "the virtual card did not open";
    const sOL_TunerParam tuning{1200000, 27500, 0, 0, 0, 0, 0, 0, {0, 0}};
    if (OL_VTTunerSetPower(r.handle, 0, 1) != 1 || OL_VTTunerInit(r.handle, 0) != 1 ||
        OL_VTSetTuner(r.handle, 0, tuning) != 1)
        return "the tuner did not lock";
    // PID filter (0), no flags, PID word 0x2000 (every packet), a 1 MiB buffer (16 x 64 KiB).
    if (OL_VTAllocFilter(r.handle, &r.filter, 0, 0, 0x2000, 0, nullptr, nullptr, nullptr, nullptr,
                         0, 0, 16, nullptr, nullptr, nullptr, nullptr) != 1 ||
        OL_VTStartStopFilter(r.handle, r.filter, 1) != 1)
        return "the whole-stream filter did not start";
    benchmark::RegisterBenchmark("stream/ReadStream/api", [&r](benchmark::State& state) {
        int64_t bytes = 0;
        for (auto _ : state) {
            OL_ULONG count = 0;
            if (OL_VTReadStream(r.handle, r.filter, r.buffer.data(),
                                static_cast<OL_ULONG>(r.buffer.size()), &count, nullptr) != 1) {
                state.SkipWithError("the read failed");
                break;
            }
            bytes += count;
        }
        state.SetBytesProcessed(bytes);
        state.counters["bytes_per_call"] =
            benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    });
    benchmark::RegisterBenchmark("stream/ReadStream/memcpy", [&r](benchmark::State& state) {
        for (auto _ : state) {
            std::memcpy(r.buffer.data(), r.source.data(), r.buffer.size());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                                static_cast<int64_t>(r.buffer.size()));
    });
    return "";
}

} // namespace
} // namespace olvbench

int main(int argc, char** argv) {
    using namespace olvbench;
    benchmark::Initialize(&argc, argv);

    OperationData data;
    data.handle = OpenNullSession();
    if (data.handle == nullptr) {
        std::fprintf(stderr, "the null backend did not open\n");
        return 1;
    }
    std::vector<Operation> operations = RepresentativeOperations(data);
    for (Operation& op : operations) {
        std::string problem = CheckReadyCommands(op);
        if (!problem.empty()) {
            std::fprintf(stderr, "ready-made commands do not match the library's: %s\n",
                         problem.c_str());
            return 1;
        }
        void* handle = data.handle;
        std::vector<ReadyCommand>* commands = &op.commands;
        RegisterPair("overhead/" + op.name, op.fixedSize ? "fixed" : "variable", op.api,
                     [handle, commands] { return SendAll(handle, *commands); });
    }

    PowerOn powerOn;
    std::string problem = RegisterPowerOn(powerOn);
    if (!problem.empty()) {
        std::fprintf(stderr, "power-on: %s\n", problem.c_str());
        return 1;
    }

    StreamRead stream;
    problem = RegisterStreamRead(stream);
    if (!problem.empty()) {
        std::fprintf(stderr, "stream read: %s\n", problem.c_str());
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    OL_CloseDevice(stream.handle);
    OL_CloseDevice(powerOn.handle);
    OL_CloseDevice(data.handle);
    return 0;
}
