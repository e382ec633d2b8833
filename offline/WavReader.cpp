#include "WavReader.hpp"

#include "AudioFile.hpp"

namespace kelvora {

ensemble::Audio readWavFile(const std::string& path, std::uint16_t* fileChannels)
{
    const std::shared_ptr<const AudioFile> file = AudioFile::open(path, kMemoryFileLimits);
    const AudioFileInfo& info = file->info();
    ensemble::Audio audio;
    audio.sampleRate = info.sampleRate;
    audio.samples.resize(static_cast<std::size_t>(info.frames) * 2);
    AudioFile::Reader reader = file->reader();
    const std::size_t got = reader.read(audio.samples.data(), static_cast<std::size_t>(info.frames));
    // A lossy stream may end short of its estimated length (only `measure` reads those).
    audio.samples.resize(2 * got);
    if (fileChannels != nullptr)
        *fileChannels = info.channels;
    return audio;
}

} // namespace kelvora
