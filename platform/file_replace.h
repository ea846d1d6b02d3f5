// Files of the stand-ins that must survive a crash mid-write and be shared between processes:
// the device table's hardware-key values and the virtual card's NVRAM. Header-only, POSIX.
#ifndef OLVANTRA_PLATFORM_FILE_REPLACE_H
#define OLVANTRA_PLATFORM_FILE_REPLACE_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvp {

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
    bool written = WriteAll(descriptor, data, size) && ::fsync(descriptor) == 0;
    written = ::close(descriptor) == 0 && written;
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
