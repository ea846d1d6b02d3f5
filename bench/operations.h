// The representative operation of each command family, for the overhead and allocation
// benchmarks: the exported call, and the same command sequence handed to
// OL_SendCommandToDevice directly with ready-made blocks (what the library passes on: the
// operation's blocks, a byte count, no asynchronous record).
#ifndef OLVANTRA_BENCH_OPERATIONS_H
#define OLVANTRA_BENCH_OPERATIONS_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "OLDeviceManager.h"
#include "OLDeviceManagerTest.h"
#include "OLVantraApi.h"
#include "device/control_codes.h"

namespace olvbench {

// A session of the device manager's null backend, which carries out every command at once.
inline void* OpenNullSession() {
    void* handle = nullptr;
    if (OL_OpenDevice("\\\\?\\root#olvnull#0000#{bench}", &handle) != 0) return nullptr;
    return handle;
}

// One command as the library hands it to the device manager.
struct ReadyCommand {
    OL_ULONG code;
    std::vector<unsigned char> in;
    unsigned char* out; // the operation's output block (owned by the Operation)
    OL_ULONG outLength;
};

inline int SendReady(void* handle, ReadyCommand& c) {
    OLDM_ULONG count = 0;
    return OL_SendCommandToDevice(handle, c.code, c.in.empty() ? nullptr : c.in.data(),
                                  static_cast<OLDM_ULONG>(c.in.size()), c.out, c.outLength, &count,
                                  nullptr);
}

struct Operation {
    std::string name;
    bool fixedSize; // every block of a fixed size: no heap block is needed
    std::function<int()> api;
    std::vector<ReadyCommand> commands; // the direct equivalent, in order
};

// A card command of reader 0 and the blocks its direct equivalent uses.
struct CardCommand {
    std::vector<unsigned char> command;
    unsigned char answer[258] = {};
    OL_ULONG answerLength = 0;
    unsigned char readerAnswer[263] = {}; // the exchange's answer buffer, cleared as sent
};

// OL_VTSendSmartCardCommand of c's command, and the access lock (reader 0, lock) and exchange
// block it sends: 0 | message length | answer capacity 263 | 30, command length (2 bytes,
// big-endian), the command.
inline Operation CardCommandOperation(const std::string& name, void* h, CardCommand& c) {
    const auto n = static_cast<unsigned char>(c.command.size());
    std::vector<unsigned char> exchange = {
        0x00, static_cast<unsigned char>(3 + n), 0, 0, 0, 0x07, 0x01, 0, 0, 0x30, 0x00, n};
    exchange.insert(exchange.end(), c.command.begin(), c.command.end());
    return {name,
            true,
            [&c, h] {
                return OL_VTSendSmartCardCommand(h, 0, c.command.data(),
                                                 static_cast<OL_ULONG>(c.command.size()), c.answer,
                                                 sizeof c.answer, &c.answerLength);
            },
            {{olv::code::kSmartCardLock, {0x00, 0x01}, nullptr, 0},
             {olv::code::kReaderExchange, exchange, c.readerAnswer, sizeof c.readerAnswer}}};
}

// The caller-side data of every operation; lives as long as the operations that use it.
struct OperationData {
    void* handle = nullptr;
    sOL_TunerStatus status{};
    sOL_TunerParam tuning{11778000, 27500, 1, 0, 3, 2, 0, 2, {0, 0}};
    unsigned char patternA[8] = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    unsigned char patternB[8] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    unsigned char profileBytes[8] = {0x47, 0x40, 0x11, 0x10, 0, 0, 0, 0};
    sOL_ProfileFilterParam profile{kProfilePattern, 8, profileBytes};
    sOL_AutoDescramblerParam autoDescrambler{1};
    OL_ULONG filterHandle = 0;
    unsigned char profileResult = 0, autoResult = 0;
    unsigned char allocAnswer[6] = {};
    unsigned char diseqcMessage[3] = {0x6B, 0x00, 0x00};
    unsigned char diseqcReply[4] = {};
    unsigned char diseqcReplyBlock[6] = {};
    sOL_DiseqcSlaveCommand slave{0, 4, diseqcReply};
    std::vector<unsigned char> stream = std::vector<unsigned char>(64 * 1024);
    OL_ULONG streamCount = 0;
    CardCommand cardCommand{{0x00, 0xA4, 0x04, 0x00, 0x00}};
    _sOL_SPL_I2CREAD_HDREQ i2cRequest{};
    _sOL_SPL_I2CREAD_HDRES i2cResponse{};
    OL_ULONG i2cBytesRead = 0;
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* writeList = nullptr;
    _sOL_SPL_FWIF_I2CREAD_HDREQ* readList = nullptr;
    std::vector<unsigned char> readListData = std::vector<unsigned char>(255 * kReadListLength);
    std::vector<unsigned char> readListResponse = // the response block, cleared as sent
        std::vector<unsigned char>(1 + 255 * kReadListLength);

    static constexpr unsigned char kProfilePattern = 1;
    static constexpr int kI2cReads = 4;
    static constexpr int kI2cReadLength = 16;
    static constexpr int kWriteListData = 8;  // data bytes of each of the 255 list entries
    static constexpr int kReadListLength = 8; // bytes read by each of the 255 list entries

    ~OperationData() {
        if (writeList != nullptr) OL_PushWriteI2cFree(&writeList);
        if (readList != nullptr) OL_PushReadI2cFree(&readList);
    }
};

// The operations over data's session; data must outlive them.
inline std::vector<Operation> RepresentativeOperations(OperationData& d) {
    using namespace olv;
    std::vector<Operation> ops;
    void* h = d.handle;

    ops.push_back({"GetTunerStatus",
                   true,
                   [&d, h] { return OL_VTGetTunerStatus(h, 0, &d.status); },
                   {{code::kGetTunerStatus,
                     {0x00},
                     reinterpret_cast<unsigned char*>(&d.status),
                     sizeof d.status}}});

    {
        std::vector<unsigned char> in(1 + sizeof d.tuning);
        std::memcpy(in.data() + 1, &d.tuning, sizeof d.tuning);
        ops.push_back({"SetTuner",
                       true,
                       [&d, h] { return OL_VTSetTuner(h, 0, d.tuning); },
                       {{code::kSetTuner, in, nullptr, 0}}});
    }

    {
        // 0 byte0 | 1 byte1 | 2-3 word (PID 0x0011) | 4 byte4 | 5 auto setting | 6 n | A | B |
        // profile (code, L, bytes) | 0
        std::vector<unsigned char> in = {0x01, 0x00, 0x11, 0x00, 0x04, 0x01, 0x08};
        in.insert(in.end(), d.patternA, d.patternA + 8);
        in.insert(in.end(), d.patternB, d.patternB + 8);
        in.push_back(d.profile.code);
        in.push_back(d.profile.length);
        in.insert(in.end(), d.profileBytes, d.profileBytes + 8);
        in.push_back(0x00);
        ops.push_back({"AllocFilter",
                       false,
                       [&d, h] {
                           return OL_VTAllocFilter(h, &d.filterHandle, 0x01, 0x00, 0x0011, 8,
                                                   d.patternA, d.patternB, nullptr, nullptr, 0, 0,
                                                   0x04, &d.profile, &d.profileResult,
                                                   &d.autoDescrambler, &d.autoResult);
                       },
                       {{code::kAllocFilter, in, d.allocAnswer, sizeof d.allocAnswer}}});
    }

    {
        // tuner | E0 10 38 | message length | message; reply block: byte, capacity preset, data
        std::vector<unsigned char> in = {0x00, 0xE0, 0x10, 0x38, 0x03, 0x6B, 0x00, 0x00};
        d.diseqcReplyBlock[1] = 4;
        ops.push_back(
            {"ExtDiseqcCommand",
             false,
             [&d, h] {
                 sOL_DiseqcMasterCommand master{{0xE0, 0x10, 0x38}, 3, d.diseqcMessage};
                 d.slave.replyLength = 4;
                 return OL_VTExtDiseqcCommand(h, 0, master, &d.slave);
             },
             {{code::kExtDiseqcCommand, in, d.diseqcReplyBlock, sizeof d.diseqcReplyBlock}}});
    }

    ops.push_back({"ReadStream",
                   true,
                   [&d, h] {
                       return OL_VTReadStream(h, 1, d.stream.data(),
                                              static_cast<OL_ULONG>(d.stream.size()),
                                              &d.streamCount, nullptr);
                   },
                   {{code::kReadStream,
                     {0x01, 0x00, 0x00, 0x00},
                     d.stream.data(),
                     static_cast<OL_ULONG>(d.stream.size())}}});

    ops.push_back(CardCommandOperation("SendSmartCardCommand", h, d.cardCommand));

    {
        d.i2cRequest.count = OperationData::kI2cReads;
        for (int i = 0; i < OperationData::kI2cReads; ++i)
            d.i2cRequest.entries[i] = {0xC0, static_cast<unsigned char>(i), 0x00,
                                       OperationData::kI2cReadLength};
        const auto* bytes = reinterpret_cast<const unsigned char*>(&d.i2cRequest);
        std::vector<unsigned char> in(bytes, bytes + 1 + 4 * OperationData::kI2cReads);
        const OL_ULONG responseLength =
            1 + OperationData::kI2cReads * OperationData::kI2cReadLength;
        ops.push_back({"FwInterface_I2C_Read",
                       true,
                       [&d, h, responseLength] {
                           return OL_FwInterface_I2C_Read(h, &d.i2cRequest, &d.i2cResponse,
                                                          responseLength, &d.i2cBytesRead);
                       },
                       {{code::kFwI2cRead, in, reinterpret_cast<unsigned char*>(&d.i2cResponse),
                         responseLength}}});
    }

    {
        // A full list: 255 entries of kWriteListData bytes each, flattened behind the count.
        d.writeList = OL_PushWriteI2cAlloc(255);
        unsigned char data[OperationData::kWriteListData] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<unsigned char> in = {255};
        for (int i = 0; i < 255; ++i) {
            OL_FWIF_I2CWRITE access{0xC0, static_cast<unsigned char>(i), 0x00,
                                    OperationData::kWriteListData, data};
            OL_PushWriteI2cAccess(d.writeList, access, 255);
            in.insert(in.end(),
                      {0xC0, static_cast<unsigned char>(i), 0x00, OperationData::kWriteListData});
            in.insert(in.end(), data, data + sizeof data);
        }
        ops.push_back({"WriteI2c_full_list",
                       false,
                       [&d, h] { return static_cast<int>(OL_WriteI2c(h, d.writeList)); },
                       {{code::kFwI2cWrite, in, nullptr, 0}}});
    }

    {
        // A full read list: 255 entries reading kReadListLength bytes each; the request is the
        // count and the entries, the response one leading byte and the bytes read.
        d.readList = OL_PushReadI2cAlloc(255);
        std::vector<unsigned char> in = {255};
        for (int i = 0; i < 255; ++i) {
            const OL_I2CREAD access{0xC0, static_cast<unsigned char>(i), 0x00,
                                    OperationData::kReadListLength};
            OL_PushReadI2cAccess(d.readList, access, 255);
            in.insert(in.end(), {access.byte0, access.byte1, access.byte2, access.readLength});
        }
        ops.push_back({"ReadI2c_full_list",
                       false,
                       [&d, h] {
                           _sOL_SPL_I2CREAD_FWIF_HDRES result{0, d.readListData.data()};
                           return static_cast<int>(OL_ReadI2c(h, d.readList, result));
                       },
                       {{code::kFwI2cRead, in, d.readListResponse.data(),
                         static_cast<OL_ULONG>(d.readListResponse.size())}}});
    }
    return ops;
}

// Runs the exported call once with the test backend recording and compares what reached the
// device manager with the ready-made commands (code, input bytes, output block as it was when
// the command arrived and its capacity, count pointer, no record); returns what differs, empty
// when they match.
inline std::string CheckReadyCommands(Operation& op) {
    OLDM_TestReset();
    op.api();
    std::string problem;
    const OLDM_ULONG recorded = OLDM_TestCommandCount();
    if (recorded != op.commands.size()) problem = "command count differs";
    for (OLDM_ULONG i = 0; problem.empty() && i < recorded; ++i) {
        const ReadyCommand& ready = op.commands[i];
        OLDM_TestCommand c{};
        OLDM_TestGetCommand(i, &c, nullptr, 0, nullptr, 0);
        // Blocks are fetched only where something was recorded: the recording of an absent
        // block is empty, and the test interface copies from it even for 0 bytes.
        const bool inRecorded = c.inNull == 0 && c.inLength != 0;
        const bool outRecorded = c.outNull == 0 && c.outLength != 0;
        std::vector<unsigned char> in(inRecorded ? c.inLength : 0),
            out(outRecorded ? c.outLength : 0);
        OLDM_TestGetCommand(i, &c, inRecorded ? in.data() : nullptr, c.inLength,
                            outRecorded ? out.data() : nullptr, c.outLength);
        if (c.controlCode != ready.code)
            problem = "control code differs";
        else if (in != ready.in)
            problem = "input block differs";
        else if ((c.outNull != 0) != (ready.out == nullptr) || c.outLength != ready.outLength)
            problem = "output block or capacity differs";
        else if (outRecorded && std::memcmp(out.data(), ready.out, ready.outLength) != 0)
            problem = "output block's content as sent differs";
        else if (c.hasCount == 0 || c.overlapped != nullptr)
            problem = "count or record differs";
        if (!problem.empty()) problem = op.name + ", command " + std::to_string(i) + ": " + problem;
    }
    if (recorded != op.commands.size()) problem = op.name + ": " + problem;
    OLDM_TestDisarm();
    return problem;
}

} // namespace olvbench

#endif
