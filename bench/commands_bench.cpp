// The library's cost per command, through the shared library as an application calls it.
//
//   overhead/<operation>/api      the exported call against the null backend
//   overhead/<operation>/direct   OL_SendCommandToDevice with the same ready-made blocks
//   overhead_vcard/SendSmartCardCommand/api
//                                 a SELECT of the virtual card's application (answer 90 00),
//                                 the whole success path of the card command
//   overhead_vcard/SendSmartCardCommand/direct
//                                 the same lock and exchange, sent directly
//   poweron/<shape>/api           OL_VTSmartCardPowerON on the virtual card
//   poweron/<shape>/direct        the same lock and power-on exchange, sent directly
//   stream/ReadStream/api         OL_VTReadStream of a whole-stream filter of the virtual card
//                                 into a 1 MiB buffer (bytes per second of real time)
//   stream/ReadStream/memcpy      memcpy of 1 MiB (bytes per second of real time)
//
// bench/report.py divides each api time by its direct time. Before anything is timed, every
// ready-made command sequence is checked against what the exported call really sends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <benchmark/benchmark.h>

#include "OLVirtualCard.h"
#include "bench/answers_to_reset.h"
#include "bench/operations.h"
#include "bench/throughput.h"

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

// A fixed-size command timed on its success path: every call must succeed, its answer checked,
// else the benchmark stops with an error.
void RegisterSucceeding(const std::string& name, std::function<bool()> call) {
    benchmark::RegisterBenchmark(name.c_str(), [call](benchmark::State& state) {
        int failures = 0;
        for (auto _ : state)
            failures += call() ? 0 : 1;
        if (failures != 0) state.SkipWithError("a call did not succeed");
        state.SetLabel("fixed");
    });
}

int SendAll(void* handle, std::vector<ReadyCommand>& commands) {
    int status = 0;
    for (ReadyCommand& c : commands)
        status |= SendReady(handle, c);
    return status;
}

// Power-on of the virtual card, one answer-to-reset shape per benchmark pair: the card answers
// with the shape set just before each timed loop. The card command runs in the same session,
// which holds the reader's access lock.
struct PowerOn {
    void* handle = nullptr;
    unsigned char atr[33] = {};
    OL_ULONG atrLength = 0;
    unsigned char answer[37] = {};
    Operation operation;
    // SELECT by name of the card's application F0 "OLVCARD", P2 0C: the answer is 90 00 alone.
    CardCommand select{
        {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xF0, 0x4F, 0x4C, 0x56, 0x43, 0x41, 0x52, 0x44}};
    Operation cardCommand;
};

// The card command's whole success path: the exported call must return 1 with the answer 90 00,
// and the direct exchange must bring the reader's answer 30 00 00 02 90 00. The check clears
// those six bytes again, so no stale answer passes it and the answer buffer goes out all zeros
// each time, as the library sends it.
bool SelectAnswered(const CardCommand& c) {
    return c.answerLength == 2 && c.answer[0] == 0x90 && c.answer[1] == 0x00;
}
bool ExchangeAnswered(CardCommand& c) {
    const unsigned char expected[] = {0x30, 0x00, 0x00, 0x02, 0x90, 0x00};
    const bool answered = std::memcmp(c.readerAnswer, expected, sizeof expected) == 0;
    std::memset(c.readerAnswer, 0, sizeof expected);
    return answered;
}

std::string RegisterCardCommand(PowerOn& p) {
    void* h = p.handle;
    p.cardCommand = CardCommandOperation("SendSmartCardCommand", h, p.select);
    std::string problem = CheckReadyCommands(p.cardCommand);
    if (!problem.empty()) return problem;
    if (p.cardCommand.api() != 1 || !SelectAnswered(p.select))
        return "the card did not answer the SELECT with 90 00";
    Operation* op = &p.cardCommand;
    CardCommand* c = &p.select;
    RegisterSucceeding("overhead_vcard/SendSmartCardCommand/api",
                       [op, c] { return op->api() == 1 && SelectAnswered(*c); });
    RegisterSucceeding("overhead_vcard/SendSmartCardCommand/direct", [op, c, h] {
        return SendAll(h, op->commands) == 0 && ExchangeAnswered(*c);
    });
    return "";
}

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

// A whole-stream PID filter of a virtual card with a tuner locked on the default sky's
// transponder 1 (10744 MHz horizontal, 22000 ksymbol/s, low band), read into a 1 MiB buffer; the
// stream as fast as it is read.
struct StreamRead {
    static constexpr size_t kBuffer = 1024 * 1024;
    void* handle = nullptr;
    OL_ULONG filter = 0;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kBuffer);
    std::vector<unsigned char> source = std::vector<unsigned char>(kBuffer, 0x47);
};

std::string RegisterStreamRead(StreamRead& r) {
    setenv("OLVANTRA_VCARD_PACE", "fast", 1); // read as the card opens
    if (OL_OpenDevice("\\\\?\\root#olvcard#0001#{bench-stream}", &r.handle) != 0)
        return "the virtual card did not open";
    const sOL_TunerParam tuning{10744000, 22000, 0, 0, 4, 2, 0, 2, {0, 0}};
    sOL_TunerStatus status{};
    if (OL_VTTunerSetPower(r.handle, 0, 1) != 1 || OL_VTTunerInit(r.handle, 0) != 1 ||
        OL_VTSetTuner(r.handle, 0, tuning) != 1 || OL_VTGetTunerStatus(r.handle, 0, &status) != 1 ||
        status.locked != 1)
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
        SetBytes(state, bytes);
    })->UseRealTime();
    benchmark::RegisterBenchmark("stream/ReadStream/memcpy", [&r](benchmark::State& state) {
        for (auto _ : state) {
            std::memcpy(r.buffer.data(), r.source.data(), r.buffer.size());
            benchmark::ClobberMemory();
        }
        SetBytes(state,
                 static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.buffer.size()));
    })->UseRealTime();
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
    problem = RegisterCardCommand(powerOn);
    if (!problem.empty()) {
        std::fprintf(stderr, "card command on the virtual card: %s\n", problem.c_str());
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
