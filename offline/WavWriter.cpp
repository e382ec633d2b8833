#include "WavWriter.hpp"

#include "FileSync.hpp"
#include "OfflineError.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {
namespace {

const char* const kBadInput = "Audio o ganancia de exportacion invalido.";
const char* const kBadSamples = "El audio generado contiene valores invalidos.";
const char* const kCannotCreate = "No se pudo escribir el WAV en esa carpeta.";
const char* const kIncomplete = "No se completo la exportacion; el archivo anterior se ha conservado.";
const char* const kCancelled = "Trabajo cancelado.";
const char* const kReportWriteFailed = "No se pudo escribir el informe.";
const char* const kReportRenameFailed = "No se pudo guardar el informe.";

constexpr std::size_t kMaxSamples = 250000000; // 1e9 bytes of floats
constexpr std::size_t kSamplesPerBuffer = 4096;
constexpr std::size_t kBytesPerSample = 3;
constexpr double kClampLimit = 0.999999;
constexpr double kFullScale24 = 8388607.0;

// std::round for the clamped range (|x| < 2^23), without a library call per sample: the
// conversion truncates and the difference to it is exact, so halves go away from zero.
inline std::int32_t roundHalfAwayFromZero(double x) noexcept
{
    std::int32_t q = static_cast<std::int32_t>(x);
    const double rest = x - static_cast<double>(q);
    q += (rest >= 0.5) - (rest <= -0.5);
    return q;
}

// Shared by every instance in the process so two writers in the same clock tick still get
// different temporary names.
std::atomic<std::uint64_t> exportCounter{0};

std::string temporaryPathFor(const std::string& path)
{
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t serial = exportCounter.fetch_add(1) + 1;
    return path + ".kelvora-" + std::to_string(tick) + "-" + std::to_string(serial) + ".tmp";
}

void putU16(unsigned char* p, std::uint32_t v) noexcept
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void putU32(unsigned char* p, std::uint32_t v) noexcept
{
    putU16(p, v & 0xFFFF);
    putU16(p + 2, v >> 16);
}

void makeHeader(unsigned char* h, std::uint32_t sampleRate, std::uint32_t dataBytes) noexcept
{
    std::copy_n("RIFF", 4, h);
    putU32(h + 4, 36 + dataBytes);
    std::copy_n("WAVE", 4, h + 8);
    std::copy_n("fmt ", 4, h + 12);
    putU32(h + 16, 16);
    putU16(h + 20, 1);  // PCM
    putU16(h + 22, 2);  // channels
    putU32(h + 24, sampleRate);
    putU32(h + 28, sampleRate * 6);
    putU16(h + 32, 6);  // bytes per frame
    putU16(h + 34, 24); // bits per sample
    std::copy_n("data", 4, h + 36);
    putU32(h + 40, dataBytes);
}

} // namespace

void writeWavFile(const std::string& path, const ensemble::Audio& audio, float gain,
                  const std::atomic<std::uint8_t>* cancel, std::atomic<float>* progress)
{
    // An empty destination would put the temporary file in the working directory and then
    // fail the rename; refuse before anything is created.
    if (path.empty())
        throw OfflineError(kCannotCreate);

    const std::size_t count = audio.samples.size();
    if (count % 2 != 0 || count < 2 || count > kMaxSamples || !std::isfinite(gain) || gain < 0.0f)
        throw OfflineError(kBadInput);
    for (float s : audio.samples)
        if (!std::isfinite(s))
            throw OfflineError(kBadSamples);

    const std::string temporary = temporaryPathFor(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        throw OfflineError(kCannotCreate);
    // The samples are gathered into our own buffer; a second stdio copy would only cost time.
    std::setvbuf(file, nullptr, _IONBF, 0);

    unsigned char header[44];
    makeHeader(header, audio.sampleRate, static_cast<std::uint32_t>(count * kBytesPerSample));
    bool good = std::fwrite(header, 1, sizeof header, file) == sizeof header;
    int failure = good ? 0 : errno; // the system's reason, to name a full disk

    unsigned char buffer[kSamplesPerBuffer * kBytesPerSample];
    const double g = static_cast<double>(gain);
    std::size_t index = 0;
    bool cancelled = false;
    while (good && index < count) {
        if (cancel != nullptr && cancel->load() != 0) {
            cancelled = true;
            break;
        }
        if (progress != nullptr)
            progress->store(static_cast<float>(100.0 * static_cast<double>(index) / static_cast<double>(count)));
        const std::size_t n = std::min(kSamplesPerBuffer, count - index);
        unsigned char* out = buffer;
        for (std::size_t i = 0; i < n; ++i) {
            double v = static_cast<double>(audio.samples[index + i]) * g;
            v = std::min(std::max(v, -kClampLimit), kClampLimit);
            const std::int32_t q = roundHalfAwayFromZero(v * kFullScale24);
            const auto u = static_cast<std::uint32_t>(q);
            out[0] = static_cast<unsigned char>(u & 0xFF);
            out[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
            out[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
            out += kBytesPerSample;
        }
        const std::size_t bytes = n * kBytesPerSample;
        good = std::fwrite(buffer, 1, bytes, file) == bytes;
        failure = good ? 0 : errno;
        index += n;
    }

    // The samples reach the disk before the rename makes them the destination, and the rename
    // reaches it before the caller goes on: a power cut then leaves the old file or the new one.
    if (good && !cancelled && !syncFile(::fileno(file))) {
        good = false;
        failure = errno;
    }
    const bool closed = std::fclose(file) == 0;
    if (!closed && failure == 0)
        failure = errno;
    if (!cancelled && good && closed && std::rename(temporary.c_str(), path.c_str()) == 0) {
        syncFolderOf(path);
        if (progress != nullptr)
            progress->store(100.0f);
        return;
    }
    if (failure == 0)
        failure = errno;
    std::remove(temporary.c_str());
    throw OfflineError(cancelled ? std::string(kCancelled) : writeFailure(kIncomplete, failure));
}

void saveReport(const std::string& path, const std::string& text)
{
    if (path.empty())
        throw OfflineError(kReportWriteFailed);

    // "x" creates the file exclusively: if the name is somehow taken, the save fails instead
    // of truncating a file that is not its own, and only a file it created is ever removed.
    const std::string temporary = temporaryPathFor(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wbx");
    if (!file)
        throw OfflineError(kReportWriteFailed);

    bool good = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // A full disk often shows only when the buffered bytes are flushed; they reach the disk
    // before the rename (see writeWavFile).
    good = good && std::fflush(file) == 0 && syncFile(::fileno(file));
    int failure = good ? 0 : errno;
    if (std::fclose(file) != 0 && good) {
        good = false;
        failure = errno;
    }
    if (!good) {
        std::remove(temporary.c_str());
        throw OfflineError(writeFailure(kReportWriteFailed, failure));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw OfflineError(kReportRenameFailed);
    }
    syncFolderOf(path);
}

bool isSameFile(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    // Non-blocking so that a named pipe cannot stall the check; closed on every path.
    const int fa = ::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool same = false;
    if (fa >= 0 && fb >= 0) {
        struct stat sa {};
        struct stat sb {};
        if (::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0)
            same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

} // namespace kelvora
