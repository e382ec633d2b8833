/*
 * Gives one stereo float stream over three kinds of storage: a buffer in memory, a decoded scratch
 * file or an audio file. The factory functions only fill in where the samples live, their rate and
 * their length; reader() then picks the storage and makes a Reader with its own position.
 * Reader::read() copies straight from memory, or refills a private block from the file and hands
 * it out in pieces.
 */
#include "AudioSource.hpp"

#include "OfflineError.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelvora {

// A null buffer leaves the source empty: rate 0, no frames and buffer() null.
AudioSource::AudioSource(std::shared_ptr<const ensemble::Audio> buffer) : owned(std::move(buffer))
{
    if (owned) {
        memory = owned.get();
        rate = owned->sampleRate;
        frameCount = owned->frames();
    }
}

AudioSource AudioSource::borrow(const ensemble::Audio& buffer)
{
    AudioSource s;
    s.memory = &buffer;
    s.rate = buffer.sampleRate;
    s.frameCount = buffer.frames();
    return s;
}

AudioSource AudioSource::open(const std::string& path, const AudioFileLimits& limits, const std::string& scratchFolder,
                              const std::atomic<std::uint8_t>* cancel, std::atomic<float>* progress)
{
    AudioSource s;
    s.audioFile = AudioFile::open(path, limits);
    const AudioFileInfo& info = s.audioFile->info();
    s.rate = info.sampleRate;
    s.frameCount = info.frames;
    s.channels = info.channels;
    // Without a scratch folder `decoded` stays null, so each reader() decodes the file itself.
    if (info.compressed && !scratchFolder.empty()) {
        auto scratch = std::make_shared<ScratchFile>(scratchFolder);
        AudioFile::Reader reader = s.audioFile->reader();
        std::vector<float> block(2 * kIoFrames);
        std::uint64_t done = 0;
        for (;;) {
            if (cancel != nullptr && cancel->load() != 0)
                throw OfflineError("Trabajo cancelado.");
            const std::size_t n = reader.read(block.data(), kIoFrames);
            if (n == 0)
                break;
            scratch->append(block.data(), n);
            done += n;
            if (progress != nullptr)
                progress->store(static_cast<float>(100.0 * static_cast<double>(done)
                                                   / static_cast<double>(std::max<std::uint64_t>(info.frames, 1))));
        }
        scratch->flush();
        // A lossy stream may end before its estimated length.
        s.frameCount = scratch->frames();
        // From here reader() prefers the scratch file, while audioFile stays set so that file()
        // still describes the original.
        s.decoded = std::move(scratch);
    }
    return s;
}

AudioSource AudioSource::scratch(std::shared_ptr<const ScratchFile> file, std::uint32_t sampleRate,
                                 std::vector<double> gains)
{
    AudioSource s;
    s.rate = sampleRate;
    // The length must be read before the next line moves `file` away and leaves it null.
    s.frameCount = file->frames();
    s.decoded = std::move(file);
    s.gains = std::move(gains);
    return s;
}

AudioSource::Reader AudioSource::reader(std::size_t ioFrames) const
{
    Reader r;
    r.gains = gains;
    r.total = frameCount;
    // A block size of 0 would fetch nothing, and read() would take that for the end.
    r.ioFrames = std::max<std::size_t>(ioFrames, 1);
    // The order matters: a decoded compressed file has both `decoded` and `audioFile` set, and the
    // scratch copy must win.
    if (memory != nullptr)
        r.memory = memory->samples.data();
    else if (decoded)
        r.scratch = decoded;
    else if (audioFile)
        r.fileReader = std::make_shared<AudioFile::Reader>(audioFile->reader(r.ioFrames));
    return r;
}

void AudioSource::Reader::readExactly(float* interleaved, std::size_t frames)
{
    if (read(interleaved, frames) != frames)
        throw OfflineError("Archivo de audio incompleto o danado.");
}

std::size_t AudioSource::Reader::read(float* interleaved, std::size_t frames)
{
    frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, total - next));
    if (memory != nullptr) {
        std::memcpy(interleaved, memory + 2 * next, frames * 2 * sizeof(float));
        next += frames;
        return frames;
    }
    std::size_t done = 0;
    while (done < frames) {
        if (taken == held) {
            // Fetch the next stretch of the file in one go.
            fetched.resize(2 * ioFrames);
            // The block is used up here, so `next` is also the first frame not yet fetched.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ioFrames, total - next));
            held = scratch ? scratch->read(next, fetched.data(), want)
                   : fileReader ? fileReader->read(fetched.data(), want)
                                : 0;
            taken = 0;
            if (held == 0)
                break;
            // One gain at a time, with a float rounding after each; a single combined factor could
            // change the last bits.
            for (const double g : gains)
                for (std::size_t k = 0; k < 2 * held; ++k)
                    fetched[k] = static_cast<float>(fetched[k] * g);
        }
        // Asked for 100000 frames with blocks of 65536, the first turn copies 65536 and the second
        // 34464, leaving 31072 for the next call.
        const std::size_t n = std::min(frames - done, held - taken);
        std::memcpy(interleaved + 2 * done, fetched.data() + 2 * taken, n * 2 * sizeof(float));
        taken += n;
        done += n;
        next += n;
    }
    return done;
}

} // namespace kelvora
