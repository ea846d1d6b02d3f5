// The device manager's command trace, switched on by OLVANTRA_TRACE before the first command:
// commands decoded by name, blocks in hex, descrambler keywords never shown.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "OLDeviceManager.h"
#include "OLDeviceManagerTest.h"
#include <gtest/gtest.h>

namespace {

TEST(Trace, DecodesCommandsAndRedactsKeywords) {
    std::string path = ::testing::TempDir() + "olv_trace_test.log";
    std::remove(path.c_str());
    ASSERT_EQ(setenv("OLVANTRA_TRACE", path.c_str(), 1), 0);

    OLDM_TestReset();
    void* session = reinterpret_cast<void*>(0x5E55100);
    // Keyword command: descrambler 3, length 8, keyword 11..88, selector 1.
    unsigned char keyword[11] = {0x03, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01};
    OLDM_ULONG count = 0;
    EXPECT_EQ(OL_SendCommandToDevice(session, 0x2222D0, keyword, 11, nullptr, 0, &count, nullptr),
              0);
    unsigned char tuner = 1;
    EXPECT_EQ(OL_SendCommandToDevice(session, 0x222240, &tuner, 1, nullptr, 0, &count, nullptr), 0);
    EXPECT_EQ(OL_SendCommandToDevice(session, 0x123456, nullptr, 0, nullptr, 0, &count, nullptr),
              0);
    OLDM_TestDisarm();

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string log = text.str();
    EXPECT_NE(log.find("OL_VTSetDescramblerKeyword 0x2222D0"), std::string::npos) << log;
    EXPECT_NE(log.find("in[11] 03 08 ** ** ** ** ** ** ** ** 01"), std::string::npos) << log;
    for (const char* secret : {"11 22", "33 44", "55 66", "77 88"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked: " << log;
    EXPECT_NE(log.find("OL_VTTunerInit 0x222240"), std::string::npos) << log;
    EXPECT_NE(log.find("in[1] 01"), std::string::npos) << log;
    EXPECT_NE(log.find("unknown command 0x123456"), std::string::npos) << log;
    std::remove(path.c_str());
}

} // namespace
