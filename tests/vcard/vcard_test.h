// Helpers of the virtual card's tests: a session on the card through the device manager, and
// commands with guard bytes behind the output block.
#ifndef OLVANTRA_TESTS_VCARD_TEST_H
#define OLVANTRA_TESTS_VCARD_TEST_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OLDeviceManager.h"
#include "OLVirtualCard.h"
#include "support/child_test.h"

namespace vctest {

using Bytes = std::vector<unsigned char>;

// The default device table's card.
inline const char* CardPath() {
    return "\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}";
}

Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

struct Answer {
    int result = -1;
    Bytes out;          // the whole output block
    uint32_t count = 0; // as the card reported it
    bool guardsIntact = true;
    Bytes Data() const {
        return Bytes(out.begin(), out.begin() + (count <= out.size() ? count : 0));
    }
    std::string Hex() const { return ToHex(Data()); }
};

// A session on the virtual card, closed with the object.
class CardSession {
  public:
    explicit CardSession(const std::string& path = CardPath());
    ~CardSession();
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    void* handle() const { return handle_; }
    // Sends code with the input bytes (hex) and an output block of outLength bytes.
    Answer Send(uint32_t code, const std::string& inHex, uint32_t outLength = 0,
                void* overlapped = nullptr) const;
    Answer Send(uint32_t code, const Bytes& in, uint32_t outLength = 0,
                void* overlapped = nullptr) const;
    // A reader message through the exchange command; the answer capacity is outLength.
    Answer Exchange(const std::string& messageHex, uint32_t capacity = 263) const;
    void Close();

  private:
    void* handle_ = nullptr;
};

// One test of this program in a process of its own (tests/support/child_test.h).
using olvchild::ChildRole;
using olvchild::RunChildTest;

// The device manager's trace, sent to a file of this program and read back for the card's
// reasons. The device manager reads OLVANTRA_TRACE at its first trace line, so a program that
// reads the trace sets it up before any test runs, at namespace scope:
//   [[maybe_unused]] const bool kTraceCaptured = CaptureTrace();
bool CaptureTrace();
// Everything traced so far.
std::string Trace();
// The card's reasons in the trace from offset from on: the text after "virtual card: " of each
// note.
std::vector<std::string> CardNotesSince(size_t from);

// Every test starts from the control interface's settings and no open card.
class VirtualCardTest : public ::testing::Test {
  protected:
    void SetUp() override { OLVC_Reset(); }
    void TearDown() override { OLVC_Reset(); }
};

} // namespace vctest

#endif
