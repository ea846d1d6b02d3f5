// The device-table file named by OLVANTRA_DEVICES: parsing, the message for a malformed file,
// and hardware-key values that persist in it across processes.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "device/device.h"
#include "device/device_fixture.h"

// Drives the library against a real device-table file in a temporary directory of its own for each
// test. A test puts text at the path that OLVANTRA_DEVICES names, calls the API, and then judges
// the returned count, the path opened, what was printed on stderr, or the bytes now in the file.
// The persistence tests also run the ndis_child program, which inherits the variable and so works
// on the same file from another process. The last tests overlap or kill such processes to check
// the locking and the replacement by rename.
extern char** environ;

namespace olvtest {
namespace {

namespace fs = std::filesystem;

// The fixture sets up the directory and the variable but does not create the file, so a test that
// writes nothing runs against a missing table.
class DeviceTableTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/olv-devices-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/devices.txt";
        // Set in the process environment, not passed as an argument, because popen and posix_spawn
        // hand it on to the children.
        setenv("OLVANTRA_DEVICES", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("OLVANTRA_DEVICES");
        fs::remove_all(dir_);
        DeviceTest::TearDown();
    }
    // Truncates any earlier text. The temporary stream is destroyed at the end of the statement,
    // so the bytes are flushed and the file closed before the next library call. Binary mode and
    // std::string keep CR and NUL bytes as given.
    void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string LastOpenPath() {
        // Larger than the 300-character test path, so a path that comes back cut to 255 characters
        // was not cut by this buffer.
        char path[1024] = {};
        OLDM_TestLastOpenPath(path, sizeof path);
        return path;
    }
    // Runs ndis_child with args; returns its exit status and, for "get", what it printed.
    int Child(const std::string& args, std::string* output = nullptr) {
        // popen runs the command through the shell, so a caller that passes a device path puts it
        // in single quotes.
        std::string command = std::string(OLV_NDIS_CHILD) + " " + args;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char line[256];
        std::string text;
        // Reads to end of file before pclose, so the child can't block on a full pipe or die of a
        // closed one. A longer line arrives in pieces of 255 characters and is joined again.
        while (std::fgets(line, sizeof line, pipe) != nullptr)
            text += line;
        int status = pclose(pipe);
        if (output != nullptr) *output = text;
        // Death by a signal gives -1, the same as a failed popen, so neither can pass for an exit
        // status of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir_;
    std::string file_;
};

// Four sections that between them use the tolerated variations: both comment signs, a CRLF line, a
// capital in the section name, and commas or spaces between hex bytes. In file order they are a
// normal card with LoadNdis 1, an absent card, a read-only card with no friendly name, and a card
// with a 300-character path. Tests match exact pieces of this text, so a change here must be
// carried into them.
std::string GoodTable() {
    return "# Test cards\n"
           "[interface]\n"
           "path = " +
           TestPath(0) +
           "\n"
           "friendly-name = First card\r\n"
           "description = OLVantra DVB-S2 receiver\n"
           "value LoadNdis = dword:1\n"
           "\n"
           "[Interface]\n"
           "path = " +
           TestPath(1) +
           "\n"
           "present = no\n"
           "friendly-name = Absent card\n"
           "description = Absent\n"
           "\n"
           "[interface]\n"
           "; no friendly name\n"
           "path = " +
           TestPath(2) +
           "\n"
           "description = Nameless\n"
           "hardware-key = read-only\n"
           "\n"
           "[interface]\n"
           "path = " +
           TestPathOfLength(300) +
           "\n"
           "friendly-name = Long\n"
           "description = Long path\n"
           "class = {51275229-0ed0-41f8-9B56-0D9395788723}\n"
           "value Other = hex(3):01,02 03\n";
}

// Two numberings are at work. The interface count and the sessions skip the absent card: 0 is the
// first card, 1 the nameless one, 2 the long path, which makes 3. OL_VTActivateNdisDriver counts
// the absent card too, so there 1 is the absent card and 2 the read-only one.
TEST_F(DeviceTableTest, AGoodFileDescribesSeveralCards) {
    Write(GoodTable());
    unsigned char count = 0;
    ASSERT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    EXPECT_EQ(count, 3);

    void* session = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1);
    EXPECT_EQ(LastOpenPath(), TestPath(0));
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    // The nameless card still takes up a number, although a session on it can't be opened.
    EXPECT_EQ(OL_VTOpenInterfaceSession(1, &session), 0) << "no friendly name";
    ASSERT_EQ(OL_VTOpenInterfaceSession(2, &session), 1);
    // The library opens with only the first 255 of the 300 characters.
    EXPECT_EQ(LastOpenPath(), TestPathOfLength(300).substr(0, 255));
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);

    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
    DWORD type = 0, length = 0;
    unsigned char data[8] = {};
    // The table spells the name "Other", so the lookup ignores case. The 3 in hex(3) comes back as
    // the type, and "01,02 03" as three bytes.
    ASSERT_EQ(OLVP_TestGetValue(TestPathOfLength(300).c_str(), "other", &type, data, 8, &length),
              1);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(ToHex(data, length), "01 02 03");

    EXPECT_EQ(OL_VTActivateNdisDriver(1, 1), 1) << "absent, still registered";
    EXPECT_EQ(OL_VTActivateNdisDriver(2, 1), 0) << "read-only hardware key";
}

struct Malformed {
    // May contain NUL bytes, so it is built with an explicit length where it does.
    std::string text;
    // Line number expected in the message, counted from 1.
    int line;
    // A part of the message that has to appear somewhere after the file and line.
    std::string what;
};

// One bad line empties the whole table: sections that were complete before it are dropped as well,
// and the API calls still return normally.
TEST_F(DeviceTableTest, AMalformedFileGivesOneLineOnStderrAndAnEmptyTable) {
    const Malformed cases[] = {
        {"path = a\n", 1, "setting before the first [interface]"},
        {"[interface]\npath = a\nfoo = 1\n", 3, "unknown setting \"foo\""},
        {"[interface]\njust words\n", 2, "expected \"setting = value\""},
        {"# cards\n[device]\n", 2, "unknown section [device]"},
        {"[interface]\npath = a\npresent = maybe\n", 3, "present must be yes or no"},
        {"[interface]\npath = a\nclass = {nope}\n", 3, "class must be a GUID in braces"},
        {"[interface]\npath = a\nvalue LoadNdis = 1\n", 3, "value data must be"},
        {"[interface]\npath = a\nvalue X = dword:0x100000000\n", 3, "value data must be"},
        {"[interface]\npath = a\nvalue X = hex(4):1\n", 3, "value data must be"},
        {"[interface]\npath = a\nvalue X = dword:1\nvalue x = dword:2\n", 4, "given twice"},
        {"[interface]\npath = a\n\n[interface]\npath = A\n", 4,
         "path is already used by the [interface] at line 1"},
        {"[interface]\nfriendly-name = x\n", 1, "this [interface] has no path"},
        {"[interface]\npath = a\npath = b\n", 3, "\"path\" given twice"},
        {"[interface]\npath = a\nhardware-key = locked\n", 3, "hardware-key must be"},
        {"[interface]\npath =\n", 2, "empty path"},
        {std::string("[interface]\npath = a\0b\n", 22), 2, "a NUL byte in the line"},
        {"[interface]\nfriendly-name = x\n\n" + std::string("path = a\0", 9), 4,
         "a NUL byte in the line"},
    };
    for (const Malformed& c : cases) {
        // The cases share one process and one file name, so the table state is reset before each
        // new text.
        OLVP_TestResetTable();
        Write(c.text);
        testing::internal::CaptureStderr();
        // Starts at a value no case expects, so a final 0 proves that the call stored it.
        unsigned char count = 99;
        EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        // Asking again, and then switching a driver, must not print the message again; the newline
        // check below covers all three calls.
        EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count, 0) << c.text;
        const std::string expected =
            "OLVantra platform: device table " + file_ + ", line " + std::to_string(c.line) + ": ";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
        EXPECT_NE(err.find(c.what), std::string::npos) << err;
        // The first newline has to be the last character, which rules out a second line as well as
        // a missing line end.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line, once: " << err;
    }
}

TEST_F(DeviceTableTest, AMissingFileIsReportedAndEmpty) {
    testing::internal::CaptureStderr();
    unsigned char count = 99;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_NE(err.find(file_ + ": cannot read it"), std::string::npos) << err;
}

// What is at the path but is not a device-table file is refused with a message, at once: a
// FIFO (its read would wait for a writer), a folder (read as an empty table before), a file
// larger than a table can be (read whole before, however large).
TEST_F(DeviceTableTest, ATableThatIsNotARegularFileOrTooLargeIsRefusedWithAMessage) {
    // make creates the object at the given path. The lambdas capture nothing, so they convert to
    // plain function pointers. The large file begins with a good table and is then extended to 9
    // << 20 = 9437184 bytes, so it is refused for its size and not for its first lines.
    struct Case {
        const char* what;
        const char* reason;
        void (*make)(const std::string& file);
    } cases[] = {
        {"a FIFO", "a FIFO, not a regular file",
         [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", "a folder, not a regular file",
         [](const std::string& file) { fs::create_directory(file); }},
        {"9 MiB", "9437184 bytes, more than 8388608",
         [](const std::string& file) {
             std::ofstream(file, std::ios::binary) << GoodTable();
             fs::resize_file(file, 9u << 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the previous case left, be it a FIFO, a folder or a file; mkfifo would
        // fail on an existing name.
        fs::remove_all(file_);
        OLVP_TestResetTable();
        c.make(file_);
        testing::internal::CaptureStderr();
        unsigned char count = 99;
        EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count, 0);
        // Compares the entire output, so a second message from the second call would fail here.
        EXPECT_EQ(err, "OLVantra platform: device table " + file_ + ": cannot read it (" +
                           c.reason + "); no devices\n");
    }
}

// A link to the table is resolved once: the value lands in the target, the lock beside it, and
// the link stays a link.
TEST_F(DeviceTableTest, ALinkedTableIsReadAndWrittenAtItsTarget) {
    fs::create_directory(dir_ + "/real");
    std::string target = dir_ + "/real/devices.txt";
    // Written straight to the target, because the link is only made on the next line.
    std::ofstream(target, std::ios::binary) << GoodTable();
    fs::create_symlink(target, file_);
    ASSERT_EQ(OL_VTActivateNdisDriver(0, 0), 1);
    // A rename onto the link's own name would have replaced the link with a regular file.
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_TRUE(fs::exists(target + ".lock"));
    EXPECT_FALSE(fs::exists(file_ + ".lock"));
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(0));
    // Read opens the link, so this text comes from the target.
    EXPECT_NE(Read().find("value LoadNdis = dword:0\n"), std::string::npos);
}

// 10,000 interfaces: read whole, the last one's value found and written, and a path given again
// at the very end found (case-insensitively) against the first.
TEST_F(DeviceTableTest, TenThousandInterfacesAreReadWhole) {
    std::string table;
    for (int i = 0; i < 10000; ++i)
        table += "[interface]\npath = " + TestPath(i) + "\nfriendly-name = Card " +
                 std::to_string(i) + "\ndescription = d\n";
    table += "value LoadNdis = dword:7\n";
    Write(table);
    EXPECT_EQ(LoadNdis(TestPath(9999)), std::optional<uint32_t>(7));
    // Another process makes the change, so the next lookup passes only if this process notices
    // that the file was replaced.
    EXPECT_EQ(Child("set 0 1"), 0);
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
    EXPECT_EQ(LoadNdis(TestPath(9999)), std::optional<uint32_t>(7));

    std::string upper = TestPath(0);
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Write(table + "[interface]\npath = " + upper + "\n");
    testing::internal::CaptureStderr();
    unsigned char count = 99;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_NE(err.find(", line 40002: this path is already used by the [interface] at line 1"),
              std::string::npos)
        << err;
}

TEST_F(DeviceTableTest, AWrittenValueReplacesTheFileAtomicallyAndKeepsItsText) {
    Write(GoodTable());
    // A replacement is a new file and would otherwise get its own permissions; 0640 is there to be
    // compared afterwards.
    chmod(file_.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(file_.c_str(), &before), 0);

    // Card 1 has no LoadNdis line yet, so this write has to insert one.
    ASSERT_EQ(OL_VTActivateNdisDriver(1, 1), 1);
    std::string text = Read();
    const std::string section1 = "path = " + TestPath(1) + "\n";
    size_t at = text.find(section1);
    ASSERT_NE(at, std::string::npos);
    // The new line must follow the section's last setting directly, before the blank line that
    // separates the sections. Starting at the card's path keeps the first card's equal value out
    // of the match.
    EXPECT_NE(text.find("description = Absent\nvalue LoadNdis = dword:1\n", at), std::string::npos)
        << text;
    EXPECT_NE(text.find("# Test cards\n"), std::string::npos);
    EXPECT_NE(text.find("; no friendly name\n"), std::string::npos);

    struct stat after;
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    // The old file still exists while the new one is created, so a rename must give a different
    // inode number.
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed into place, not rewritten";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // The lock file may remain, but a finished write must leave no temporary file.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "devices.txt" || name == "devices.txt.lock") << name;
    }

    // The existing line is replaced, not repeated.
    ASSERT_EQ(OL_VTActivateNdisDriver(0, 0), 1);
    text = Read();
    // The second card now has the value 1 too. The capital in "[Interface]" ties the pattern to
    // the first card, since the header after the second card is in lower case.
    EXPECT_EQ(text.find("value LoadNdis = dword:1\n\n[Interface]"), std::string::npos);
    EXPECT_NE(text.find("value LoadNdis = dword:0\n\n[Interface]"), std::string::npos) << text;
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(0));
    EXPECT_EQ(LoadNdis(TestPath(1)), std::optional<uint32_t>(1));
}

// Checks both directions: the child writes and this process reads, then this process writes 0 and
// the child prints it.
TEST_F(DeviceTableTest, AValueWrittenByOneProcessIsReadByTheNext) {
    Write(GoodTable());
    EXPECT_EQ(Child("set 1 1"), 0);
    EXPECT_EQ(LoadNdis(TestPath(1)), std::optional<uint32_t>(1));

    ASSERT_EQ(OL_VTActivateNdisDriver(1, 0), 1);
    std::string printed;
    EXPECT_EQ(Child("get '" + TestPath(1) + "'", &printed), 0);
    EXPECT_EQ(printed, "0\n");
    EXPECT_EQ(Child("get '" + TestPath(2) + "'", &printed), 0);
    // The third card has no LoadNdis line, and the child prints "none" for that, distinct from a
    // stored 0.
    EXPECT_EQ(printed, "none\n");
}

TEST_F(DeviceTableTest, TwoProcessesWritingAtOnceLoseNeitherValue) {
    Write(GoodTable());
    pid_t children[2];
    // Both children are started before either is waited for, so their writes can overlap. Each
    // makes 15 writes to its own card, alternating 1, 0, 1 and ending on 1. If reading and
    // replacing the file were not one locked step, a child could put back an old copy and lose the
    // other's value.
    for (int i = 0; i < 2; ++i) {
        std::string index = std::to_string(i);
        const char* argv[] = {OLV_NDIS_CHILD, "set", index.c_str(), "1", "15", nullptr};
        ASSERT_EQ(posix_spawn(&children[i], OLV_NDIS_CHILD, nullptr, nullptr,
                              const_cast<char**>(argv), environ),
                  0);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
    EXPECT_EQ(LoadNdis(TestPath(1)), std::optional<uint32_t>(1));
    unsigned char count = 0;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    EXPECT_EQ(count, 3) << "the file still parses";
}

// The hidden temporary files of replacements in dir (".devices.txt.XXXXXX").
std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> names;
    // The leading dot keeps "devices.txt.lock" out of the list.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".devices.txt.", 0) == 0)
            names.push_back(entry.path().string());
    return names;
}

// A process killed (SIGKILL) part way through writing a value, at each step of the file's
// replacement: the file still holds the old table, the lock went with the process, and the dead
// process's temporary file stays behind under its hidden name, read by nobody; the next write
// makes a temporary file of its own and leaves it there.
TEST_F(DeviceTableTest, AProcessKilledWhileWritingAValueLeavesTheOldTable) {
    for (const char* step : {"mid-write", "written", "before-rename"}) {
        SCOPED_TRACE(step);
        // Leftovers of the previous step are removed, so that exactly one temporary file can be
        // expected below.
        for (const std::string& name : Temporaries(dir_))
            fs::remove(name);
        // Restores LoadNdis to 1, because the previous round ended by writing 0.
        Write(GoodTable());
        const std::string before = Read();
        pid_t child = 0;
        const char* argv[] = {OLV_NDIS_CHILD, "crash", step, "0", "0", nullptr};
        ASSERT_EQ(posix_spawn(&child, OLV_NDIS_CHILD, nullptr, nullptr, const_cast<char**>(argv),
                              environ),
                  0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Only SIGKILL shows that the step was reached: the child exits with 1 if it survives the
        // write and with 2 if the kill could not be armed.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        EXPECT_EQ(Read(), before);
        unsigned char count = 0;
        EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        EXPECT_EQ(count, 3) << "the file still parses";
        EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
        std::vector<std::string> left = Temporaries(dir_);
        ASSERT_EQ(left.size(), 1u);
        std::ifstream in(left[0], std::ios::binary);
        std::string torn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // At "mid-write" the child itself copies half of the old table into the temporary file,
        // rounded down. At the two later steps the file already holds the new text with the value
        // 0.
        if (std::string(step) == "mid-write")
            EXPECT_EQ(torn, before.substr(0, before.size() / 2));
        else
            EXPECT_NE(torn.find("value LoadNdis = dword:0\n"), std::string::npos) << torn;

        ASSERT_EQ(OL_VTActivateNdisDriver(0, 0), 1) << "the lock is free";
        EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(0));
        // The list is unchanged: the dead process's file is still there, and this write's own
        // temporary file has been renamed away.
        EXPECT_EQ(Temporaries(dir_), left);
    }
}

} // namespace
} // namespace olvtest
