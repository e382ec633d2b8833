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
#include <vector>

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
constexpr std::size_t kFramesPerBuffer = 8192;
// Data that fits a RIFF header's 32-bit sizes (with the 36 header bytes they also count).
constexpr std::uint64_t kLargestRiffData = 0xFFFFFFFFull - 36;
constexpr std::size_t kBytesPerSample = 3;

// Shared by every instance in the process so two writers in the same clock tick still get
// different temporary names.
std::atomic<std::uint64_t> exportCounter{0};

std::string temporaryPathFor(const std::string& path)
{
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t serial = exportCounter.fetch_add(1) + 1;
    return path + ".kelvora-" + std::to_string(tick) + "-" + std::to_string(serial) + ".tmp";
}

void putU16(std::string& h, std::size_t at, std::uint32_t v)
{
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void putU32(std::string& h, std::size_t at, std::uint32_t v)
{
    putU16(h, at, v & 0xFFFF);
    putU16(h, at + 2, v >> 16);
}

void putU64(std::string& h, std::size_t at, std::uint64_t v)
{
    putU32(h, at, static_cast<std::uint32_t>(v));
    putU32(h, at + 4, static_cast<std::uint32_t>(v >> 32));
}

} // namespace

std::string wavHeader(std::uint32_t rate, std::uint64_t frames, std::uint32_t bytesPerSample, bool isFloat, bool rf64)
{
    const std::uint64_t dataBytes = frames * 2 * bytesPerSample;
    std::string h;
    auto chunk = [&](const char* id, std::uint32_t size) {
        h.append(id, 4);
        h.append(4, '\0');
        putU32(h, h.size() - 4, size);
    };
    h.append(rf64 ? "RF64" : "RIFF", 4);
    h.append(4, '\0');
    h.append("WAVE", 4);
    if (rf64) {
        chunk("ds64", 28);
        h.append(28, '\0');
    }
    chunk("fmt ", isFloat ? 18 : 16);
    const std::size_t fmt = h.size();
    h.append(isFloat ? 18 : 16, '\0');
    putU16(h, fmt, isFloat ? 3 : 1);
    putU16(h, fmt + 2, 2);
    putU32(h, fmt + 4, rate);
    putU32(h, fmt + 8, rate * 2 * bytesPerSample);
    putU16(h, fmt + 12, 2 * bytesPerSample);
    putU16(h, fmt + 14, 8 * bytesPerSample);
    if (isFloat) {
        chunk("fact", 4);
        h.append(4, '\0');
        putU32(h, h.size() - 4, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(frames));
    }
    chunk("data", rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dataBytes));
    const std::uint64_t riffSize = h.size() - 8 + dataBytes;
    if (rf64) {
        putU32(h, 4, 0xFFFFFFFFu);
        putU64(h, 20, riffSize);
        putU64(h, 28, dataBytes);
        putU64(h, 36, frames);
    } else {
        putU32(h, 4, static_cast<std::uint32_t>(riffSize));
    }
    return h;
}

namespace {

// 24-bit little-endian codes of `count` samples times `gain`, clamped just under full scale.
// Returns false on a non-finite sample.
bool encode24(const float* samples, std::size_t count, double gain, unsigned char* out) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i]))
            return false;
        const std::int32_t q = pcm24Code(static_cast<double>(samples[i]) * gain);
        const auto u = static_cast<std::uint32_t>(q);
        out[0] = static_cast<unsigned char>(u & 0xFF);
        out[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
        out[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
        out += kBytesPerSample;
    }
    return true;
}

} // namespace

std::string temporaryPathNextTo(const std::string& path)
{
    return temporaryPathFor(path);
}

std::string wavHeaderFor(std::uint32_t sampleRate, std::uint64_t frames)
{
    return wavHeader(sampleRate, frames, kBytesPerSample, false, frames * 2 * kBytesPerSample > kLargestRiffData);
}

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
    writeWavFile(path, AudioSource::borrow(audio), gain, cancel, progress);
}

void writeWavFile(const std::string& path, const AudioSource& source, float gain,
                  const std::atomic<std::uint8_t>* cancel, std::atomic<float>* progress,
                  const std::function<void(const float*, std::size_t)>& tap)
{
    if (path.empty())
        throw OfflineError(kCannotCreate);
    const std::uint64_t frames = source.frames();
    if (frames == 0 || !std::isfinite(gain) || gain < 0.0f)
        throw OfflineError(kBadInput);

    const std::string temporary = temporaryPathFor(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        throw OfflineError(kCannotCreate);
    // The samples are gathered into our own buffer; a second stdio copy would only cost time.
    std::setvbuf(file, nullptr, _IONBF, 0);

    const std::string header = wavHeaderFor(source.sampleRate(), frames);
    bool good = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    int failure = good ? 0 : errno; // the system's reason, to name a full disk

    std::vector<float> block(2 * kFramesPerBuffer);
    std::vector<unsigned char> bytes(2 * kFramesPerBuffer * kBytesPerSample);
    const double g = static_cast<double>(gain);
    AudioSource::Reader reader = source.reader();
    std::uint64_t done = 0;
    bool cancelled = false;
    bool finite = true;
    try {
        while (good && done < frames) {
            if (cancel != nullptr && cancel->load() != 0) {
                cancelled = true;
                break;
            }
            if (progress != nullptr)
                progress->store(static_cast<float>(100.0 * static_cast<double>(done) / static_cast<double>(frames)));
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFramesPerBuffer, frames - done));
            const std::size_t n = reader.read(block.data(), want);
            if (n != want) {
                good = false;
                break;
            }
            if (tap)
                tap(block.data(), n);
            if (!encode24(block.data(), 2 * n, g, bytes.data())) {
                finite = false;
                break;
            }
            const std::size_t length = 2 * n * kBytesPerSample;
            good = std::fwrite(bytes.data(), 1, length, file) == length;
            failure = good ? 0 : errno;
            done += n;
        }
    } catch (...) {
        std::fclose(file);
        std::remove(temporary.c_str());
        throw;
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
    if (!cancelled && finite && good && closed && std::rename(temporary.c_str(), path.c_str()) == 0) {
        syncFolderOf(path);
        if (progress != nullptr)
            progress->store(100.0f);
        return;
    }
    if (failure == 0)
        failure = errno;
    std::remove(temporary.c_str());
    throw OfflineError(cancelled ? std::string(kCancelled)
                       : !finite ? std::string(kBadSamples)
                                 : writeFailure(kIncomplete, failure));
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
