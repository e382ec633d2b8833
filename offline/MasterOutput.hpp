#pragma once
// Delivering a master in the format a musician ships: WAV, FLAC or AIFF; 16-bit, 24-bit or
// 32-bit float; at the source's rate or converted with libsoxr (its very high quality);
// 16-bit with TPDF or noise-shaped dither. The default (24-bit WAV at the source's rate) is
// written exactly as the plug-in's export writes it. Any other format is measured as it is
// written, the values a player will decode, and written again a little lower when the
// conversion or the dither pushed its true peak over the ceiling. Levels in dB.
#include "AudioSource.hpp"
#include "LoudnessMeter.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvora {

enum class OutputContainer : std::uint8_t { Wav, Flac, Aiff };
enum class OutputBits : std::uint8_t { Pcm16, Pcm24, Float32 };
enum class Dither : std::uint8_t { None, Tpdf, Shaped };

struct OutputFormat {
    OutputContainer container = OutputContainer::Wav;
    OutputBits bits = OutputBits::Pcm24;
    std::uint32_t sampleRate = 0; // 0: the source's rate
    Dither dither = Dither::Tpdf; // 16-bit only

    // 24-bit WAV at the source's rate: the engine's own export, bit for bit.
    bool isDefault() const noexcept
    {
        return container == OutputContainer::Wav && bits == OutputBits::Pcm24 && sampleRate == 0;
    }
};

// "wav", "flac", "aiff".
const char* outputExtension(OutputContainer container) noexcept;

// "WAV 24 bits 44100 Hz", "FLAC 16 bits 44100 Hz, dither TPDF", "AIFF 32 bits float 96000 Hz".
std::string describeOutput(const OutputFormat& format, std::uint32_t sampleRate, Dither ditherUsed);

// Whether noise-shaped dither has a filter for this rate (44.1 and 48 kHz); elsewhere TPDF
// is used instead.
bool hasShapedDither(std::uint32_t sampleRate) noexcept;

// Checks a format before any work: a combination no container stores throws OfflineError
// with the user's message (FLAC has no float samples; rates outside 8-192 kHz).
void checkOutputFormat(const OutputFormat& format);

struct WrittenMaster {
    std::uint32_t sampleRate = 0;
    std::uint64_t frames = 0;
    Dither ditherUsed = Dither::None; // what the 16-bit output got (TPDF where shaping has no filter)
    bool measured = false;            // the written values were measured (any non-default format)
    LoudnessReading reading;          // when measured: the written file as a player decodes it
    float truePeakDb = -90.0f;        // when measured
    float trimDb = 0.0f;              // gain taken off to keep the true peak under the ceiling
    int writes = 0;
};

// Writes `master` to `path` (through a temporary file and a rename) in `format`. `ceilingDb`
// is the true-peak ceiling the written values must keep. `tap`, if given, receives every
// frame of the master as read (before any conversion) during the first write. Throws
// OfflineError with the user's message; "Trabajo cancelado." when `cancel` is set.
WrittenMaster writeMaster(const std::string& path, const AudioSource& master, const OutputFormat& format,
                          float ceilingDb, const std::atomic<std::uint8_t>* cancel = nullptr,
                          std::atomic<float>* progress = nullptr,
                          const std::function<void(const float*, std::size_t)>& tap = {});

} // namespace kelvora
