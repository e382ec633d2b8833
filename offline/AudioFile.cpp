/*
 * Opens an audio file, decides what it holds from its bytes, and hands out readers that decode it
 * to stereo floats. AudioFile::open takes one of two paths: RIFF/WAVE is walked chunk by chunk
 * here, anything else is probed with libsndfile, and both end in the same AudioFileInfo and a
 * Handle that owns the descriptor. A Reader holds a shared pointer to its AudioFile, so the
 * descriptor outlives the last reader. All reads go through readAt, which passes an explicit
 * offset, so readers never disturb each other. The checks made in open are what let Reader::read
 * trust the frame size, channel count and sample layout.
 */
#include "AudioFile.hpp"

#include "OfflineError.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

// RIFF/WAVE files keep the messages users have always seen.
const char* const kOpenFailed = "No se pudo abrir el WAV. Localiza el archivo de nuevo.";
const char* const kBadSize = "WAV vacio o mayor de 512 MB.";
const char* const kTruncated = "WAV incompleto o danado.";
const char* const kUnsupported = "WAV no admitido: mono/estereo, 16-96 kHz, PCM 16/24/32 o float.";
const char* const kBadDuration = "Importa una mezcla entre 0.1 y 600 segundos.";
const char* const kBadValues = "El WAV contiene valores invalidos o nivel extremo.";
// Any file that is not one of the formats read here.
const char* const kNotAudio = "Importa un archivo WAV, AIFF o FLAC (PCM o float); no MP3.";
// The other formats.
const char* const kOtherOpenFailed = "No se pudo abrir el archivo de audio. Localiza el archivo de nuevo.";
const char* const kOtherBadSize = "Archivo de audio vacio o mayor de 512 MB.";
const char* const kOtherTruncated = "Archivo de audio incompleto o danado.";
const char* const kOtherUnsupported =
    "Formato no admitido: mono/estereo, 16-96 kHz, PCM 16/24/32 o float (FLAC 16/24).";
const char* const kOtherBadValues = "El archivo contiene valores invalidos o nivel extremo.";
const char* const kLossy = "Archivo con perdida (MP3, AAC, Ogg u Opus): masterizarlo fijaria sus artefactos. "
                           "Usa la mezcla en WAV, FLAC o AIFF.";
const char* const kLongDuration = "Importa una mezcla entre 0.1 segundos y 24 horas.";

// The smallest canonical WAV header: 12 bytes of RIFF/WAVE, 24 of a plain format chunk and 8 of
// data chunk header.
constexpr std::uint64_t kMinWavBytes = 44;
// Largest sample magnitude accepted, about +18 dB over full scale; float files may legitimately
// pass 1.0.
constexpr double kMaxMagnitude = 8.0;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Little-endian, built byte by byte, so neither the host's byte order nor the alignment of p
// matters: 0x44 0xAC gives 0xAC44, 44100.
std::uint16_t readU16(const unsigned char* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const unsigned char* p) noexcept
{
    // Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t readU64(const unsigned char* p) noexcept
{
    return static_cast<std::uint64_t>(readU32(p)) | (static_cast<std::uint64_t>(readU32(p + 4)) << 32);
}

// One sample at p, as a full-scale double; the tag picks the stored layout.
enum class SampleKind { Pcm16, Pcm24, Pcm32, Float32, Float64 };

// Integer kinds are divided by the power of two that sends their most negative value to exactly
// -1.0, so the largest positive one lands just under 1.0. A double holds each of these results
// exactly; rounding happens only when the caller narrows to float.
template <SampleKind kind>
double decodeSample(const unsigned char* p) noexcept
{
    if constexpr (kind == SampleKind::Pcm16) {
        return static_cast<double>(static_cast<std::int16_t>(readU16(p))) * (1.0 / 32768.0);
    } else if constexpr (kind == SampleKind::Pcm24) {
        // Place the three bytes in the top of a 32-bit word so the arithmetic shift sign-extends.
        const std::uint32_t raw = (static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16)
                                  | (static_cast<std::uint32_t>(p[2]) << 24);
        // Bytes FF FF FF become 0xFFFFFF00, which shifts down to -1; without the trip through the
        // top bytes they would read as 16777215.
        return static_cast<double>(static_cast<std::int32_t>(raw) >> 8) * (1.0 / 8388608.0);
    } else if constexpr (kind == SampleKind::Pcm32) {
        return static_cast<double>(static_cast<std::int32_t>(readU32(p))) * (1.0 / 2147483648.0);
    } else if constexpr (kind == SampleKind::Float32) {
        const std::uint32_t bits = readU32(p);
        float value;
        // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
        // aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        return static_cast<double>(value);
    } else {
        const std::uint64_t bits = readU64(p);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
}

bool isAdmissible(double v) noexcept
{
    return std::isfinite(v) && std::fabs(v) <= kMaxMagnitude;
}

// The sample kind is a template parameter, so the layout is chosen once per block and not per
// sample. `out` needs room for 2 * frames floats even when the file is mono. A refused value
// throws midway, with the earlier frames already written.
template <SampleKind kind>
void decodeFrames(const unsigned char* data, std::size_t frames, std::uint32_t blockAlign, std::uint32_t rightOffset,
                  bool stereo, float* out)
{
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned char* frame = data + i * blockAlign;
        const double left = decodeSample<kind>(frame);
        if (!isAdmissible(left))
            throw OfflineError(kBadValues);
        double right = left;
        if (stereo) {
            right = decodeSample<kind>(frame + rightOffset);
            if (!isAdmissible(right))
                throw OfflineError(kBadValues);
        }
        // Narrowed only after the check, which therefore judges the stored value before rounding.
        out[2 * i] = static_cast<float>(left);
        out[2 * i + 1] = static_cast<float>(right);
    }
}

// Reads exactly `count` bytes at `offset` unless the file ends first; returns what it got.
std::size_t readAt(int fd, void* buffer, std::size_t count, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        // pread leaves the descriptor's own offset alone, which is what lets several readers share
        // it. It may return less than asked, hence the loop.
        const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, count - done,
                                    static_cast<off_t>(offset + done));
        // A signal interrupted the call before any byte arrived; the same range is asked for
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a real read error both stop here, so callers see them alike, as a short
        // count.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The extensions must be given in lower case and without the dot, since only the path's side is
// lowered.
bool hasExtension(const std::string& path, std::initializer_list<const char*> extensions)
{
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a directory: "/mix.v2/take" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    std::string ext = path.substr(dot + 1);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of accented names can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; });
}

// Lossy streams libsndfile does not read, recognised by their first bytes: AAC in ADTS
// framing or in an MP4/M4A container.
bool looksLikeAac(const unsigned char* head, std::size_t n)
{
    // The mask keeps the last four sync bits and the two layer bits, which are zero in ADTS, and
    // ignores the version and checksum bits. FF F1 gives F0 and matches; an MP3 header FF FB gives
    // F2 and does not.
    if (n >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0)
        return true;
    // An MP4 file starts with a 4-byte box size, then this type.
    return n >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0;
}

bool isLossy(AudioFileFormat f) noexcept
{
    return f == AudioFileFormat::Mp3 || f == AudioFileFormat::Vorbis || f == AudioFileFormat::Opus;
}

} // namespace

const char* audioFileFormatName(AudioFileFormat format) noexcept
{
    switch (format) {
    case AudioFileFormat::Wav: return "WAV";
    case AudioFileFormat::Rf64: return "RF64";
    case AudioFileFormat::W64: return "W64";
    case AudioFileFormat::Aiff: return "AIFF";
    case AudioFileFormat::Flac: return "FLAC";
    case AudioFileFormat::Mp3: return "MP3";
    case AudioFileFormat::Vorbis: return "Ogg Vorbis";
    case AudioFileFormat::Opus: return "Opus";
    }
    // Reached only by a value outside the enumeration; with no default case, compilers can warn
    // when a new format is left out.
    return "?";
}

// Judges the name alone and does not touch the file; open decides by content.
bool isMasterableAudioName(const std::string& path)
{
    return hasExtension(path, {"wav", "wave", "rf64", "w64", "aif", "aiff", "aifc", "flac"});
}

// The open file, shared by the readers: they read with pread, each at its own position.
struct AudioFile::Handle {
    // Owned: closed by the destructor. -1 means nothing to close.
    int fd = -1;
    std::uint64_t size = 0;
    bool isWav = false;
    // WAV layout.
    std::uint64_t dataStart = 0;
    // Bytes per frame, both channels together: 6 for 24-bit stereo.
    std::uint32_t blockAlign = 0;
    SampleKind kind = SampleKind::Pcm16;

    ~Handle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// libsndfile reads through these, so each of its handles keeps its own position on the
// shared descriptor.
struct VirtualFile {
    // Borrowed from the Handle and not closed here.
    int fd = -1;
    sf_count_t size = 0;
    sf_count_t position = 0;
};

sf_count_t vioLength(void* user) { return static_cast<VirtualFile*>(user)->size; }

sf_count_t vioSeek(sf_count_t offset, int whence, void* user)
{
    auto* f = static_cast<VirtualFile*>(user);
    sf_count_t to = offset;
    if (whence == SEEK_CUR)
        to = f->position + offset;
    else if (whence == SEEK_END)
        to = f->size + offset;
    // A target before the start is refused and the position kept. One past the end is accepted,
    // and the next read there returns 0. From the end, offset -128 in a 1000-byte file goes to
    // 872.
    if (to < 0)
        return -1;
    f->position = to;
    return to;
}

sf_count_t vioRead(void* buffer, sf_count_t count, void* user)
{
    auto* f = static_cast<VirtualFile*>(user);
    if (count <= 0)
        return 0;
    const std::size_t got = readAt(f->fd, buffer, static_cast<std::size_t>(count),
                                   static_cast<std::uint64_t>(f->position));
    // Moves by what was really read, so a short read leaves the position at the true end of the
    // data.
    f->position += static_cast<sf_count_t>(got);
    return static_cast<sf_count_t>(got);
}

// The files are opened for reading only; this fills the slot in the callback table and reports
// nothing written.
sf_count_t vioWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t vioTell(void* user) { return static_cast<VirtualFile*>(user)->position; }

SF_VIRTUAL_IO* virtualIo()
{
    // One table serves every libsndfile handle, because it holds only functions; the per-handle
    // state arrives through the user pointer.
    static SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};
    return &io;
}

struct SndFileCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

} // namespace

struct AudioFile::Reader::State {
    // Declared first so that it is destroyed last: libsndfile's handle closes before the state it
    // points to, and both before the descriptor can go.
    std::shared_ptr<const AudioFile> file; // keeps the descriptor open
    std::uint64_t next = 0;                // frames handed out
    std::size_t ioFrames = 65536;
    // WAV: raw bytes of the frames fetched and not yet decoded.
    std::vector<unsigned char> raw;
    // libsndfile: its handle and a buffer of decoded doubles.
    VirtualFile virtualFile;
    // Keeps a pointer to virtualFile above, so a State must stay at one address. Moving a Reader
    // moves only the pointer to its State.
    SndFilePtr sndFile;
    std::vector<double> decoded;
    // Set when a lossy decoder stops before the announced frame count.
    bool ended = false;
};

// Defined here, as are the Reader's special members below, because destroying the unique_ptr needs
// the complete Handle or State.
AudioFile::~AudioFile() = default;

AudioFile::Reader::Reader(std::unique_ptr<State> s) : state(std::move(s)) {}
// A moved-from Reader has no State and must not be read, only assigned to or destroyed.
AudioFile::Reader::Reader(Reader&&) noexcept = default;
AudioFile::Reader& AudioFile::Reader::operator=(Reader&&) noexcept = default;
AudioFile::Reader::~Reader() = default;

std::shared_ptr<const AudioFile> AudioFile::open(const std::string& path, const AudioFileLimits& limits)
{
    // Chooses only the wording of refusals made before the content is known. A name with an
    // unlisted extension, or none, gets the WAV messages.
    const bool wavName = !hasExtension(path, {"rf64", "w64", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "oga",
                                              "opus", "m4a", "aac", "mp4"});
    // Non-blocking, and only a regular file: a named pipe or a device never holds audio,
    // and the open must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw OfflineError(wavName ? kOpenFailed : kOtherOpenFailed);
    auto handle = std::make_unique<Handle>();
    // From here the Handle owns the descriptor, so each throw below closes it.
    handle->fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw OfflineError(wavName ? kOpenFailed : kOtherOpenFailed);
    handle->size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t size = handle->size;

    // An empty file is too small for any format, and so is the start of a WAV cut short.
    if (size == 0)
        throw OfflineError(wavName ? kBadSize : kOtherBadSize);
    unsigned char head[16] = {};
    const std::size_t headBytes = readAt(fd, head, sizeof head, 0);
    // Compares only the bytes that exist: a 6-byte file starting "RIFF" is reported by its size
    // and not as an unknown format.
    if (headBytes < 12 && std::memcmp(head, "RIFF", std::min<std::size_t>(headBytes, 4)) == 0
        && (headBytes <= 8 || std::memcmp(head + 8, "WAVE", headBytes - 8) == 0))
        throw OfflineError(kBadSize);
    const bool riffWave = headBytes >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;

    // The constructor is private, so make_shared cannot call it.
    std::shared_ptr<AudioFile> file(new AudioFile());
    AudioFileInfo& info = file->fileInfo;
    // Kept in 64 bits for the duration limits below: 96000 Hz times 86400 s is 8294400000 frames,
    // more than 32 bits hold.
    const std::uint64_t maxSeconds = limits.maxSeconds;
    const char* const durationMessage = maxSeconds > 600 ? kLongDuration : kBadDuration;

    if (riffWave) {
        if (size < kMinWavBytes || (limits.maxFileBytes != 0 && size > limits.maxFileBytes))
            throw OfflineError(kBadSize);
        std::uint16_t formatTag = 0, channels = 0, blockAlign = 0, bitsPerSample = 0;
        std::uint32_t sampleRate = 0;
        bool haveData = false;
        std::uint64_t dataStart = 0;
        std::uint32_t dataSize = 0;
        // Offsets are 64-bit so a chunk size near 4 GiB cannot wrap the walk.
        std::uint64_t header = 12;
        // Visits every chunk and validates after the walk, so the format and data chunks may come
        // in either order; if one is repeated, the last wins. A tail shorter than a chunk header
        // is ignored.
        while (header + 8 <= size) {
            unsigned char h[8];
            if (readAt(fd, h, 8, header) != 8)
                throw OfflineError(kTruncated);
            const std::uint32_t chunkSize = readU32(h + 4);
            const std::uint64_t chunkData = header + 8;
            // Compared against the bytes left, a subtraction that cannot go below zero because the
            // loop condition put chunkData within the file.
            if (chunkSize > size - chunkData)
                throw OfflineError(kTruncated);
            // A format chunk under 16 bytes is skipped like an unknown one; if no other follows,
            // the tag stays 0 and the file is refused as unsupported.
            if (std::memcmp(h, "fmt ", 4) == 0 && chunkSize >= 16) {
                unsigned char d[40] = {};
                const std::size_t n = std::min<std::size_t>(chunkSize, sizeof d);
                if (readAt(fd, d, n, chunkData) != n)
                    throw OfflineError(kTruncated);
                formatTag = readU16(d);
                channels = readU16(d + 2);
                sampleRate = readU32(d + 4);
                blockAlign = readU16(d + 12);
                bitsPerSample = readU16(d + 14);
                // The extensible layout carries the real format in the first two bytes of its
                // sub-format identifier, which only a full 40-byte chunk has.
                if (chunkSize >= 40 && formatTag == kFormatExtensible)
                    formatTag = readU16(d + 24);
            } else if (std::memcmp(h, "data", 4) == 0) {
                haveData = true;
                dataStart = chunkData;
                dataSize = chunkSize;
            }
            // Chunks are padded to an even length that their size field leaves out: 5 bytes of
            // data at offset 20 put the next header at 26.
            header = chunkData + chunkSize + (chunkSize & 1u);
        }
        const bool pcmOk = formatTag == kFormatPcm && (bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
        const bool floatOk = formatTag == kFormatFloat && (bitsPerSample == 32 || bitsPerSample == 64);
        // The order matters: once the channel count and bit depth have passed, the frame size must
        // equal at least 2, so the remainder never divides by zero. 24-bit stereo must say 2 * 24
        // / 8 = 6.
        if (!haveData || dataSize == 0 || (channels != 1 && channels != 2) || sampleRate < 16000 || sampleRate > 96000
            || !(pcmOk || floatOk) || blockAlign != channels * bitsPerSample / 8 || dataSize % blockAlign != 0)
            throw OfflineError(kUnsupported);
        const std::uint32_t frames = dataSize / blockAlign;
        // At least a tenth of a second: 4410 frames at 44100 Hz. With a 600 s limit the same rate
        // allows up to 26460000.
        if (frames < sampleRate / 10 || static_cast<std::uint64_t>(frames) > sampleRate * maxSeconds)
            throw OfflineError(durationMessage);

        handle->isWav = true;
        handle->dataStart = dataStart;
        handle->blockAlign = blockAlign;
        handle->kind = formatTag == kFormatFloat ? (bitsPerSample == 32 ? SampleKind::Float32 : SampleKind::Float64)
                       : bitsPerSample == 16     ? SampleKind::Pcm16
                       : bitsPerSample == 24     ? SampleKind::Pcm24
                                                 : SampleKind::Pcm32;
        info.format = AudioFileFormat::Wav;
        info.sampleRate = sampleRate;
        info.frames = frames;
        info.channels = channels;
        info.bits = bitsPerSample;
        info.isFloat = formatTag == kFormatFloat;
        info.compressed = false;
        // The descriptor now belongs to the AudioFile and closes with it.
        file->handle = std::move(handle);
        return file;
    }

    // Everything else is libsndfile's to recognise.
    if (looksLikeAac(head, headBytes))
        throw OfflineError(kLossy);
    // Used only to identify the file; each reader opens its own libsndfile handle later. It is
    // declared before snd so that it outlives it.
    VirtualFile probe{fd, static_cast<sf_count_t>(size), 0};
    SF_INFO sf{};
    SndFilePtr snd(sf_open_virtual(virtualIo(), SFM_READ, &sf, &probe));
    if (!snd)
        throw OfflineError(kNotAudio);
    // libsndfile packs container and sample encoding into one number; the masks separate them.
    const int major = sf.format & SF_FORMAT_TYPEMASK;
    const int sub = sf.format & SF_FORMAT_SUBMASK;
    bool lossy = false;
    switch (major) {
    // Gets here when libsndfile recognises a WAVE variant whose first bytes are not RIFF/WAVE.
    // isWav stays false, so libsndfile decodes it too.
    case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: info.format = AudioFileFormat::Wav; break;
    case SF_FORMAT_RF64: info.format = AudioFileFormat::Rf64; break;
    case SF_FORMAT_W64: info.format = AudioFileFormat::W64; break;
    case SF_FORMAT_AIFF: info.format = AudioFileFormat::Aiff; break;
    case SF_FORMAT_FLAC: info.format = AudioFileFormat::Flac; break;
    case SF_FORMAT_MPEG: info.format = AudioFileFormat::Mp3; lossy = true; break;
    case SF_FORMAT_OGG:
        if (sub == SF_FORMAT_OPUS) {
            info.format = AudioFileFormat::Opus;
            lossy = true;
        } else if (sub == SF_FORMAT_VORBIS) {
            info.format = AudioFileFormat::Vorbis;
            lossy = true;
        } else {
            // Ogg is only a container; any codec in it other than these two is refused.
            throw OfflineError(kNotAudio);
        }
        break;
    default: throw OfflineError(kNotAudio);
    }
    if (lossy && !limits.lossy)
        throw OfflineError(kLossy);
    // Checked after the format, so an oversized lossy or unknown file is refused for what it is
    // before its size is considered.
    if (limits.maxFileBytes != 0 && size > limits.maxFileBytes)
        throw OfflineError(kOtherBadSize);

    // Stays 0 for an encoding not accepted below, which then refuses the file. Lossy formats keep
    // 0 too, but are exempt from that test.
    std::uint16_t bits = 0;
    bool isFloat = false;
    if (!lossy) {
        switch (sub) {
        case SF_FORMAT_PCM_16: bits = 16; break;
        case SF_FORMAT_PCM_24: bits = 24; break;
        // 32-bit FLAC is turned away by leaving 0, since only 16 and 24 bits are taken from FLAC.
        case SF_FORMAT_PCM_32: bits = info.format == AudioFileFormat::Flac ? 0 : 32; break;
        case SF_FORMAT_FLOAT: bits = 32; isFloat = true; break;
        case SF_FORMAT_DOUBLE: bits = 64; isFloat = true; break;
        default: break;
        }
    }
    if ((!lossy && bits == 0) || (sf.channels != 1 && sf.channels != 2) || sf.samplerate < 16000
        || sf.samplerate > 96000 || sf.frames <= 0)
        throw OfflineError(kOtherUnsupported);
    const auto rate = static_cast<std::uint32_t>(sf.samplerate);
    const auto frames = static_cast<std::uint64_t>(sf.frames);
    // For a lossy file this count may be an estimate, so the limit holds for the announced length.
    if (frames < rate / 10 || frames > static_cast<std::uint64_t>(rate) * maxSeconds)
        throw OfflineError(durationMessage);

    info.sampleRate = rate;
    info.frames = frames;
    info.channels = static_cast<std::uint16_t>(sf.channels);
    info.bits = bits;
    info.isFloat = isFloat;
    info.compressed = lossy || info.format == AudioFileFormat::Flac;
    file->handle = std::move(handle);
    return file;
}

AudioFile::Reader AudioFile::reader(std::size_t ioFrames) const
{
    auto s = std::make_unique<Reader::State>();
    s->file = shared_from_this(); // the reader keeps the file open
    // With 0 frames per fetch, the loop in read would never advance.
    s->ioFrames = std::max<std::size_t>(ioFrames, 1);
    if (!handle->isWav) {
        // Set in its final place on the heap before libsndfile receives its address. WAV readers
        // need none of this: they compute each offset from `next`.
        s->virtualFile = VirtualFile{handle->fd, static_cast<sf_count_t>(handle->size), 0};
        SF_INFO sf{};
        s->sndFile.reset(sf_open_virtual(virtualIo(), SFM_READ, &sf, &s->virtualFile));
        // The same file was recognised when it was opened, so a failure now is reported as damaged
        // content.
        if (!s->sndFile)
            throw OfflineError(kOtherTruncated);
    }
    return Reader(std::move(s));
}

// Fills `out` in fetches of at most ioFrames: 100000 frames with the default 65536 take one fetch
// of 65536 and one of 34464. Called again at the end it returns 0. A throw can leave part of `out`
// written.
std::size_t AudioFile::Reader::read(float* out, std::size_t frames)
{
    State& s = *state;
    const AudioFile& file = *s.file;
    const AudioFileInfo& info = file.info();
    const Handle& h = *file.handle;
    std::size_t done = 0;
    while (done < frames && s.next < info.frames && !s.ended) {
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({frames - done, info.frames - s.next, s.ioFrames}));
        float* o = out + 2 * done;
        const bool stereo = info.channels == 2;
        if (h.isWav) {
            const std::size_t bytes = n * h.blockAlign;
            // The buffer only grows, so later fetches of the same size or smaller allocate
            // nothing.
            s.raw.resize(std::max(s.raw.size(), bytes));
            // The offset comes from the frames already handed out, so the reader needs no file
            // position of its own.
            if (readAt(h.fd, s.raw.data(), bytes, h.dataStart + s.next * h.blockAlign) != bytes)
                throw OfflineError(kTruncated);
            // The right sample follows the left one directly: 3 bytes on for 24-bit. Ignored for
            // mono.
            const std::uint32_t rightOffset = info.bits / 8u;
            switch (h.kind) {
            case SampleKind::Pcm16: decodeFrames<SampleKind::Pcm16>(s.raw.data(), n, h.blockAlign, rightOffset, stereo, o); break;
            case SampleKind::Pcm24: decodeFrames<SampleKind::Pcm24>(s.raw.data(), n, h.blockAlign, rightOffset, stereo, o); break;
            case SampleKind::Pcm32: decodeFrames<SampleKind::Pcm32>(s.raw.data(), n, h.blockAlign, rightOffset, stereo, o); break;
            case SampleKind::Float32: decodeFrames<SampleKind::Float32>(s.raw.data(), n, h.blockAlign, rightOffset, stereo, o); break;
            case SampleKind::Float64: decodeFrames<SampleKind::Float64>(s.raw.data(), n, h.blockAlign, rightOffset, stereo, o); break;
            }
        } else {
            s.decoded.resize(std::max(s.decoded.size(), n * info.channels));
            sf_count_t got = sf_readf_double(s.sndFile.get(), s.decoded.data(), static_cast<sf_count_t>(n));
            // For lossless formats a short count means the file ends before its header said, and
            // is refused.
            if (got != static_cast<sf_count_t>(n)) {
                // A lossy stream's length is the decoder's estimate: it ends where it ends.
                if (!isLossy(info.format) || got < 0)
                    throw OfflineError(kOtherTruncated);
                // Without this flag a decoder that returns 0 frames would keep the loop running,
                // because `next` would never reach the announced count.
                s.ended = true;
            }
            n = static_cast<std::size_t>(got);
            const double* d = s.decoded.data();
            for (std::size_t i = 0; i < n; ++i) {
                // libsndfile delivers the file's own channel count, so mono frames are one value
                // apart and stereo frames two.
                const double left = d[stereo ? 2 * i : i];
                const double right = stereo ? d[2 * i + 1] : left;
                if (!isAdmissible(left) || !isAdmissible(right))
                    throw OfflineError(kOtherBadValues);
                o[2 * i] = static_cast<float>(left);
                o[2 * i + 1] = static_cast<float>(right);
            }
        }
        // Advances by the frames actually decoded, and only once the whole block has passed its
        // checks.
        s.next += n;
        done += n;
    }
    return done;
}

} // namespace kelvora
