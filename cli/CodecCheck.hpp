#pragma once
// What a master becomes on a streaming service: each master is encoded in memory to AAC
// 256 kbit/s (ffmpeg's own encoder), MP3 320 kbit/s (LAME) and Opus 160 kbit/s (libopus)
// through ffmpeg's libraries, decoded again, and measured with the engine's own true-peak
// estimate. Encoding adds inter-sample peaks, so a master at the ceiling may decode above it.
// Opus is encoded at 48 kHz, and the others at 44.1 or 48 kHz when the master's rate is
// higher (libsoxr converts). An encoder this build cannot find is reported as not checked.
#include "AudioSource.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace kelvora {

constexpr int kCheckedCodecs = 3;

struct CodecResult {
    std::string codec;         // "AAC 256k", "MP3 320k", "Opus 160k"
    std::string encoder;       // the encoder used and its version, e.g. "LAME 3.100"
    bool checked = false;      // false: no such encoder here, nothing was measured
    float truePeakDb = -90.0f; // of the decoded signal
    std::uint64_t overs = 0;   // decoded samples above the ceiling
    bool overCeiling = false;  // true peak above the ceiling
};

using CodecResults = std::array<CodecResult, kCheckedCodecs>;

// Encodes and decodes `master` with the three codecs. `progress` runs 0 to 100; a set
// `cancel` throws "Trabajo cancelado.".
CodecResults checkCodecs(const AudioSource& master, float ceilingDb, const std::atomic<std::uint8_t>* cancel = nullptr,
                         std::atomic<float>* progress = nullptr);

// The ceiling (dBTP, to 0.1 dB) that would keep every checked codec under `ceilingDb`, given
// results measured at `ceilingDb`; equal to it when none went over.
float ceilingClearingCodecs(const CodecResults& results, float ceilingDb) noexcept;

} // namespace kelvora
