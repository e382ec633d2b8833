/*
 * Loads a RIFF/WAVE file whole into memory and turns its samples into interleaved stereo floats.
 * readWavFile gets the bytes from readWholeFile, walks the chunks to learn the format and where
 * the samples lie, checks both, and only then picks the decodeFrames instantiation for the stored
 * layout. That order matters: the decoders do no bounds checks and rely on the size, alignment and
 * format tests made before them. A refusal at any stage throws OfflineError with one of the
 * messages below, and the file handle and buffers are released by unwinding.
 */
#include "WavReader.hpp"

#include "OfflineError.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {
namespace {

const char* const kOpenFailed = "No se pudo abrir el WAV. Localiza el archivo de nuevo.";
const char* const kBadSize = "WAV vacio o mayor de 512 MB.";
const char* const kNotWav = "Importa un archivo WAV PCM o float; no MP3.";
const char* const kTruncated = "WAV incompleto o danado.";
const char* const kUnsupported = "WAV no admitido: mono/estereo, 16-96 kHz, PCM 16/24/32 o float.";
const char* const kBadDuration = "Importa una mezcla entre 0.1 y 600 segundos.";
const char* const kBadValues = "El WAV contiene valores invalidos o nivel extremo.";

// The smallest useful layout: 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk
// header. readWavFile also relies on it to compare the first 12 bytes without a length check.
constexpr std::uint64_t kMinFileBytes = 44;
constexpr std::uint64_t kMaxFileBytes = 536870912; // 512 MiB
// About 18 dB over full scale. Only float files can reach it, since decoded PCM stays within -1 to
// 1.
constexpr double kMaxMagnitude = 8.0;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

struct FileCloser
{
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// These readers assemble little-endian values byte by byte, so p needs no alignment and the host's
// byte order does not matter.
std::uint16_t readU16(const unsigned char* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const unsigned char* p) noexcept
{
    // Each byte is widened before its shift; a byte of 0x80 or more moved up 24 places would
    // overflow a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
         | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t readU64(const unsigned char* p) noexcept
{
    return static_cast<std::uint64_t>(readU32(p)) | (static_cast<std::uint64_t>(readU32(p + 4)) << 32);
}

// One sample at p, as a full-scale double; the tag picks the stored layout.
enum class SampleKind { Pcm16, Pcm24, Pcm32, Float32, Float64 };

template <SampleKind kind>
double decodeSample(const unsigned char* p) noexcept
{
    if constexpr (kind == SampleKind::Pcm16) {
        // The cast through int16_t restores the sign: 0x8000 becomes -32768 and decodes to -1.0,
        // while 0x7FFF gives just under 1.0.
        return static_cast<double>(static_cast<std::int16_t>(readU16(p))) * (1.0 / 32768.0);
    } else if constexpr (kind == SampleKind::Pcm24) {
        // Place the three bytes in the top of a 32-bit word so the arithmetic shift sign-extends.
        const std::uint32_t raw = (static_cast<std::uint32_t>(p[0]) << 8)
                                | (static_cast<std::uint32_t>(p[1]) << 16)
                                | (static_cast<std::uint32_t>(p[2]) << 24);
        // Bytes FF FF FF make raw 0xFFFFFF00, which is -256 as signed; shifted down by 8 it is -1,
        // one step below zero.
        return static_cast<double>(static_cast<std::int32_t>(raw) >> 8) * (1.0 / 8388608.0);
    } else if constexpr (kind == SampleKind::Pcm32) {
        return static_cast<double>(static_cast<std::int32_t>(readU32(p))) * (1.0 / 2147483648.0);
    } else if constexpr (kind == SampleKind::Float32) {
        const std::uint32_t bits = readU32(p);
        float value;
        // Copies the bit pattern unchanged; a numeric cast would convert the integer's value
        // instead.
        std::memcpy(&value, &bits, sizeof value);
        return static_cast<double>(value);
    } else {
        const std::uint64_t bits = readU64(p);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
}

// Tested on the double, before narrowing, so a huge 64-bit sample is refused rather than converted
// to a float that cannot hold it.
bool isAdmissible(double v) noexcept
{
    return std::isfinite(v) && std::fabs(v) <= kMaxMagnitude;
}

// Requires frames * blockAlign readable bytes at data and room for 2 * frames floats at out. The
// first inadmissible sample throws, leaving out partly filled for the caller to discard.
template <SampleKind kind>
void decodeFrames(const unsigned char* data, std::uint32_t frames, std::uint32_t blockAlign,
                  std::uint32_t rightOffset, bool stereo, float* out)
{
    for (std::uint32_t i = 0; i < frames; ++i) {
        const unsigned char* frame = data + static_cast<std::size_t>(i) * blockAlign;
        const double left = decodeSample<kind>(frame);
        if (!isAdmissible(left))
            throw OfflineError(kBadValues);
        double right = left;
        if (stereo) {
            right = decodeSample<kind>(frame + rightOffset);
            if (!isAdmissible(right))
                throw OfflineError(kBadValues);
        }
        out[2 * static_cast<std::size_t>(i)] = static_cast<float>(left);
        out[2 * static_cast<std::size_t>(i) + 1] = static_cast<float>(right);
    }
}

// Opens a regular file for reading. Anything else (a named pipe, a device, a folder) is
// refused at once: the open does not wait for a writer, and such a file never holds a WAV.
std::FILE* openRegularFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    std::FILE* file = nullptr;
    // The check runs on the open descriptor, not the path, so it describes the very file that will
    // be read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        file = ::fdopen(fd, "rb");
    // Once fdopen succeeds the stream owns the descriptor; it is closed here only when the file
    // was not regular or fdopen failed.
    if (file == nullptr)
        ::close(fd);
    return file;
}

// Whether the first `count` bytes of a file agree with the start of a WAV: "RIFF", a size,
// "WAVE".
bool beginsLikeWav(const unsigned char* bytes, std::size_t count)
{
    // Bytes 4 to 7 hold the size and are skipped. A short prefix such as "RIF" agrees, and so does
    // an empty one.
    for (std::size_t i = 0; i < count && i < 12; ++i)
        if (i < 4 ? bytes[i] != "RIFF"[i] : (i >= 8 && bytes[i] != "WAVE"[i - 8]))
            return false;
    return true;
}

std::vector<unsigned char> readWholeFile(const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(openRegularFile(path));
    if (!file)
        throw OfflineError(kOpenFailed);

    // A size that cannot be determined counts as too large.
    std::uint64_t size = kMaxFileBytes + 1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long end = std::ftell(file.get());
        if (end >= 0)
            size = static_cast<std::uint64_t>(end);
    }
    if (size > kMaxFileBytes)
        throw OfflineError(kBadSize);
    // Measuring the size left the position at the end, so reading has to start over from the
    // beginning.
    std::rewind(file.get());
    if (size < kMinFileBytes) {
        // Too short for a WAV. Bytes that do not even begin like one are some other kind of
        // file and are told so; a file that does (or an empty one) is too small.
        unsigned char head[kMinFileBytes] = {};
        const std::size_t got = std::fread(head, 1, static_cast<std::size_t>(size), file.get());
        // Ten bytes of plain text give kNotWav; an empty file, a cut-off RIFF header or a short
        // read gives kBadSize.
        throw OfflineError(got == size && !beginsLikeWav(head, got) ? kNotWav : kBadSize);
    }

    std::vector<unsigned char> bytes(static_cast<std::size_t>(size), 0);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (got != bytes.size())
        throw OfflineError(kNotWav);
    return bytes;
}

} // namespace

ensemble::Audio readWavFile(const std::string& path, std::uint16_t* fileChannels)
{
    const std::vector<unsigned char> bytes = readWholeFile(path);
    const std::uint64_t size = bytes.size();
    const unsigned char* base = bytes.data();

    if (std::memcmp(base, "RIFF", 4) != 0 || std::memcmp(base + 8, "WAVE", 4) != 0)
        throw OfflineError(kNotWav);

    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    bool haveData = false;
    std::uint64_t dataStart = 0;
    std::uint32_t dataSize = 0;

    // Offsets are 64-bit so a chunk size near 4 GiB cannot wrap the walk.
    std::uint64_t header = 12;
    // The walk is bounded by the real file length; the size stored in the RIFF header is not
    // consulted. Fewer than 8 trailing bytes cannot form a chunk header and are ignored.
    while (header + 8 <= size) {
        const unsigned char* h = base + header;
        const std::uint32_t chunkSize = readU32(h + 4);
        const std::uint64_t chunkData = header + 8;
        // The loop condition keeps chunkData at or below size, so the subtraction cannot wrap.
        // This applies to every chunk visited, including ones otherwise skipped.
        if (chunkSize > size - chunkData)
            throw OfflineError(kTruncated);
        const unsigned char* d = base + chunkData;

        // Chunks may come in either order because decoding waits for the end of the walk; if one
        // repeats, the later values win. A format chunk under 16 bytes is passed over, leaving
        // zeros that the checks below refuse.
        if (std::memcmp(h, "fmt ", 4) == 0 && chunkSize >= 16) {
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
        // Chunks are padded to even length: one of 5 bytes with data at 20 puts the next header at
        // 26.
        header = chunkData + chunkSize + (chunkSize & 1u);
    }

    const bool pcmOk = formatTag == kFormatPcm
                    && (bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
    const bool floatOk = formatTag == kFormatFloat && (bitsPerSample == 32 || bitsPerSample == 64);
    // The order of the tests matters: by the time the remainder is taken, blockAlign is known to
    // match a valid format, so it is not zero. Stereo 24-bit, for instance, needs 2 * 24 / 8 = 6.
    if (!haveData || dataSize == 0 || (channels != 1 && channels != 2)
        || sampleRate < 16000 || sampleRate > 96000 || !(pcmOk || floatOk)
        || blockAlign != channels * bitsPerSample / 8 || dataSize % blockAlign != 0)
        throw OfflineError(kUnsupported);

    const std::uint32_t frames = dataSize / blockAlign;
    // At 44100 Hz this admits 4410 to 26460000 frames. The largest product, 96000 * 600, fits
    // easily in 32 bits.
    if (frames < sampleRate / 10 || frames > sampleRate * 600u)
        throw OfflineError(kBadDuration);

    ensemble::Audio audio;
    audio.sampleRate = sampleRate;
    audio.samples.resize(static_cast<std::size_t>(frames) * 2);

    const unsigned char* data = base + dataStart;
    // Bytes from the left sample to the right one within a frame, 3 for 24-bit; mono decoding
    // never uses it.
    const std::uint32_t rightOffset = bitsPerSample / 8u;
    const bool stereo = channels == 2;
    float* out = audio.samples.data();
    if (formatTag == kFormatFloat) {
        if (bitsPerSample == 32)
            decodeFrames<SampleKind::Float32>(data, frames, blockAlign, rightOffset, stereo, out);
        else
            decodeFrames<SampleKind::Float64>(data, frames, blockAlign, rightOffset, stereo, out);
    } else if (bitsPerSample == 16) {
        decodeFrames<SampleKind::Pcm16>(data, frames, blockAlign, rightOffset, stereo, out);
    } else if (bitsPerSample == 24) {
        decodeFrames<SampleKind::Pcm24>(data, frames, blockAlign, rightOffset, stereo, out);
    } else {
        decodeFrames<SampleKind::Pcm32>(data, frames, blockAlign, rightOffset, stereo, out);
    }
    // Set only after decoding has succeeded, so a refusal leaves the caller's variable untouched.
    if (fileChannels != nullptr)
        *fileChannels = channels;
    return audio;
}

} // namespace kelvora
