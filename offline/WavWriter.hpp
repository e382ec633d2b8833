#pragma once

#include "Audio.hpp"
#include "AudioSource.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvora {

// Writes `audio` × `gain` as a 24-bit stereo PCM WAV at the buffer's sample rate. The bytes go
// to a uniquely named temporary file next to `path`, which a rename then moves over `path`
// once they are on the disk (the folder is flushed after the rename too), so an existing
// destination is either replaced by a complete file or left untouched, even by a power cut.
// Throws OfflineError with the user's message on any refusal or failure.
// A caller that can stop its job passes `cancel`: once set, the write stops at the next
// buffer, the temporary file is removed and "Trabajo cancelado." is thrown. `progress`, if
// given, runs from 0 to 100 percent of the samples written. The plug-in's export passes
// neither: it does not poll.
void writeWavFile(const std::string& path, const ensemble::Audio& audio, float gain,
                  const std::atomic<std::uint8_t>* cancel = nullptr, std::atomic<float>* progress = nullptr);

// The same from any source, read block by block, of any length: over 4 GiB of samples the
// file is written as RF64 (a WAV whose sizes are 64-bit). `tap`, if given, also receives
// every frame as read (before the gain), in order. A non-finite sample stops the write with
// "El audio generado contiene valores invalidos.".
void writeWavFile(const std::string& path, const AudioSource& source, float gain,
                  const std::atomic<std::uint8_t>* cancel = nullptr, std::atomic<float>* progress = nullptr,
                  const std::function<void(const float*, std::size_t)>& tap = {});

// The 24-bit code the export writes for a sample value: clamped just under full scale, times
// 8388607, rounded half away from zero (std::round for this range, without a library call:
// the conversion truncates and the difference to it is exact).
inline std::int32_t pcm24Code(double value) noexcept
{
    constexpr double kClampLimit = 0.999999;
    const double x = (value < -kClampLimit ? -kClampLimit : value > kClampLimit ? kClampLimit : value) * 8388607.0;
    std::int32_t q = static_cast<std::int32_t>(x);
    const double rest = x - static_cast<double>(q);
    q += (rest >= 0.5) - (rest <= -0.5);
    return q;
}

// A name for a temporary file next to `path`, unique within the process and unlikely to be
// taken: "<path>.kelvora-<tick>-<count>.tmp".
std::string temporaryPathNextTo(const std::string& path);

// A stereo WAV header for `frames` frames of PCM (`bytesPerSample` 2, 3 or 4) or 32-bit float:
// RIFF, or RF64 (its "ds64" chunk carrying the 64-bit sizes) when `rf64`. Float data gets the
// 18-byte format chunk and the "fact" chunk its format asks for.
std::string wavHeader(std::uint32_t sampleRate, std::uint64_t frames, std::uint32_t bytesPerSample, bool isFloat,
                      bool rf64);

// The header writeWavFile puts before `frames` frames at `sampleRate`: 24-bit PCM, RIFF while
// the sizes fit 32 bits, RF64 beyond.
std::string wavHeaderFor(std::uint32_t sampleRate, std::uint64_t frames);

// Saves a plain-text report to `path` the same way: a temporary file of this save's own next
// to the destination, flushed to the disk, then a rename. Throws OfflineError with the user's
// message on failure.
void saveReport(const std::string& path, const std::string& text);

// True when the two paths name the same file: equal as strings, or both readable with the
// same device and inode (hard links, "./" prefixes, symbolic links). False when either does
// not exist yet.
bool isSameFile(const std::string& a, const std::string& b);

} // namespace kelvora
