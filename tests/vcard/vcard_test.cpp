#include "vcard/vcard_test.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vctest {

Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const Bytes& bytes) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += part;
    }
    return text;
}

CardSession::CardSession(const std::string& path) {
    void* handle = reinterpret_cast<void*>(~static_cast<uintptr_t>(0));
    EXPECT_EQ(OL_OpenDevice(path.c_str(), &handle), 0) << path;
    handle_ = handle;
}

CardSession::~CardSession() {
    Close();
}

void CardSession::Close() {
    if (handle_ == nullptr) return;
    EXPECT_EQ(OL_CloseDevice(handle_), 0);
    handle_ = nullptr;
}

Answer CardSession::Send(uint32_t code, const std::string& inHex, uint32_t outLength,
                         void* overlapped) const {
    return Send(code, vctest::Hex(inHex), outLength, overlapped);
}

Answer CardSession::Send(uint32_t code, const Bytes& in, uint32_t outLength,
                         void* overlapped) const {
    constexpr size_t kGuard = 16;
    constexpr unsigned char kGuardByte = 0xA5;
    Bytes input(in);
    Bytes block(outLength + kGuard, kGuardByte);
    OLDM_ULONG count = 0xDEAD;
    Answer answer;
    answer.result = OL_SendCommandToDevice(handle_, code, input.empty() ? nullptr : input.data(),
                                           static_cast<OLDM_ULONG>(input.size()),
                                           outLength == 0 ? nullptr : block.data(), outLength,
                                           &count, overlapped);
    answer.count = count;
    for (size_t i = outLength; i < block.size(); ++i)
        if (block[i] != kGuardByte) answer.guardsIntact = false;
    answer.out.assign(block.begin(), block.begin() + outLength);
    return answer;
}

Answer CardSession::Exchange(const std::string& messageHex, uint32_t capacity) const {
    Bytes message = vctest::Hex(messageHex);
    Bytes block(9);
    uint32_t length = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) {
        block[1 + i] = static_cast<unsigned char>(length >> (8 * i));
        block[5 + i] = static_cast<unsigned char>(capacity >> (8 * i));
    }
    block.insert(block.end(), message.begin(), message.end());
    return Send(0x222338, block, capacity);
}

namespace {
// Kept to the end of the program (never destroyed), so that the file is removed at its exit.
const std::string& TracePath() {
    static const std::string* path = [] {
        auto* file = new std::string(::testing::TempDir() + "vcard_trace_" +
                                     std::to_string(::getpid()) + ".txt");
        ::setenv("OLVANTRA_TRACE", file->c_str(), 1);
        std::atexit([] { std::remove(TracePath().c_str()); });
        return file;
    }();
    return *path;
}
} // namespace

bool CaptureTrace() {
    return !TracePath().empty();
}

std::string Trace() {
    std::ifstream file(TracePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> CardNotesSince(size_t from) {
    const std::string marker = "note: virtual card: ";
    std::string trace = Trace();
    std::vector<std::string> notes;
    std::istringstream lines(from < trace.size() ? trace.substr(from) : std::string());
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(marker);
        if (at != std::string::npos) notes.push_back(line.substr(at + marker.size()));
    }
    return notes;
}

} // namespace vctest
