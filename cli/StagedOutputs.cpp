#include "StagedOutputs.hpp"

#include "OfflineError.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

const char* const kIncomplete = "No se completo la exportacion; el archivo anterior se ha conservado.";

std::string suffixFor(long pid, std::size_t n, const char* kind)
{
    return ".kelvora-" + std::to_string(pid) + "-" + std::to_string(n) + kind;
}

bool exists(const std::string& path, struct stat* info = nullptr)
{
    struct stat local {};
    return ::lstat(path.c_str(), info != nullptr ? info : &local) == 0;
}

// The marker names the staged file by device and inode, which a rename keeps: whatever later
// sits at the destination with that identity is this run's output.
bool writeMarker(const std::string& marker, const std::string& stagedPath)
{
    struct stat info {};
    if (::stat(stagedPath.c_str(), &info) != 0)
        return false;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(static_cast<unsigned long long>(info.st_dev)) + " "
                             + std::to_string(static_cast<unsigned long long>(info.st_ino)) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return (::close(fd) == 0) && written;
}

bool markerNames(const std::string& marker, const struct stat& info)
{
    std::FILE* f = std::fopen(marker.c_str(), "rb");
    if (f == nullptr)
        return false;
    unsigned long long dev = 0, ino = 0;
    const bool read = std::fscanf(f, "%llu %llu", &dev, &ino) == 2;
    std::fclose(f);
    return read && dev == static_cast<unsigned long long>(info.st_dev)
           && ino == static_cast<unsigned long long>(info.st_ino);
}

// Puts one destination back as it was before a move: this run's file goes, the file that
// was set aside returns. A file someone else has put there since is never touched; the one
// set aside then stays where it is.
void undoMove(const std::string& destination, const std::string& marker, const std::string& old)
{
    struct stat info {};
    if (exists(destination, &info) && exists(marker) && markerNames(marker, info))
        ::unlink(destination.c_str());
    if (exists(old) && !exists(destination))
        ::rename(old.c_str(), destination.c_str());
    ::unlink(marker.c_str());
}

bool isRunning(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool allDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits "<rest>.kelvora-<a>-<b><tail>" into rest, a and b.
bool splitTagged(const std::string& name, const std::string& tail, std::string& rest, std::string& a, std::string& b)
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
    if (!allDigits(a) || !allDigits(b))
        return false;
    rest = body.substr(0, at);
    return true;
}

struct Leftovers {
    std::string destination;
    std::vector<std::string> staged; // .part and the temporary files of unfinished writes
    std::string marker, old;
};

} // namespace

std::mutex& outputsMoving()
{
    static std::mutex moving;
    return moving;
}

StagedOutputs::StagedOutputs(std::vector<std::string> destinationPaths) : destinations(std::move(destinationPaths))
{
    const long pid = static_cast<long>(::getpid());
    for (std::size_t n = 0; n < destinations.size(); ++n)
        staged.push_back(destinations[n] + suffixFor(pid, n, ".part"));
}

StagedOutputs::~StagedOutputs()
{
    if (!committed)
        discard();
}

void StagedOutputs::discard() noexcept
{
    for (const std::string& path : staged)
        ::unlink(path.c_str());
}

void StagedOutputs::commit()
{
    std::lock_guard<std::mutex> lock(outputsMoving());
    const long pid = static_cast<long>(::getpid());
    std::vector<std::string> markers, olds;
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        markers.push_back(destinations[n] + suffixFor(pid, n, ".new"));
        olds.push_back(destinations[n] + suffixFor(pid, n, ".old"));
    }
    auto undoAll = [&] {
        for (std::size_t n = destinations.size(); n-- > 0;)
            undoMove(destinations[n], markers[n], olds[n]);
        discard();
        throw OfflineError(kIncomplete);
    };

    // Mark each destination and set the file it holds aside (a folder stays, and its move
    // below fails), then move the staged files in.
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        if (!writeMarker(markers[n], staged[n]))
            undoAll();
        struct stat info {};
        if (exists(destinations[n], &info) && !S_ISDIR(info.st_mode)
            && ::rename(destinations[n].c_str(), olds[n].c_str()) != 0)
            undoAll();
    }
    for (std::size_t n = 0; n < destinations.size(); ++n)
        if (::rename(staged[n].c_str(), destinations[n].c_str()) != 0)
            undoAll();
    committed = true;
    for (std::size_t n = 0; n < destinations.size(); ++n) {
        ::unlink(olds[n].c_str());
        ::unlink(markers[n].c_str());
    }
}

void recoverAbandonedOutputs(const std::string& folder)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = folder.empty() ? std::string() : (folder.back() == '/' ? folder : folder + "/");
    // Per run, per output number.
    std::map<long, std::map<std::string, Leftovers>> runs;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        std::string rest, a, b;
        bool unfinishedWrite = false;
        if (splitTagged(name, ".tmp", rest, a, b) && endsWith(rest, ".part")) {
            unfinishedWrite = true;
            name = rest;
        }
        for (const char* kind : {".part", ".new", ".old"}) {
            std::string destination, pid, n;
            if (!splitTagged(name, kind, destination, pid, n))
                continue;
            if (pid.size() > 9)
                break;
            Leftovers& item = runs[std::atol(pid.c_str())][n];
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

    for (auto& [pid, outputs] : runs) {
        if (isRunning(pid))
            continue;
        bool moveUnfinished = false;
        for (const auto& entry : outputs)
            moveUnfinished = moveUnfinished || !entry.second.staged.empty();
        for (const auto& entry : outputs) {
            const Leftovers& item = entry.second;
            if (moveUnfinished && (!item.marker.empty() || !item.old.empty()))
                undoMove(item.destination, item.marker, item.old);
            for (const std::string& path : item.staged)
                ::unlink(path.c_str());
            if (!moveUnfinished) {
                if (!item.old.empty())
                    ::unlink(item.old.c_str());
                if (!item.marker.empty())
                    ::unlink(item.marker.c_str());
            }
        }
    }
}

} // namespace kelvora
