#pragma once
// Audio files as the engine reads them. Opening checks the header, the format and the
// caller's limits; readers then decode the samples block by block, each on its own file
// position, so several may read one file at once. RIFF/WAVE files are parsed here, with the
// messages users know; RF64, W64, AIFF/AIFF-C and FLAC (and, for measuring only, MP3, Ogg
// Vorbis and Opus) go through libsndfile. Every reader gives interleaved stereo floats at
// full scale (a mono file arrives with both channels equal) exactly as the WAV decoding
// rounds them: each value to double, checked (finite, at most 8 in magnitude), then to float.
// Every refusal throws OfflineError with the user's Spanish message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvora {

// What a caller accepts. The plug-in holds what it reads in memory; the tool streams.
struct AudioFileLimits {
    std::uint64_t maxFileBytes = 0; // 0: no limit on the file's size
    std::uint32_t maxSeconds = 600;
    bool lossy = false;             // MP3, Ogg Vorbis and Opus may be read (measuring only)
};

// The plug-in's source and reference: at most 512 MiB and 600 s.
constexpr AudioFileLimits kMemoryFileLimits{536870912u, 600u, false};
// The tool's mixes and references: up to 24 hours, any size.
constexpr AudioFileLimits kStreamFileLimits{0u, 86400u, false};
// `kelvora measure`: the same, lossy files included.
constexpr AudioFileLimits kMeasureFileLimits{0u, 86400u, true};

enum class AudioFileFormat : std::uint8_t { Wav, Rf64, W64, Aiff, Flac, Mp3, Vorbis, Opus };

// "WAV", "RF64", "W64", "AIFF", "FLAC", "MP3", "Ogg Vorbis", "Opus".
const char* audioFileFormatName(AudioFileFormat format) noexcept;

struct AudioFileInfo {
    AudioFileFormat format = AudioFileFormat::Wav;
    std::uint32_t sampleRate = 0;
    std::uint64_t frames = 0;
    std::uint16_t channels = 0;  // 1 or 2
    std::uint16_t bits = 0;      // bits per stored sample (0 for lossy formats)
    bool isFloat = false;
    // Decoding costs real work (FLAC, lossy): a job that reads the file many times decodes
    // it once first.
    bool compressed = false;
};

class AudioFile : public std::enable_shared_from_this<AudioFile> {
public:
    // Opens and checks `path` against `limits`.
    static std::shared_ptr<const AudioFile> open(const std::string& path, const AudioFileLimits& limits);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const AudioFileInfo& info() const noexcept { return fileInfo; }

    // Reads the file from its first frame. `ioFrames` is how many frames it fetches from the
    // file at a time (the result does not depend on it).
    class Reader {
    public:
        Reader(Reader&&) noexcept;
        Reader& operator=(Reader&&) noexcept;
        ~Reader();
        // The next frames, at most `frames`, as interleaved stereo; fewer only at the end.
        // Throws on a value out of range and on a file that ends before its header said.
        std::size_t read(float* interleaved, std::size_t frames);

    private:
        friend class AudioFile;
        struct State;
        explicit Reader(std::unique_ptr<State> s);
        std::unique_ptr<State> state;
    };
    Reader reader(std::size_t ioFrames = 65536) const;

    struct Handle;

private:
    AudioFile() = default;
    AudioFileInfo fileInfo;
    std::unique_ptr<Handle> handle;
};

// True for file names the engine reads for mastering (.wav, .wave, .rf64, .w64, .aif,
// .aiff, .aifc, .flac, any case): what a folder given to `kelvora master` contributes.
bool isMasterableAudioName(const std::string& path);

} // namespace kelvora
