#pragma once
// What a master becomes on a streaming service: each master is encoded in memory to AAC
// 256 kbit/s (ffmpeg's own encoder), MP3 320 kbit/s (LAME) and Opus 160 kbit/s (libopus)
// through ffmpeg's libraries, decoded again, and measured with the engine's own true-peak
// estimate. Encoding adds inter-sample peaks, so a master at the ceiling may decode above it.
// Opus is encoded at 48 kHz, and the others at 44.1 or 48 kHz when the master's rate is
// higher (libsoxr converts). An encoder this build cannot find is reported as not checked.
#include "AudioSource.hpp"
#include "Delivery.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace kelvora {

// Encodes and decodes `master` with the three codecs. `progress` runs 0 to 100; a set
// `cancel` throws "Trabajo cancelado.".
CodecResults checkCodecs(const AudioSource& master, float ceilingDb, const std::atomic<std::uint8_t>* cancel = nullptr,
                         std::atomic<float>* progress = nullptr);

} // namespace kelvora
