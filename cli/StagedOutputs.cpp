#include "StagedOutputs.hpp"

#include "FileSync.hpp"
#include "OfflineError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

const char* const kIncomplete = "No se completo la exportacion; el archivo anterior se ha conservado.";
const char* const kCannotWrite = "No se pudo escribir el WAV en esa carpeta.";
const char* const kWaiting = "Otra ejecucion de kelvora esta escribiendo en esa carpeta; se espera a que termine.";

constexpr std::size_t kRunIdDigits = 16;

std::string newRunId()
{
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        std::random_device device;
        bits = (static_cast<unsigned long long>(device()) << 32) ^ device();
    }
    char text[kRunIdDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

std::string suffixFor(const std::string& run, std::size_t n, const char* kind)
{
    return ".kelvora-" + run + "-" + std::to_string(n) + kind;
}

std::string withSlash(const std::string& folder)
{
    return folder.empty() ? std::string() : (folder.back() == '/' ? folder : folder + "/");
}

std::string lockPathFor(const std::string& folder, const std::string& run)
{
    return withSlash(folder) + ".kelvora-" + run + ".lock";
}

bool exists(const std::string& path, struct stat* info = nullptr)
{
    struct stat local {};
    return ::lstat(path.c_str(), info != nullptr ? info : &local) == 0;
}

int flockRetrying(int fd, int operation)
{
    int rc = 0;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// An exclusive flock on each of the folders themselves (taken in sorted order, so two runs
// never wait for each other crosswise), for as long as the object lives. A folder that
// cannot be opened or locked is passed over: the moves then run as they would alone.
class FolderLocks {
public:
    explicit FolderLocks(const std::vector<std::string>& folders)
    {
        for (const std::string& folder : folders) {
            const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) {
                    const bool terminal = ::isatty(STDERR_FILENO) != 0;
                    std::fprintf(stderr, "%skelvora: %s\n", terminal ? "\r\033[K" : "", kWaiting);
                    std::fflush(stderr);
                }
                if (flockRetrying(fd, LOCK_EX) != 0) {
                    ::close(fd);
                    continue;
                }
            }
            fds.push_back(fd);
        }
    }
    ~FolderLocks()
    {
        for (int fd : fds)
            ::close(fd);
    }
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;

    // Flushes the entries of every locked folder to the disk.
    bool sync() const noexcept
    {
        bool synced = true;
        for (int fd : fds)
            synced = syncFile(fd) && synced;
        return synced;
    }

private:
    std::vector<int> fds;
};

// What identifies the staged file wherever a rename takes it. Device and inode alone do not:
// a later file may get the inode of one that was removed. Size and modification time (to the
// nanosecond) of this very file come with them, and the run id ties the marker to its run.
std::string identityText(const struct stat& info, const std::string& run)
{
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + " "
           + std::to_string(static_cast<unsigned long long>(info.st_ino)) + " "
           + std::to_string(static_cast<long long>(info.st_size)) + " "
           + std::to_string(static_cast<long long>(info.st_mtim.tv_sec)) + " "
           + std::to_string(static_cast<long long>(info.st_mtim.tv_nsec)) + " " + run + "\n";
}

// Written and flushed to the disk before the move it guards begins.
bool writeMarker(const std::string& marker, const std::string& stagedPath, const std::string& run)
{
    struct stat info {};
    if (::stat(stagedPath.c_str(), &info) != 0)
        return false;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = identityText(info, run);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && syncFile(fd);
    return (::close(fd) == 0) && written;
}

// Whether the marker names the file `info` describes, as written by `run`.
bool markerNames(const std::string& marker, const struct stat& info, const std::string& run)
{
    std::FILE* f = std::fopen(marker.c_str(), "rb");
    if (f == nullptr)
        return false;
    char text[160] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    return std::string(text, length) == identityText(info, run);
}

// Puts one destination back as it was before a move: this run's file goes, the file that
// was set aside returns. A file someone else has put there since is never touched; the one
// set aside then stays where it is.
void undoMove(const std::string& destination, const std::string& marker, const std::string& old,
              const std::string& run)
{
    struct stat info {};
    if (exists(destination, &info) && exists(marker) && markerNames(marker, info, run))
        ::unlink(destination.c_str());
    if (exists(old) && !exists(destination))
        ::rename(old.c_str(), destination.c_str());
    ::unlink(marker.c_str());
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool allDigits(const std::string& s, bool hex)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!(hex ? isHexDigit(c) : (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits "<rest>.kelvora-<a>-<b><tail>" into rest, a and b, where b is decimal and a is
// decimal or, with `hexA`, hexadecimal of at most 16 digits.
bool splitTagged(const std::string& name, const std::string& tail, bool hexA, std::string& rest, std::string& a,
                 std::string& b)
{
    if (!endsWith(name, tail))
        return false;
    const std::string body = name.substr(0, name.size() - tail.size());
    const std::size_t at = body.rfind(".kelvora-");
    if (at == std::string::npos || at == 0)
        return false;
    const std::string tag = body.substr(at + 9);
    const std::size_t dash = tag.find('-');
    if (dash == std::string::npos)
        return false;
    a = tag.substr(0, dash);
    b = tag.substr(dash + 1);
    if (!allDigits(a, hexA) || !allDigits(b, false) || (hexA && a.size() > kRunIdDigits))
        return false;
    rest = body.substr(0, at);
    return true;
}

// The run of a lock file name ".kelvora-<run>.lock", or empty.
std::string runOfLockName(const std::string& name)
{
    const std::string head = ".kelvora-", tail = ".lock";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 || !endsWith(name, tail))
        return std::string();
    const std::string run = name.substr(head.size(), name.size() - head.size() - tail.size());
    return allDigits(run, true) && run.size() <= kRunIdDigits ? run : std::string();
}

// Whether the run that owns `lockPath` has ended: nobody holds its lock (or it has none).
// A run found ended keeps its lock held in `fd` until its leftovers are gone.
bool runHasEnded(const std::string& lockPath, int& fd)
{
    fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    ::close(fd);
    fd = -1;
    return false;
}

struct Leftovers {
    std::string destination;
    std::vector<std::string> staged; // .part and the temporary files of unfinished writes
    std::string marker, old;
};

struct RunLeftovers {
    std::map<std::string, Leftovers> outputs; // by output number
    bool lockFile = false;
};

} // namespace

std::mutex& outputsMoving()
{
    static std::mutex moving;
    return moving;
}

StagedOutputs::StagedOutputs(std::vector<std::string> destinationPaths)
    : run(newRunId()), destinations(std::move(destinationPaths))
{
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        staged.push_back(destinations[n] + suffixFor(run, n, ".part"));
        folders.push_back(folderOf(destinations[n]));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    // Made under the folder lock, so that no recovery running now can take the new lock file
    // for that of a dead run before it is locked.
    FolderLocks held(folders);
    for (const std::string& folder : folders) {
        RunLock lock{lockPathFor(folder, run), -1};
        lock.fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (lock.fd < 0 || flockRetrying(lock.fd, LOCK_EX | LOCK_NB) != 0) {
            if (lock.fd >= 0) {
                ::unlink(lock.path.c_str());
                ::close(lock.fd);
            }
            for (const RunLock& made : locks) {
                ::unlink(made.path.c_str());
                ::close(made.fd);
            }
            locks.clear();
            throw OfflineError(kCannotWrite);
        }
        locks.push_back(lock);
    }
}

StagedOutputs::~StagedOutputs()
{
    if (!committed)
        discard();
    // Everything of this run is gone: the lock file goes while still locked.
    for (const RunLock& lock : locks) {
        ::unlink(lock.path.c_str());
        ::close(lock.fd);
    }
}

void StagedOutputs::discard() noexcept
{
    for (const std::string& path : staged)
        ::unlink(path.c_str());
}

void StagedOutputs::commit()
{
    // The folders first: a run that waits here for another must not hold up a second Ctrl-C.
    FolderLocks held(folders);
    std::lock_guard<std::mutex> lock(outputsMoving());
    std::vector<std::string> markers, olds;
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        markers.push_back(destinations[n] + suffixFor(run, n, ".new"));
        olds.push_back(destinations[n] + suffixFor(run, n, ".old"));
    }
    auto undoAll = [&] {
        const int error = errno; // of the step that failed: a full disk is named
        for (std::size_t n = destinations.size(); n-- > 0;)
            undoMove(destinations[n], markers[n], olds[n], run);
        discard();
        throw OfflineError(writeFailure(kIncomplete, error));
    };

    // The new files and the markers that can undo their moves are on the disk before anything
    // moves.
    for (const std::string& path : staged)
        if (!syncFile(path))
            undoAll();
    for (std::size_t n = 0; n < destinations.size(); ++n)
        if (!writeMarker(markers[n], staged[n], run))
            undoAll();
    if (!held.sync())
        undoAll();

    // Set the file each destination holds aside (a folder stays, and its move below fails),
    // then move the staged files in.
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        struct stat info {};
        if (exists(destinations[n], &info) && !S_ISDIR(info.st_mode)
            && ::rename(destinations[n].c_str(), olds[n].c_str()) != 0)
            undoAll();
    }
    for (std::size_t n = 0; n < destinations.size(); ++n)
        if (::rename(staged[n].c_str(), destinations[n].c_str()) != 0)
            undoAll();
    // The new names are on the disk before the old files go.
    if (!held.sync())
        undoAll();
    committed = true;
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        ::unlink(olds[n].c_str());
        ::unlink(markers[n].c_str());
    }
}

void recoverAbandonedOutputs(const std::string& folder)
{
    // Under the folder lock: no run moves its outputs while they are looked at.
    FolderLocks held({folder});
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = withSlash(folder);
    std::map<std::string, RunLeftovers> runs;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        const std::string lockRun = runOfLockName(name);
        if (!lockRun.empty()) {
            runs[lockRun].lockFile = true;
            continue;
        }
        std::string rest, a, b;
        bool unfinishedWrite = false;
        if (splitTagged(name, ".tmp", false, rest, a, b) && endsWith(rest, ".part")) {
            unfinishedWrite = true;
            name = rest;
        }
        for (const char* kind : {".part", ".new", ".old"}) {
            std::string destination, run, n;
            if (!splitTagged(name, kind, true, destination, run, n))
                continue;
            Leftovers& item = runs[run].outputs[n];
            item.destination = prefix + destination;
            const std::string path = prefix + entry->d_name;
            if (unfinishedWrite || std::string(kind) == ".part")
                item.staged.push_back(path);
            else if (std::string(kind) == ".new")
                item.marker = path;
            else
                item.old = path;
            break;
        }
    }
    ::closedir(dir);

    for (auto& [run, leftovers] : runs) {
        const std::string lockPath = lockPathFor(folder, run);
        int lockFd = -1;
        if (!runHasEnded(lockPath, lockFd))
            continue;
        bool moveUnfinished = false;
        for (const auto& entry : leftovers.outputs)
            moveUnfinished = moveUnfinished || !entry.second.staged.empty();
        for (const auto& entry : leftovers.outputs) {
            const Leftovers& item = entry.second;
            if (moveUnfinished && (!item.marker.empty() || !item.old.empty()))
                undoMove(item.destination, item.marker, item.old, run);
            for (const std::string& path : item.staged)
                ::unlink(path.c_str());
            if (!moveUnfinished) {
                if (!item.old.empty())
                    ::unlink(item.old.c_str());
                if (!item.marker.empty())
                    ::unlink(item.marker.c_str());
            }
        }
        if (lockFd >= 0) {
            ::unlink(lockPath.c_str());
            ::close(lockFd);
        }
    }
}

} // namespace kelvora
