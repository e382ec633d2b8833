/*
 * Wraps fsync for an open file, a path or the folder holding a path, and builds the folder name
 * and the failure message that go with it. The path versions open a descriptor, flush it through
 * syncFile(int) and close it again.
 */
#include "FileSync.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kelvora {

bool syncFile(int fd) noexcept
{
    int rc = 0;
    // A signal can interrupt fsync before it finishes; that is retried, not reported as a failure.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool syncFile(const std::string& path) noexcept
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool synced = syncFile(fd);
    ::close(fd);
    return synced;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // "out/a.wav" gives "out", but "/a.wav" would give an empty string without the special case.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string writeFailure(const char* message, int error)
{
    // An exhausted disk quota counts as a full disk.
    const bool full = error == ENOSPC || error == EDQUOT;
    return full ? std::string(message) + " El disco esta lleno." : std::string(message);
}

bool syncFolderOf(const std::string& path) noexcept
{
    try {
        const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = syncFile(fd);
        ::close(fd);
        return synced;
    } catch (...) {
        return false; // only an allocation could throw
    }
}

} // namespace kelvora
