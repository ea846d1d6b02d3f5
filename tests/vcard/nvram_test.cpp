// The virtual card's NVRAM through the device manager: addressing by the two location bytes, the
// end of the memory, and the file that keeps it across card openings and processes.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/replace_crash.h"
#include "vcard/vcard_test.h"

namespace vctest {
namespace {

constexpr uint32_t kNvram = 0x222218;

// Input block: operation (0 read, 1 write), location1, location2, write length, read length,
// the bytes to write.
std::string ReadBlock(const char* location, int length) {
    char text[32];
    std::snprintf(text, sizeof text, "00 %s 00 %02X", location, length);
    return text;
}

[[maybe_unused]] const bool kTraceCaptured = CaptureTrace();

// The names in a folder, sorted, separated by spaces.
std::string Entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

// What is at path, to see that a refused write left it alone: a link and its target, a folder
// and its entries, or a file's permissions, size and contents.
std::string Shape(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_directory(status)) return "folder of " + Entries(path);
    fs::permissions(path, status.permissions() | fs::perms::owner_read); // to read it
    std::ifstream in(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::permissions(path, status.permissions());
    return "file " + std::to_string(static_cast<unsigned>(status.permissions())) + ", " +
           std::to_string(contents.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(contents));
}

class VcardNvramTest : public VirtualCardTest {
  protected:
    void SetUp() override {
        VirtualCardTest::SetUp();
        folder_ = std::filesystem::temp_directory_path() /
                  ("olvc-nvram-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        file_ = (folder_ / "nvram.bin").string();
    }
    void TearDown() override {
        ::unsetenv("OLVANTRA_VCARD_NVRAM");
        std::filesystem::remove_all(folder_);
        VirtualCardTest::TearDown();
    }
    void UseFile() { ::setenv("OLVANTRA_VCARD_NVRAM", file_.c_str(), 1); }

    std::filesystem::path folder_;
    std::string file_;
};

TEST_F(VcardNvramTest, TheTwoLocationBytesAreTheHighAndLowByteOfTheAddress) {
    CardSession card;
    ASSERT_EQ(card.Send(kNvram, "01 01 02 02 00 AA BB").result, 0);
    Answer answer = card.Send(kNvram, ReadBlock("01 00", 4), 4);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.Hex(), "00 00 AA BB");
    EXPECT_EQ(answer.count, 4u);
    EXPECT_EQ(card.Send(kNvram, ReadBlock("00 01", 4), 4).Hex(), "00 00 00 00");
    EXPECT_EQ(card.Send(kNvram, "00 00 00 00 00").result, 0) << "a read of nothing";
}

TEST_F(VcardNvramTest, TransfersEndAtTheLastByte) {
    CardSession card;
    EXPECT_EQ(card.Send(kNvram, "01 FF FE 02 00 11 22").result, 0);
    EXPECT_EQ(card.Send(kNvram, ReadBlock("FF F0", 16), 16).result, 0);
    EXPECT_EQ(card.Send(kNvram, ReadBlock("FF FE", 2), 2).Hex(), "11 22");
    EXPECT_NE(card.Send(kNvram, ReadBlock("FF F1", 16), 16).result, 0);
    EXPECT_NE(card.Send(kNvram, "01 FF FF 02 00 11 22").result, 0);
}

TEST_F(VcardNvramTest, WithoutAFileTheMemoryLastsAsLongAsTheCardIsOpen) {
    {
        CardSession first;
        ASSERT_EQ(first.Send(kNvram, "01 00 10 01 00 5A").result, 0);
        CardSession second;
        EXPECT_EQ(second.Send(kNvram, ReadBlock("00 10", 1), 1).Hex(), "5A");
    }
    CardSession again;
    EXPECT_EQ(again.Send(kNvram, ReadBlock("00 10", 1), 1).Hex(), "00");
}

TEST_F(VcardNvramTest, AFileKeepsTheMemoryAcrossCardOpeningsAndIsReplacedWhole) {
    UseFile();
    {
        CardSession card;
        EXPECT_EQ(card.Send(kNvram, ReadBlock("12 34", 2), 2).Hex(), "00 00") << "no file yet";
        ASSERT_EQ(card.Send(kNvram, "01 12 34 02 00 C0 DE").result, 0);
    }
    ASSERT_EQ(std::filesystem::file_size(file_), 65536u);
    std::ifstream in(file_, std::ios::binary);
    in.seekg(0x1234);
    EXPECT_EQ(in.get(), 0xC0);
    EXPECT_EQ(in.get(), 0xDE);
    EXPECT_EQ(Entries(folder_), "nvram.bin nvram.bin.lock") << "no temporary file left behind";
    CardSession card;
    EXPECT_EQ(card.Send(kNvram, ReadBlock("12 34", 2), 2).Hex(), "C0 DE");
}

TEST_F(VcardNvramTest, AFileThatCannotBeUsedFailsTheTransfers) {
    file_ = (folder_ / "missing" / "nvram.bin").string();
    UseFile();
    CardSession card;
    EXPECT_NE(card.Send(kNvram, "01 00 00 01 00 01").result, 0);
    Answer read = card.Send(kNvram, ReadBlock("00 00", 1), 1);
    EXPECT_NE(read.result, 0);
    EXPECT_EQ(read.count, 0u);
}

TEST_F(VcardNvramTest, AShorterFileIsReadAsFarAsItGoesAndTheRestIsZero) {
    std::ofstream(file_, std::ios::binary) << "\xAA\xBB\xCC";
    UseFile();
    CardSession card;
    EXPECT_EQ(card.Send(kNvram, ReadBlock("00 00", 4), 4).Hex(), "AA BB CC 00");
    ASSERT_EQ(card.Send(kNvram, "01 00 04 01 00 DD").result, 0);
    EXPECT_EQ(card.Send(kNvram, ReadBlock("00 00", 6), 6).Hex(), "AA BB CC 00 DD 00");
    EXPECT_EQ(std::filesystem::file_size(file_), 65536u) << "a write makes it whole";
}

// A file that is there but cannot be opened or read is not an empty memory: a write must not
// replace it with zeros and the write's bytes, and a read must not answer zeros.
TEST_F(VcardNvramTest, AFileThatCannotBeReadIsRefusedAndLeftAsItIs) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        bool failsForRoot; // root opens a file whatever its permissions
        void (*make)(const fs::path& file);
    } cases[] = {
        // fopen succeeds on Linux, fread fails with EISDIR.
        {"a folder", true,
         [](const fs::path& file) {
             fs::create_directory(file);
             std::ofstream(file / "kept") << "x";
         }},
        // fopen fails with ELOOP; rename would replace the link itself.
        {"a link to itself", true,
         [](const fs::path& file) { fs::create_symlink(file.filename(), file); }},
        // fopen fails with EACCES, except for root.
        {"a file without read permission", false,
         [](const fs::path& file) {
             std::ofstream(file, std::ios::binary) << std::string(65536, '\x5A');
             fs::permissions(file, fs::perms::owner_write);
         }},
    };
    UseFile();
    for (const Case& c : cases) {
        if (!c.failsForRoot && ::geteuid() == 0) continue;
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        c.make(file_);
        std::string before = Shape(file_);
        CardSession card;
        size_t mark = Trace().size();
        Answer read = card.Send(kNvram, ReadBlock("00 00", 2), 2);
        EXPECT_NE(read.result, 0) << c.what;
        EXPECT_EQ(read.count, 0u) << c.what;
        EXPECT_EQ(read.out, Bytes(2, 0xA5)) << c.what << ": output untouched";
        EXPECT_NE(card.Send(kNvram, "01 00 00 02 00 11 22").result, 0) << c.what;
        std::vector<std::string> notes = CardNotesSince(mark);
        EXPECT_EQ(notes.size(), 2u) << c.what;
        for (const std::string& note : notes)
            EXPECT_NE(note.find("NVRAM: cannot read " + file_ + ": "), std::string::npos) << note;
        card.Close();
        EXPECT_EQ(Shape(file_), before) << c.what;
    }
}

TEST_F(VcardNvramTest, AValueWrittenByOneProcessIsReadByTheNext) {
    UseFile();
    ASSERT_EQ(RunChildTest("VcardNvramChild.Acts", "write"), 0);
    {
        CardSession card;
        EXPECT_EQ(card.Send(kNvram, ReadBlock("AB 00", 3), 3).Hex(), "0A 0B 0C");
        ASSERT_EQ(card.Send(kNvram, "01 AB 01 01 00 77").result, 0);
        // The child sees the write while this session is still open, and answers with 99.
        EXPECT_EQ(RunChildTest("VcardNvramChild.Acts", "check"), 0);
        EXPECT_EQ(card.Send(kNvram, ReadBlock("AB 00", 4), 4).Hex(), "0A 77 0C 99");
    }
}

// The other process of the test above; skipped unless started by it.
TEST(VcardNvramChild, Acts) {
    const char* role = ChildRole();
    if (role == nullptr) GTEST_SKIP() << "started by AValueWrittenByOneProcessIsReadByTheNext";
    CardSession card;
    if (std::string(role) == "write") {
        ASSERT_EQ(card.Send(kNvram, "01 AB 00 03 00 0A 0B 0C").result, 0);
    } else {
        ASSERT_EQ(card.Send(kNvram, ReadBlock("AB 00", 3), 3).Hex(), "0A 77 0C");
        ASSERT_EQ(card.Send(kNvram, "01 AB 03 01 00 99").result, 0);
    }
}

// The whole file as bytes.
std::string Contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The hidden temporary files of replacements in folder (".nvram.bin.XXXXXX").
std::vector<std::string> Temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".nvram.bin.", 0) == 0)
            names.push_back(entry.path().string());
    return names;
}

// A process killed (SIGKILL) part way through a write, at each step of the file's replacement:
// the file still holds the old memory, the lock went with the process, and the dead process's
// temporary file stays behind under its hidden name, read by nobody; the next write makes a
// temporary file of its own and leaves it there.
TEST_F(VcardNvramTest, AProcessKilledWhileWritingLeavesTheOldMemory) {
    UseFile();
    for (const char* step : {"mid-write", "written", "before-rename"}) {
        SCOPED_TRACE(step);
        for (const std::string& name : Temporaries(folder_))
            std::filesystem::remove(name);
        CardSession card;
        ASSERT_EQ(card.Send(kNvram, "01 AB 00 03 00 0A 0B 0C").result, 0);
        const std::string before = Contents(file_);
        ASSERT_EQ(RunChildTest("VcardNvramCrashChild.Acts", step), 128 + SIGKILL);

        EXPECT_TRUE(Contents(file_) == before) << "the file changed";
        EXPECT_EQ(card.Send(kNvram, ReadBlock("AB 00", 3), 3).Hex(), "0A 0B 0C");
        std::vector<std::string> left = Temporaries(folder_);
        ASSERT_EQ(left.size(), 1u);
        std::string torn = Contents(left[0]);
        if (std::string(step) == "mid-write") {
            EXPECT_TRUE(torn == before.substr(0, before.size() / 2)) << torn.size() << " bytes";
        } else {
            ASSERT_EQ(torn.size(), 65536u);
            EXPECT_EQ(torn.substr(0xAB00, 3), "\x1A\x1B\x1C");
        }

        ASSERT_EQ(card.Send(kNvram, "01 AB 00 03 00 2A 2B 2C").result, 0) << "the lock is free";
        EXPECT_EQ(card.Send(kNvram, ReadBlock("AB 00", 3), 3).Hex(), "2A 2B 2C");
        EXPECT_EQ(Temporaries(folder_), left);
    }
}

// The other process of the test above, killed in its write; skipped unless started by it.
TEST(VcardNvramCrashChild, Acts) {
    const char* role = ChildRole();
    if (role == nullptr) GTEST_SKIP() << "started by AProcessKilledWhileWritingLeavesTheOldMemory";
    const char* file = std::getenv("OLVANTRA_VCARD_NVRAM");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(olvcrash::KillAtReplaceStep(role, file));
    CardSession card;
    card.Send(kNvram, "01 AB 00 03 00 1A 1B 1C");
    ADD_FAILURE() << "the write ran to its end";
}

} // namespace
} // namespace vctest
