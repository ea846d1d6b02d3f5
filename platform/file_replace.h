// Files of the stand-ins that must survive a crash mid-write and be shared between processes:
// the device table's hardware-key values and the virtual card's NVRAM. Header-only: POSIX, and
// Windows (the virtual card of the Windows device manager).
#ifndef OLVANTRA_PLATFORM_FILE_REPLACE_H
#define OLVANTRA_PLATFORM_FILE_REPLACE_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace olvp {

// Holds an exclusive lock (LockFileEx) on "<file>.lock" while it lives, so that two processes
// changing the file do not lose each other's change.
class FileLock {
  public:
    explicit FileLock(const std::string& file) {
        handle_ = ::CreateFileA((file + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (handle_ != INVALID_HANDLE_VALUE &&
            !::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            ::CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }
    ~FileLock() {
        if (!held()) return;
        OVERLAPPED whole{};
        ::UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
        ::CloseHandle(handle_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// errno for a failed call, for callers that report strerror(errno).
inline void SetErrnoFromLastError() {
    switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    default:
        errno = EIO;
    }
}

// Replaces file by the given bytes: a new temporary file in the same folder, written, flushed
// (FlushFileBuffers) and moved over it with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
// so that a crash leaves either the old or the new file whole.
inline bool ReplaceFileContents(const std::string& file, const void* data, size_t size) {
    size_t slash = file.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    static volatile LONG serial = 0;
    std::string name = folder + "\\." + base + "." + std::to_string(::GetCurrentProcessId()) + "." +
                       std::to_string(::InterlockedIncrement(&serial));
    HANDLE handle = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    bool written = true;
    while (written && done < size) {
        DWORD chunk = size - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size - done);
        DWORD wrote = 0;
        written = ::WriteFile(handle, bytes + done, chunk, &wrote, nullptr) && wrote != 0;
        done += wrote;
    }
    written = written && ::FlushFileBuffers(handle);
    written = ::CloseHandle(handle) && written;
    if (written)
        written = ::MoveFileExA(name.c_str(), file.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!written) {
        SetErrnoFromLastError();
        ::DeleteFileA(name.c_str());
        return false;
    }
    return true;
}

} // namespace olvp

#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/standin_test.h"

namespace olvp {

// Null unless a test set it (OLVP_TestSetReplaceHook): called at each OLVP_ReplaceStep.
extern OLVP_API OLVP_ReplaceHook replaceHook;

inline void ReplaceStepReached(int step, const char* temporary) {
    if (replaceHook != nullptr) replaceHook(step, temporary);
}

// Holds an exclusive lock on "<file>.lock" while it lives, so that two processes changing the
// file do not lose each other's change.
class FileLock {
  public:
    explicit FileLock(const std::string& file) {
        descriptor_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor_ >= 0 && ::flock(descriptor_, LOCK_EX) != 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }
    ~FileLock() {
        if (descriptor_ >= 0) ::close(descriptor_); // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return descriptor_ >= 0; }

  private:
    int descriptor_ = -1;
};

inline bool WriteAll(int descriptor, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(descriptor, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces file by the given bytes: a temporary file in the same folder (keeping the old file's
// permissions), flushed, renamed over it, and the folder flushed, so that a crash leaves either
// the old or the new file whole.
inline bool ReplaceFileContents(const std::string& file, const void* data, size_t size) {
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string pattern = folder + "/." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int descriptor = ::mkstemp(name.data());
    if (descriptor < 0) return false;
    struct stat status;
    if (::stat(file.c_str(), &status) == 0)
        ::fchmod(descriptor, status.st_mode & 07777);
    else
        ::fchmod(descriptor, 0644);
    ReplaceStepReached(OLVP_REPLACE_TEMPORARY_CREATED, name.data());
    bool written = WriteAll(descriptor, data, size);
    if (written) ReplaceStepReached(OLVP_REPLACE_TEMPORARY_WRITTEN, name.data());
    written = written && ::fsync(descriptor) == 0;
    written = ::close(descriptor) == 0 && written;
    if (written) ReplaceStepReached(OLVP_REPLACE_BEFORE_RENAME, name.data());
    if (written) written = ::rename(name.data(), file.c_str()) == 0;
    if (!written) {
        ::unlink(name.data());
        return false;
    }
    int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        ::fsync(folderDescriptor);
        ::close(folderDescriptor);
    }
    return true;
}

} // namespace olvp

#endif
#endif
