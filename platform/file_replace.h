// Files of the stand-ins that must survive a crash mid-write and be shared between processes:
// the device table's hardware-key values and the virtual card's NVRAM. Header-only: POSIX, and
// Windows (the virtual card of the Windows device manager).
//
// A kept file is resolved once (ResolveKeptFile): its links followed to the target, which must
// be a regular file or nothing yet; the lock, the read and the replacement then all work on that
// target. The replacement carries permission bits only (never set-user-ID, set-group-ID or
// sticky), keeps the owner and group where the writer may set them, and a new file gets the
// writer's umask. Reads are bounded and never wait on a FIFO; the lock file is opened without
// following a link and must be a regular file.
#ifndef OLVANTRA_PLATFORM_FILE_REPLACE_H
#define OLVANTRA_PLATFORM_FILE_REPLACE_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/standin_test.h"
#endif

namespace olvp {

// A file as ResolveKeptFile found it.
struct KeptFile {
    std::string path; // the target: links resolved, the folder's real path and the name
    bool exists = false;
    uint64_t size = 0; // when it exists
#if !defined(_WIN32)
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0; // the file's type and permission bits
#endif
};

inline std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

inline std::string NameOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name for a temporary file beside kept: ".<name>.XXXXXX", six characters from serial and salt
// (the file is made with O_EXCL or CREATE_NEW, and another name tried when it exists).
inline std::string TemporaryName(const KeptFile& kept, unsigned long serial, unsigned long salt) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string suffix;
    unsigned long long v = (static_cast<unsigned long long>(salt) << 20) ^ serial ^
                           (static_cast<unsigned long long>(serial) * 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 6; ++i, v /= 62)
        suffix += kDigits[v % 62];
    std::string folder = FolderOf(kept.path);
#if defined(_WIN32)
    return folder + "\\." + NameOf(kept.path) + "." + suffix;
#else
    return folder + (folder == "/" ? "." : "/.") + NameOf(kept.path) + "." + suffix;
#endif
}

#if defined(_WIN32)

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

inline bool ResolveKeptFile(const std::string& file, KeptFile& kept, std::string& reason) {
    kept = KeptFile{};
    kept.path = file;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return true;
        SetErrnoFromLastError();
        reason = std::strerror(errno);
        return false;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = "a folder, not a regular file";
        return false;
    }
    kept.exists = true;
    kept.size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return true;
}

inline bool ReadKeptFile(KeptFile& kept, size_t limit, std::string& bytes, std::string& reason) {
    HANDLE handle = ::CreateFileA(kept.path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) kept.exists = false;
        SetErrnoFromLastError();
        reason = std::strerror(errno);
        return false;
    }
    bytes.assign(limit + 1, '\0');
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        DWORD got = 0;
        DWORD chunk =
            bytes.size() - done > 0x100000 ? 0x100000 : static_cast<DWORD>(bytes.size() - done);
        if (!::ReadFile(handle, &bytes[done], chunk, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    ::CloseHandle(handle);
    bytes.resize(done);
    if (!ok) {
        reason = "read error";
        return false;
    }
    if (done > limit) {
        reason = "larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    kept.exists = true;
    kept.size = done;
    return true;
}

// Holds an exclusive lock (LockFileEx) on "<file>.lock" while it lives, so that two processes
// changing the file do not lose each other's change.
class FileLock {
  public:
    explicit FileLock(const KeptFile& kept) {
        handle_ = ::CreateFileA((kept.path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (handle_ != INVALID_HANDLE_VALUE &&
            !::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            ::CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
        if (handle_ == INVALID_HANDLE_VALUE) {
            SetErrnoFromLastError();
            reason_ = std::strerror(errno);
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
    const std::string& reason() const { return reason_; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::string reason_;
};

// Replaces the file by the given bytes: a new temporary file in the same folder, written, flushed
// (FlushFileBuffers) and moved over it with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
// so that a crash leaves either the old or the new file whole.
inline bool ReplaceFileContents(const KeptFile& kept, const void* data, size_t size,
                                std::string& reason) {
    static volatile LONG serial = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string name;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        name = TemporaryName(kept, static_cast<unsigned long>(::InterlockedIncrement(&serial)),
                             ::GetCurrentProcessId() ^ ::GetTickCount());
        handle = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        reason = std::strerror(errno);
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
        written = ::MoveFileExA(name.c_str(), kept.path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!written) {
        SetErrnoFromLastError();
        reason = std::strerror(errno);
        ::DeleteFileA(name.c_str());
        return false;
    }
    return true;
}

#else

// Null unless a test set it (OLVP_TestSetReplaceHook): called at each OLVP_ReplaceStep.
extern OLVP_API OLVP_ReplaceHook replaceHook;

inline void ReplaceStepReached(int step, const char* temporary) {
    if (replaceHook != nullptr) replaceHook(step, temporary);
}

// What a file that is not a regular one is, for messages.
inline const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

inline void TakeStatus(const struct stat& status, KeptFile& kept) {
    kept.exists = true;
    kept.size = static_cast<uint64_t>(status.st_size);
    kept.owner = status.st_uid;
    kept.group = status.st_gid;
    kept.mode = status.st_mode;
}

inline bool RefuseKind(mode_t mode, std::string& reason) {
    reason = std::string(KindOf(mode)) + ", not a regular file";
    errno = EINVAL;
    return false;
}

// Resolves file once: a link (or a chain of them) to its target, a missing file to its folder's
// real path and its name. False, with errno and a reason, for anything but a regular file or
// nothing: a folder, FIFO, device or socket, a link to nothing (a file would be made wherever it
// points), a loop of links, a folder that cannot be reached.
inline bool ResolveKeptFile(const std::string& file, KeptFile& kept, std::string& reason) {
    kept = KeptFile{};
    if (file.empty() || file.back() == '/') {
        reason = "names no file";
        errno = EINVAL;
        return false;
    }
    struct stat status;
    if (::lstat(file.c_str(), &status) == 0) {
        char* real = ::realpath(file.c_str(), nullptr);
        if (real == nullptr) {
            reason = errno == ENOENT ? "a symbolic link to nothing" : std::strerror(errno);
            if (errno == ENOENT) errno = EINVAL;
            return false;
        }
        kept.path = real;
        std::free(real);
        if (::stat(kept.path.c_str(), &status) != 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(status.st_mode)) return RefuseKind(status.st_mode, reason);
        TakeStatus(status, kept);
        return true;
    }
    if (errno != ENOENT) {
        reason = std::strerror(errno);
        return false;
    }
    char* folder = ::realpath(FolderOf(file).c_str(), nullptr);
    if (folder == nullptr) {
        reason = "its folder: " + std::string(std::strerror(errno));
        return false;
    }
    kept.path = std::string(folder) + (std::strcmp(folder, "/") == 0 ? "" : "/") + NameOf(file);
    std::free(folder);
    return true;
}

// Reads the whole of a kept file, at most limit bytes, into bytes; what kept says of the file
// (whether it exists, its size, owner and mode) follows what was read, so that a caller holding
// the file's lock works on the file as it is now. A missing file fails with kept.exists false. The
// file is opened without following a link and without waiting on a FIFO, so that something put at
// the path since it was resolved is refused, not followed or waited for.
inline bool ReadKeptFile(KeptFile& kept, size_t limit, std::string& bytes, std::string& reason) {
    int descriptor = ::open(kept.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT) kept.exists = false; // gone, or not made yet, since it was resolved
        reason = errno == ELOOP ? "a symbolic link put there since" : std::strerror(errno);
        return false;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        reason = std::strerror(errno);
        ::close(descriptor);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return RefuseKind(status.st_mode, reason);
    }
    if (static_cast<uint64_t>(status.st_size) > limit) {
        ::close(descriptor);
        reason = std::to_string(status.st_size) + " bytes, more than " + std::to_string(limit);
        errno = EFBIG;
        return false;
    }
    TakeStatus(status, kept);
    // Room for one byte more than the limit, to see a file that grew since fstat.
    size_t expected = static_cast<size_t>(status.st_size);
    bytes.assign(expected + 1, '\0');
    size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done > limit) break;
            bytes.resize(std::min(limit + 1, 2 * bytes.size()));
        }
        ssize_t n = ::read(descriptor, &bytes[done], bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            ::close(descriptor);
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(descriptor);
    if (done > limit) {
        reason = "more than " + std::to_string(limit) + " bytes";
        errno = EFBIG;
        return false;
    }
    bytes.resize(done);
    kept.size = done;
    return true;
}

// The permission bits a file of ours gets from the one it replaces or sits beside: never
// set-user-ID, set-group-ID or sticky, and no group bits for a group it does not have.
inline mode_t KeptPermissions(const KeptFile& kept, gid_t group, mode_t mask) {
    mode_t mode = kept.mode & mask;
    if (group != kept.group) mode &= static_cast<mode_t>(~070);
    return mode;
}

// Gives a new file of ours the owner and group of kept where this process may set them, and then
// its permission bits.
inline void FollowOwnerAndMode(int descriptor, const KeptFile& kept, mode_t mask) {
    if (::fchown(descriptor, kept.owner, kept.group) != 0 &&
        ::fchown(descriptor, static_cast<uid_t>(-1), kept.group) != 0) {
        // Neither: the file stays the writer's, with the writer's group.
    }
    struct stat now;
    gid_t group = ::fstat(descriptor, &now) == 0 ? now.st_gid : static_cast<gid_t>(-1);
    ::fchmod(descriptor, KeptPermissions(kept, group, mask));
}

// The descriptors of the lock files held in this process. A flock lock belongs to the open file
// description, which a fork() child shares: a child that kept the copy of a descriptor a parent
// thread held at the fork would hold the parent's lock until it exits, and both would wait on it.
// The child closes them (the parent's thread still releases its own).
struct HeldLocks {
    std::mutex lock;
    std::set<int> descriptors;
};

inline HeldLocks& HeldLockFiles() {
    static HeldLocks* held = new HeldLocks; // outlives every static destructor
    return *held;
}

inline void ReleaseHeldLocksInParent() {
    HeldLockFiles().lock.unlock();
}

inline void CloseHeldLocksInChild() {
    HeldLocks& held = HeldLockFiles();
    for (int inherited : held.descriptors)
        ::close(inherited);
    held.descriptors.clear();
    held.lock.unlock();
}

inline void HoldLocksForFork() {
    HeldLockFiles().lock.lock();
}

// Registered as each library that keeps files loads, before the handlers registered later at a
// first call (the device manager's, the card's), so that fork() takes this lock after theirs: it
// is taken with a card's lock held.
inline const int kLockFilesForkHandled =
    pthread_atfork(HoldLocksForFork, ReleaseHeldLocksInParent, CloseHeldLocksInChild);

// Holds the list of held lock files while a descriptor is opened and listed.
inline std::unique_lock<std::mutex> ListingLockFiles() {
    static_cast<void>(kLockFilesForkHandled); // used, so that each library that locks has it
    return std::unique_lock<std::mutex>(HeldLockFiles().lock);
}

inline void CloseLockFile(int descriptor) {
    {
        std::lock_guard<std::mutex> guard(HeldLockFiles().lock);
        HeldLockFiles().descriptors.erase(descriptor);
    }
    ::close(descriptor); // releases the lock
}

// Holds an exclusive lock on "<file>.lock" beside the kept file while it lives, so that two
// processes changing the file do not lose each other's change. The lock file is opened without
// following a link and must be a regular file; one it makes follows the kept file's owner, group
// and read and write bits (so the owner of a file can still take its lock once root has), or the
// umask when there is no file yet.
class FileLock {
  public:
    explicit FileLock(const KeptFile& kept) {
        std::string name = kept.path + ".lock";
        const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        {
            // Opened and listed at once: a fork() between the two would leave the child a copy of
            // a descriptor it does not know to close.
            std::unique_lock<std::mutex> listing = ListingLockFiles();
            descriptor_ =
                ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, kept.exists ? 0600 : 0666);
            if (descriptor_ < 0 && errno == EEXIST) {
                descriptor_ = ::open(name.c_str(), O_RDWR | flags);
                if (descriptor_ < 0 && errno == EACCES)
                    descriptor_ = ::open(name.c_str(), O_RDONLY | flags);
            } else if (descriptor_ >= 0 && kept.exists) {
                FollowOwnerAndMode(descriptor_, kept, 0666);
            }
            if (descriptor_ < 0) {
                reason_ = errno == ELOOP ? "a symbolic link, which is not followed"
                                         : std::strerror(errno);
                return;
            }
            HeldLockFiles().descriptors.insert(descriptor_);
        }
        struct stat status;
        if (::fstat(descriptor_, &status) != 0) {
            Fail(std::strerror(errno));
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            Fail(std::string(KindOf(status.st_mode)) + ", not a regular file");
            return;
        }
        int locked;
        do {
            locked = ::flock(descriptor_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) Fail(std::strerror(errno));
    }
    ~FileLock() {
        if (descriptor_ >= 0) CloseLockFile(descriptor_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return descriptor_ >= 0; }
    // Why the lock is not held.
    const std::string& reason() const { return reason_; }

  private:
    void Fail(const std::string& reason) {
        reason_ = reason;
        CloseLockFile(descriptor_);
        descriptor_ = -1;
    }
    int descriptor_ = -1;
    std::string reason_;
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

// Replaces the kept file by the given bytes: a new temporary file in the same folder, flushed,
// renamed over it, and the folder flushed, so that a crash leaves either the old or the new file
// whole. The new file has the old one's permission bits (never more), owner and group where this
// process may set them; with no old file, the umask's. An old file this process may not write is
// refused, not replaced.
inline bool ReplaceFileContents(const KeptFile& kept, const void* data, size_t size,
                                std::string& reason) {
    if (kept.exists && ::faccessat(AT_FDCWD, kept.path.c_str(), W_OK, AT_EACCESS) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    static unsigned long serial = 0;
    std::string name;
    int descriptor = -1;
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        name = TemporaryName(kept, __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED),
                             static_cast<unsigned long>(::getpid()) ^
                                 static_cast<unsigned long>(now.tv_nsec));
        descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kept.exists ? 0600 : 0666);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (kept.exists) FollowOwnerAndMode(descriptor, kept, 0777);
    ReplaceStepReached(OLVP_REPLACE_TEMPORARY_CREATED, name.c_str());
    bool written = WriteAll(descriptor, data, size);
    if (written) ReplaceStepReached(OLVP_REPLACE_TEMPORARY_WRITTEN, name.c_str());
    written = written && ::fsync(descriptor) == 0;
    written = ::close(descriptor) == 0 && written;
    if (written) ReplaceStepReached(OLVP_REPLACE_BEFORE_RENAME, name.c_str());
    if (written) written = ::rename(name.c_str(), kept.path.c_str()) == 0;
    if (!written) {
        int error = errno;
        ::unlink(name.c_str());
        errno = error;
        reason = std::strerror(error);
        return false;
    }
    int folderDescriptor = ::open(FolderOf(kept.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        ::fsync(folderDescriptor);
        ::close(folderDescriptor);
    }
    return true;
}

#endif

} // namespace olvp

#endif
