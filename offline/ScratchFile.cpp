/*
 * Keeps stereo float frames on disk behind one descriptor. Appended frames collect in pending, and
 * flush writes them at the offset given by written, which then becomes the limit for read. A
 * writer must therefore call flush after its last append, or the tail stays invisible to readers.
 */
#include "ScratchFile.hpp"

#include "FileSync.hpp"
#include "OfflineError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace kelvora {

namespace {

const char* const kCannotWrite = "No se pudo escribir el WAV en esa carpeta.";
// The job's outputs are all or nothing, so a scratch file that cannot grow ends it like a
// failed export.
const char* const kWriteFailed = "No se completo la exportacion; el archivo anterior se ha conservado.";

// Frames gathered before one write: large enough that the calls cost nothing.
constexpr std::size_t kPendingFrames = 32768;

} // namespace

ScratchFile::ScratchFile(const std::string& folder)
{
    const std::string dir = folder.empty() ? std::string(".") : folder;
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without unnamed files: a named one, unlinked at once.
        std::string name = dir + "/.kelvora-scratch-XXXXXX";
        // mkostemp replaces the XXXXXX in name with the real suffix, which the unlink below relies
        // on.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        throw OfflineError(kCannotWrite);
    pending.reserve(2 * kPendingFrames);
}

ScratchFile::~ScratchFile()
{
    if (fd >= 0)
        ::close(fd);
}

void ScratchFile::clear()
{
    // Unflushed frames belong to the abandoned render, so they go too.
    pending.clear();
    written = 0;
    if (::ftruncate(fd, 0) != 0)
        throw OfflineError(kWriteFailed);
}

void ScratchFile::append(const float* interleaved, std::size_t frames)
{
    while (frames > 0) {
        // Never zero, because a full buffer is flushed before the next turn. With an empty buffer,
        // 40000 frames become one write of 32768 and 7232 left pending.
        const std::size_t room = kPendingFrames - pending.size() / 2;
        const std::size_t n = std::min(room, frames);
        pending.insert(pending.end(), interleaved, interleaved + 2 * n);
        interleaved += 2 * n;
        frames -= n;
        if (pending.size() / 2 == kPendingFrames)
            flush();
    }
}

void ScratchFile::flush()
{
    const char* bytes = reinterpret_cast<const char*>(pending.data());
    const std::size_t total = pending.size() * sizeof(float);
    std::size_t done = 0;
    while (done < total) {
        // A frame takes 8 bytes, so written = 32768 starts at byte 262144. A short write resumes
        // at done.
        const ssize_t n = ::pwrite(fd, bytes + done, total - done,
                                   static_cast<off_t>(written * 2 * sizeof(float) + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so it is reported as a full disk.
        if (n <= 0)
            throw OfflineError(writeFailure(kWriteFailed, n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    // Advanced only after the whole buffer is out, so a failed flush exposes no partial frames.
    written += pending.size() / 2;
    pending.clear();
}

std::size_t ScratchFile::read(std::uint64_t first, float* interleaved, std::size_t count) const
{
    if (first >= written)
        return 0;
    // With 100 frames written, first = 90 and count = 20 give 10; the check above keeps the
    // subtraction from wrapping.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, written - first));
    char* bytes = reinterpret_cast<char*>(interleaved);
    const std::size_t total = count * 2 * sizeof(float);
    std::size_t done = 0;
    while (done < total) {
        const ssize_t n = ::pread(fd, bytes + done, total - done,
                                  static_cast<off_t>(first * 2 * sizeof(float) + done));
        if (n < 0 && errno == EINTR)
            continue;
        // The range was clamped to flushed frames, so an early end of file is an error too.
        if (n <= 0)
            throw OfflineError(kWriteFailed);
        done += static_cast<std::size_t>(n);
    }
    return count;
}

} // namespace kelvora
