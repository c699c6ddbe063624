/*
 * Thin wrappers over POSIX stat, mkdir, read and strerror_r, for directory tests and creation,
 * error text and bounded reading.
 */
#include "common/base/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnvale {

bool CreateDirectories(const std::string& path) {
    if (path.empty())
        return false;
    if (DirectoryExists(path))
        return true;
    // The search starts at index 1, so a leading "/" doesn't create an empty prefix. For "/a/b/c"
    // this makes "/a", then "/a/b", then "/a/b/c". Each mkdir result is ignored, since existing
    // parents fail harmlessly, and success is judged only by the final DirectoryExists.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    ::mkdir(path.c_str(), 0777);
    return DirectoryExists(path);
}

bool DirectoryExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ExistsAndIsNotDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string DirectoryPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // For "logs/app.log" the result is "logs/", with the slash kept.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string SystemErrorText(int error) {
    char buffer[256];
    // The GNU variant may return a static string instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? text : "Unknown error " + std::to_string(error);
}

bool ReadAtMost(int fd, std::size_t maxBytes, std::string& bytes, int& errorNumber) {
    char chunk[16384];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        // An interrupted read is retried, not reported.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            errorNumber = errno;
            return false;
        }
        if (count == 0)
            return true;
        bytes.append(chunk, static_cast<std::size_t>(count));
        // The size is checked after appending, so on failure bytes can already hold up to one
        // chunk more than maxBytes.
        if (bytes.size() > maxBytes) {
            errorNumber = EFBIG;
            return false;
        }
    }
}

} // namespace tarnvale
