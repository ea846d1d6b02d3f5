// One APDU through pcscd, as a PC/SC application sends it (SCardTransmit), to two readers of the
// same pcscd (run beside one by pcsc/with-pcscd.sh with the benchmark's reader.conf):
//
//   pcsc/SELECT <card>/driver   the OLVantra driver on the virtual card: SELECT of the card's
//                               application without FCI (00 A4 04 0C 08 ...), answer 90 00
//   pcsc/SELECT <card>/memory   a driver that answers 90 00 from memory
//
// <card> says where pcscd's virtual card is: "(card in pcscd)" with OLVANTRA_VCARD_SERVICE=off,
// else "(card service)" (the setting is pcscd's and, through with-pcscd.sh, this program's).
// bench/report.py divides the driver's time by the memory driver's.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <winscard.h>
#include <benchmark/benchmark.h>

namespace {

const BYTE kSelect[] = {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xF0, 0x4F,
                        0x4C, 0x56, 0x43, 0x41, 0x52, 0x44};

struct Reader {
    SCARDHANDLE card = 0;
    std::string error;
};

// The reader whose name begins with prefix, connected with T=0.
Reader Connect(SCARDCONTEXT context, const std::string& prefix) {
    Reader reader;
    DWORD length = 0;
    if (SCardListReaders(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS) {
        reader.error = "no readers";
        return reader;
    }
    std::vector<char> names(length);
    SCardListReaders(context, nullptr, names.data(), &length);
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        if (std::string(name).rfind(prefix, 0) != 0) continue;
        DWORD protocol = 0;
        LONG rc = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0,
                               &reader.card, &protocol);
        if (rc != SCARD_S_SUCCESS) reader.error = prefix + ": " + pcsc_stringify_error(rc);
        return reader;
    }
    reader.error = "no reader " + prefix;
    return reader;
}

void Transmit(benchmark::State& state, const Reader& reader) {
    if (!reader.error.empty()) {
        state.SkipWithError(reader.error.c_str());
        return;
    }
    for (auto _ : state) {
        BYTE answer[16];
        DWORD length = sizeof answer;
        LONG rc = SCardTransmit(reader.card, SCARD_PCI_T0, kSelect, sizeof kSelect, nullptr,
                                answer, &length);
        if (rc != SCARD_S_SUCCESS || length != 2 || answer[0] != 0x90 || answer[1] != 0x00) {
            state.SkipWithError("the card's answer is not 90 00");
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 1;
    Reader driver = Connect(context, "OLVantra card reader");
    Reader memory = Connect(context, "Memory answer reader");
    const char* service = std::getenv("OLVANTRA_VCARD_SERVICE");
    std::string name = service != nullptr && std::strcmp(service, "off") == 0
                           ? "pcsc/SELECT (card in pcscd)"
                           : "pcsc/SELECT (card service)";
    benchmark::RegisterBenchmark((name + "/driver").c_str(),
                                 [&](benchmark::State& state) { Transmit(state, driver); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/memory").c_str(),
                                 [&](benchmark::State& state) { Transmit(state, memory); })
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Reader* r : {&driver, &memory})
        if (r->card != 0) SCardDisconnect(r->card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}
