#pragma once
// The mix (or reference) an offline job reads: a decoded buffer in memory (the plug-in
// auditions it), or an audio file read block by block each time a pass needs it (the tool,
// any length, memory flat in duration). Compressed files are decoded once into an unnamed
// scratch file first, so passes after the first cost no decoding. Readers are independent:
// the passes of one job may read the same source at once, each from its first frame.
// Frames come as interleaved stereo floats, identical whatever the storage or block size.
#include "Audio.hpp"
#include "AudioFile.hpp"
#include "ScratchFile.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvora {

class AudioSource {
public:
    // Frames fetched from a file at a time by default.
    static constexpr std::size_t kIoFrames = 65536;

    AudioSource() = default;
    explicit AudioSource(std::shared_ptr<const ensemble::Audio> buffer);
    // A buffer the caller keeps alive (and unchanged) while the source is used.
    static AudioSource borrow(const ensemble::Audio& buffer);
    // A file, opened and checked now. A compressed one is decoded into a scratch file in
    // `scratchFolder` (progress 0 to 100; a set `cancel` throws "Trabajo cancelado."), or,
    // when that is empty, decoded again by each reader (for one or two passes).
    static AudioSource open(const std::string& path, const AudioFileLimits& limits, const std::string& scratchFolder,
                            const std::atomic<std::uint8_t>* cancel = nullptr,
                            std::atomic<float>* progress = nullptr);

    // Frames kept in a scratch file (a rendered master), each value then multiplied by every
    // gain in turn and rounded to float after each, as scaling a buffer in place would.
    static AudioSource scratch(std::shared_ptr<const ScratchFile> file, std::uint32_t sampleRate,
                               std::vector<double> gains = {});

    std::uint32_t sampleRate() const noexcept { return rate; }
    std::uint64_t frames() const noexcept { return frameCount; }
    // 1 for a mono file (read with both channels equal), else 2.
    std::uint16_t fileChannels() const noexcept { return channels; }
    // The samples when they are in memory, else null.
    const ensemble::Audio* buffer() const noexcept { return memory; }
    const std::shared_ptr<const ensemble::Audio>& sharedBuffer() const noexcept { return owned; }
    // The file's format, when the source is a file.
    const AudioFile* file() const noexcept { return audioFile.get(); }

    class Reader {
    public:
        // The next frames, at most `frames`; fewer only at the end. Throws OfflineError on a
        // bad value or a file cut short.
        std::size_t read(float* interleaved, std::size_t frames);
        // Exactly `frames` frames: a source that ends sooner than it said is a damaged file,
        // "Archivo de audio incompleto o danado.".
        void readExactly(float* interleaved, std::size_t frames);

    private:
        friend class AudioSource;
        const float* memory = nullptr;
        std::uint64_t total = 0;
        std::uint64_t next = 0;
        std::shared_ptr<const ScratchFile> scratch;
        std::shared_ptr<AudioFile::Reader> fileReader;
        std::size_t ioFrames = kIoFrames;
        std::vector<double> gains;
        // Frames fetched from the file and not yet handed out: [taken, held) of `fetched`.
        std::vector<float> fetched;
        std::size_t held = 0;
        std::size_t taken = 0;
    };
    Reader reader(std::size_t ioFrames = kIoFrames) const;

private:
    std::uint32_t rate = 0;
    std::uint64_t frameCount = 0;
    std::uint16_t channels = 2;
    const ensemble::Audio* memory = nullptr;
    std::shared_ptr<const ensemble::Audio> owned;
    std::shared_ptr<const AudioFile> audioFile;
    std::shared_ptr<const ScratchFile> decoded;
    std::vector<double> gains;
};

} // namespace kelvora
