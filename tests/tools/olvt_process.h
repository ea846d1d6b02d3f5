// Running the built olvt (and other programs) as subprocesses for the tool's tests: the exit
// code, stdout and stderr of a run, background runs stopped by their pid, temporary paths.
#ifndef OLVT_PROCESS_H
#define OLVT_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace olvt_test {

using json = nlohmann::json;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;

    json Json() const {
        json document = json::parse(out, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << "not JSON: " << out;
        return document;
    }
    // The one-line message of a failure.
    std::string Message() const {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_THAT(err, ::testing::StartsWith("olvt: "));
        return err;
    }
};

inline std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/olvt_test_" + std::to_string(getpid()) +
           "_" + name;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process started in the background, its stdout and stderr in files.
struct Started {
    pid_t pid = -1;
    std::string outPath, errPath;

    // Waits up to timeout seconds; then kills it (SIGKILL) and reports -1. Returns the exit code
    // (128 + the signal of a killed process) and fills the outcome's text.
    int Wait(double timeout, Outcome* outcome = nullptr) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        int code = !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (outcome != nullptr) {
            outcome->exitCode = code;
            outcome->out = ReadFile(outPath);
            outcome->err = ReadFile(errPath);
        }
        std::remove(outPath.c_str());
        std::remove(errPath.c_str());
        pid = -1;
        return code;
    }
};

// Starts program with args and the settings in env (every OLVANTRA_ setting unset otherwise;
// the virtual card's stream as fast as it is read).
inline Started Start(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
    static int serial = 0;
    ++serial;
    Started started;
    started.outPath = TempPath("stdout" + std::to_string(serial));
    started.errPath = TempPath("stderr" + std::to_string(serial));
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Ends with the test: a test binary stopped by a time limit leaves nothing running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int out = open(started.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(started.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int none = open("/dev/null", O_RDONLY);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        dup2(none, STDIN_FILENO);
        for (const char* name : {"OLVANTRA_TRACE", "OLVANTRA_VCARD_ATR", "OLVANTRA_VCARD_TS",
                                 "OLVANTRA_VCARD_NVRAM", "OLVANTRA_DEVICES", "OLVANTRA_VCARD_SKY"})
            unsetenv(name);
        setenv("OLVANTRA_VCARD_PACE", "fast", 1);
        // A card of its own unless the test made a card service of its own (PrivateService).
        setenv("OLVANTRA_VCARD_SERVICE", "off", 0);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        std::string name = program;
        argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(name.c_str(), argv.data());
        _exit(127);
    }
    started.pid = child;
    return started;
}

// Runs olvt to its end (at most two minutes).
inline Outcome Olvt(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    Outcome run;
    Start(OLVT_PATH, args, env).Wait(120, &run);
    return run;
}

// Runs a shell command line (pipelines, ffprobe) with the same settings, at most a minute.
inline Outcome Shell(const std::string& command,
                     const std::map<std::string, std::string>& env = {}) {
    Outcome run;
    Start("/bin/sh", {"-c", command}, env).Wait(60, &run);
    return run;
}

} // namespace olvt_test

#endif
