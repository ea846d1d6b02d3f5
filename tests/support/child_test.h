// One test of a test program run again in a process of its own: for what a process reads once
// (the device manager's settings) or cannot survive (a hang, a signal, a dropped uid).
#ifndef OLVANTRA_TESTS_SUPPORT_CHILD_TEST_H
#define OLVANTRA_TESTS_SUPPORT_CHILD_TEST_H

#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace olvchild {

// Settings of the child: name and value; no value unsets it.
using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Waits for child at most seconds, then kills it (SIGKILL) and reaps it. Returns its exit
// status, 128 + the signal that ended it, or -1.
inline int WaitBounded(pid_t child, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the test named by test ("Suite.Name") of this program in a child process that sees role
// through ChildRole() and the given settings. Returns its pid, or -1.
inline pid_t StartChildTest(const std::string& test, const char* role,
                            const Settings& settings = {}) {
    std::string filter = "--gtest_filter=" + test;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* arguments[] = {self.data(), filter.data(), nullptr};
    Settings saved;
    for (const auto& [name, value] : settings) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ::setenv("OLVC_TEST_ROLE", role, 1);
    pid_t child = 0;
    int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments, environ);
    ::unsetenv("OLVC_TEST_ROLE");
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    return spawned == 0 ? child : -1;
}

// Runs it and waits for it at most seconds (a child still running then is killed, and answers
// 128 + SIGKILL).
inline int RunChildTest(const std::string& test, const char* role, const Settings& settings = {},
                        int seconds = 60) {
    pid_t child = StartChildTest(test, role, settings);
    return child < 0 ? -1 : WaitBounded(child, seconds);
}

// Drops this process to another user and group (a child of a test run as root). False when it
// could not.
inline bool DropTo(uid_t user, gid_t group) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(group) == 0 && ::setuid(user) == 0;
}

// The unprivileged user the user-side cases drop to.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The role of a test started by RunChildTest, or null in an ordinary run.
inline const char* ChildRole() {
    return std::getenv("OLVC_TEST_ROLE");
}

} // namespace olvchild

#endif
