#pragma once
// A temporary file of interleaved stereo floats that has no name: created in a folder (the
// job's output folder, so it sits on the disk the outputs go to), it disappears with its
// last descriptor, however the process ends. Frames are appended through a buffer and read
// back with positioned reads, so any number of threads may read it once writing is done.
// Write failures throw OfflineError with the user's message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

class ScratchFile {
public:
    explicit ScratchFile(const std::string& folder);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Starts over empty (a new render of the same master).
    void clear();
    void append(const float* interleaved, std::size_t frames);
    // Writes out what append() still holds; reads see only flushed frames.
    void flush();
    std::uint64_t frames() const noexcept { return written; }
    // Up to `count` frames from `first`; returns how many.
    std::size_t read(std::uint64_t first, float* interleaved, std::size_t count) const;

private:
    int fd = -1;
    std::uint64_t written = 0;     // frames flushed
    std::vector<float> pending;    // frames appended, not yet written
};

} // namespace kelvora
