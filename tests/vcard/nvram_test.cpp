// The virtual card's NVRAM through the device manager: addressing by the two location bytes, the
// end of the memory, and the file that keeps it across card openings and processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    if (fs::is_fifo(status)) return "FIFO";
    if (fs::is_character_file(status)) return "character device";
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

TEST_F(VcardNvramTest, AnEmptyFileIsAnEmptyMemory) {
    std::ofstream(file_, std::ios::binary).close();
    UseFile();
    CardSession card;
    EXPECT_EQ(card.Send(kNvram, ReadBlock("00 00", 2), 2).Hex(), "00 00");
    ASSERT_EQ(card.Send(kNvram, "01 00 01 01 00 DD").result, 0);
    EXPECT_EQ(card.Send(kNvram, ReadBlock("00 00", 3), 3).Hex(), "00 DD 00");
    EXPECT_EQ(std::filesystem::file_size(file_), 65536u);
}

// What is at the NVRAM path but is not an NVRAM file is refused, for reads and writes, with the
// reason in the trace, and left exactly as it is. A write would otherwise replace it (a FIFO or
// a device by a regular file, a link by a file of its own, a larger file cut to 64 KiB, a smaller
// one padded) and a read of a FIFO would wait for a writer; a file that is there but cannot be
// read must not be taken for an empty memory and overwritten with zeros.
TEST_F(VcardNvramTest, WhatIsNotAnNvramFileIsRefusedAndLeftAsItIs) {
    namespace fs = std::filesystem;
    enum Who { kAnyone, kRootOnly, kUserOnly };
    struct Case {
        const char* what;
        Who who;
        const char* note; // after "NVRAM: "; FILE stands for the file's name
        void (*make)(const fs::path& file);
    } cases[] = {
        {"a folder", kAnyone, "cannot use FILE: a folder, not a regular file",
         [](const fs::path& file) {
             fs::create_directory(file);
             std::ofstream(file / "kept") << "x";
         }},
        {"a link to itself", kAnyone, "cannot use FILE: Too many levels of symbolic links",
         [](const fs::path& file) { fs::create_symlink(file.filename(), file); }},
        {"a link to nothing", kAnyone, "cannot use FILE: a symbolic link to nothing",
         [](const fs::path& file) { fs::create_symlink("gone.bin", file); }},
        {"a FIFO", kAnyone, "cannot use FILE: a FIFO, not a regular file",
         [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a character device", kRootOnly, "cannot use FILE: a character device, not a regular file",
         [](const fs::path& file) {
             ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); // as /dev/null
         }},
        {"a file of 1 MiB", kAnyone, "cannot use FILE: 1048576 bytes, not 65536",
         [](const fs::path& file) {
             std::ofstream(file, std::ios::binary) << std::string(1 << 20, '\x5A');
         }},
        {"a file of 3 bytes", kAnyone, "cannot use FILE: 3 bytes, not 65536",
         [](const fs::path& file) { std::ofstream(file, std::ios::binary) << "\xAA\xBB\xCC"; }},
        {"a file without read permission", kUserOnly, "cannot read FILE: Permission denied",
         [](const fs::path& file) {
             std::ofstream(file, std::ios::binary) << std::string(65536, '\x5A');
             fs::permissions(file, fs::perms::owner_write);
         }},
    };
    UseFile();
    bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        if ((c.who == kRootOnly && !root) || (c.who == kUserOnly && root)) continue;
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        c.make(file_);
        std::string before = Shape(file_);
        CardSession card;
        size_t mark = Trace().size();
        Answer read = card.Send(kNvram, ReadBlock("00 00", 2), 2);
        EXPECT_NE(read.result, 0);
        EXPECT_EQ(read.count, 0u);
        EXPECT_EQ(read.out, Bytes(2, 0xA5)) << "output untouched";
        EXPECT_NE(card.Send(kNvram, "01 00 00 02 00 11 22").result, 0);
        std::string note = c.note;
        note = "NVRAM: " + note.replace(note.find("FILE"), 4, file_);
        std::vector<std::string> notes = CardNotesSince(mark);
        EXPECT_EQ(notes.size(), 2u);
        for (const std::string& n : notes)
            EXPECT_EQ(n.rfind(note, 0), 0u) << n;
        card.Close();
        EXPECT_EQ(Shape(file_), before);
        EXPECT_FALSE(fs::exists(file_ + ".lock") && !fs::is_directory(file_))
            << "no lock made beside what is not an NVRAM file";
    }
}

struct Status {
    unsigned mode = 0; // permission and set-id bits
    uid_t owner = 0;
    gid_t group = 0;
};
Status StatusOf(const std::string& path) {
    struct stat s;
    EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
    return {static_cast<unsigned>(s.st_mode & 07777), s.st_uid, s.st_gid};
}

// A write replaces the file with one that has its permission bits and nothing more: no
// set-user-ID, set-group-ID or sticky bit carried onto a file that now belongs to the writer.
// Where the writer may (root), the owner and group stay; the lock file it makes beside the file
// follows the file's owner, group and read and write bits.
TEST_F(VcardNvramTest, AReplacedFileKeepsItsPermissionBitsOnlyAndItsOwner) {
    struct Case {
        unsigned before;
        unsigned after;
        unsigned lock;
    } cases[] = {{04755, 0755, 0644}, {02775, 0775, 0664}, {01777, 0777, 0666}, {0640, 0640, 0640}};
    bool root = ::geteuid() == 0;
    // As root the file belongs to another user, as a user's file that root writes does.
    uid_t owner = root ? olvchild::kNobody : ::geteuid();
    gid_t group = root ? olvchild::kNoGroup : ::getegid();
    UseFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::ofstream(file_, std::ios::binary) << std::string(65536, '\0');
        ASSERT_EQ(::chown(file_.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(file_.c_str(), c.before), 0);
        CardSession card;
        ASSERT_EQ(card.Send(kNvram, "01 00 00 01 00 7E").result, 0);
        Status file = StatusOf(file_);
        EXPECT_EQ(file.mode, c.after);
        EXPECT_EQ(file.owner, owner);
        EXPECT_EQ(file.group, group);
        Status lock = StatusOf(file_ + ".lock");
        EXPECT_EQ(lock.mode, c.lock);
        EXPECT_EQ(lock.owner, owner);
        EXPECT_EQ(lock.group, group);
        EXPECT_EQ(card.Send(kNvram, ReadBlock("00 00", 1), 1).Hex(), "7E");
    }
}

// A file the card makes (and its lock) gets the writer's umask.
TEST_F(VcardNvramTest, ANewFileFollowsTheUmask) {
    UseFile();
    for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        mode_t saved = ::umask(mask);
        CardSession card;
        int result = card.Send(kNvram, "01 00 00 01 00 01").result;
        ::umask(saved);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(StatusOf(file_).mode, 0666u & ~mask);
        EXPECT_EQ(StatusOf(file_ + ".lock").mode, 0666u & ~mask);
    }
}

// A lock file that is a link (planted to make the writer create a file where it points), a
// folder or a FIFO is refused: nothing is made through it and the file is left as it was.
TEST_F(VcardNvramTest, ALockThatIsNotARegularFileIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* reason;
        void (*make)(const std::string& lock, const fs::path& folder);
    } cases[] = {
        {"a link", "a symbolic link, which is not followed",
         [](const std::string& lock, const fs::path& folder) {
             fs::create_directory(folder / "private");
             fs::permissions(folder / "private", fs::perms::owner_all);
             fs::create_symlink(folder / "private" / "made", lock);
         }},
        {"a folder", "Is a directory",
         [](const std::string& lock, const fs::path&) { fs::create_directory(lock); }},
        {"a FIFO", "a FIFO, not a regular file",
         [](const std::string& lock, const fs::path&) {
             ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         }},
    };
    UseFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::ofstream(file_, std::ios::binary) << std::string(65536, '\x11');
        c.make(file_ + ".lock", folder_);
        std::string before = Shape(file_);
        CardSession card;
        size_t mark = Trace().size();
        EXPECT_NE(card.Send(kNvram, "01 00 00 01 00 22").result, 0);
        std::vector<std::string> notes = CardNotesSince(mark);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "NVRAM: cannot lock " + file_ + ".lock: " + c.reason);
        EXPECT_EQ(Shape(file_), before);
        EXPECT_FALSE(fs::exists(folder_ / "private" / "made"));
    }
}

// A link to the NVRAM file is resolved once: the lock is taken beside the target and the target
// replaced, so two processes writing their own ranges, one through the link and one through the
// target, lose nothing, and the link stays a link.
TEST_F(VcardNvramTest, ALinkedFileIsLockedAndReplacedAtItsTarget) {
    namespace fs = std::filesystem;
    fs::create_directory(folder_ / "real");
    std::string target = (folder_ / "real" / "nvram.bin").string();
    std::ofstream(target, std::ios::binary).close(); // empty: an empty memory
    fs::create_symlink(target, file_);
    pid_t children[2];
    const std::string paths[2] = {file_, target};
    for (int i = 0; i < 2; ++i)
        children[i] = olvchild::StartChildTest("VcardNvramRangesChild.Acts", i == 0 ? "0" : "1",
                                               {{"OLVANTRA_VCARD_NVRAM", paths[i]}});
    for (pid_t child : children) {
        ASSERT_GT(child, 0);
        EXPECT_EQ(olvchild::WaitBounded(child, 60), 0);
    }
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(Entries(folder_), "nvram.bin real");
    EXPECT_EQ(Entries(folder_ / "real"), "nvram.bin nvram.bin.lock");
    UseFile();
    CardSession card;
    for (int writer = 0; writer < 2; ++writer)
        for (int range = 0; range < 40; ++range) {
            char location[8];
            std::snprintf(location, sizeof location, "%02X %02X", writer * 0x40 + range, 0x10);
            char expected[16];
            std::snprintf(expected, sizeof expected, "%02X %02X", writer + 1, range);
            EXPECT_EQ(card.Send(kNvram, ReadBlock(location, 2), 2).Hex(), expected);
        }
}

// One writer of the test above: 40 ranges of its own, writer then range number at
// (writer * 0x40 + range) << 8 | 0x10.
TEST(VcardNvramRangesChild, Acts) {
    const char* role = ChildRole();
    if (role == nullptr) GTEST_SKIP() << "started by ALinkedFileIsLockedAndReplacedAtItsTarget";
    int writer = role[0] - '0';
    CardSession card;
    for (int range = 0; range < 40; ++range) {
        char block[32];
        std::snprintf(block, sizeof block, "01 %02X 10 02 00 %02X %02X", writer * 0x40 + range,
                      writer + 1, range);
        ASSERT_EQ(card.Send(kNvram, block).result, 0) << range;
    }
}

// A user's file in the user's folder, written by root, stays the user's: the user can still take
// its lock and write it. And a user whose folder holds a file of root's that the user may not
// write cannot replace it through the folder. Run as root; each user side in a child dropped to
// another user.
TEST_F(VcardNvramTest, TheOwnerCanStillWriteWhatRootWroteAndNoOneElseReplacesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write as root and as another user";
    ASSERT_EQ(::chown(folder_.c_str(), olvchild::kNobody, olvchild::kNoGroup), 0);
    std::ofstream(file_, std::ios::binary) << std::string(65536, '\0');
    ASSERT_EQ(::chown(file_.c_str(), olvchild::kNobody, olvchild::kNoGroup), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    UseFile();
    {
        CardSession card;
        ASSERT_EQ(card.Send(kNvram, "01 00 20 01 00 A1").result, 0);
    }
    EXPECT_EQ(RunChildTest("VcardNvramUserChild.Acts", "owner"), 0);
    {
        CardSession card;
        EXPECT_EQ(card.Send(kNvram, ReadBlock("00 20", 2), 2).Hex(), "A1 B2");
    }

    std::string other = (folder_ / "root.bin").string();
    std::ofstream(other, std::ios::binary) << std::string(65536, '\x33');
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    std::string before = Shape(other);
    EXPECT_EQ(RunChildTest("VcardNvramUserChild.Acts", "other", {{"OLVANTRA_VCARD_NVRAM", other}}),
              0);
    EXPECT_EQ(Shape(other), before);
    EXPECT_EQ(StatusOf(other).owner, 0u);
}

// The user side of the test above, as nobody.
TEST(VcardNvramUserChild, Acts) {
    const char* role = ChildRole();
    if (role == nullptr) GTEST_SKIP() << "started by TheOwnerCanStillWrite...";
    ASSERT_TRUE(olvchild::DropTo(olvchild::kNobody, olvchild::kNoGroup));
    CardSession card;
    if (std::string(role) == "owner") {
        ASSERT_EQ(card.Send(kNvram, ReadBlock("00 20", 1), 1).Hex(), "A1");
        ASSERT_EQ(card.Send(kNvram, "01 00 21 01 00 B2").result, 0);
    } else {
        ASSERT_EQ(card.Send(kNvram, ReadBlock("00 00", 1), 1).Hex(), "33") << "it may read it";
        ASSERT_NE(card.Send(kNvram, "01 00 00 01 00 44").result, 0);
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
