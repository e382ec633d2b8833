#pragma once
// Loudness over time: BS.1770 short-term loudness (3 s windows of K-weighted energy, channel
// powers summed) every 100 ms, and the loudness range drawn from those values. The K-weighting
// is the LoudnessMeter's own design for the buffer's rate. Levels are LUFS floored at -90,
// ranges LU.
#include "Audio.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kelvora {

struct ShortTermLoudness {
    double firstSeconds = 3.0;   // end of the first window
    double hopSeconds = 0.1;     // between consecutive windows
    std::vector<float> lufs;     // window i ends at firstSeconds + i * hopSeconds

    double secondsAt(std::size_t i) const noexcept { return firstSeconds + static_cast<double>(i) * hopSeconds; }
};

// One value per 100 ms sub-block from the first full 3 s window on; empty for a buffer
// shorter than 3 s. The hop is the meter's sub-block (0.1 s rounded to whole frames).
// Once `cancel` (if given) is set, the measurement stops within 100 ms of audio and throws
// OfflineError "Trabajo cancelado.".
ShortTermLoudness measureShortTerm(const ensemble::Audio& audio, const std::atomic<std::uint8_t>* cancel = nullptr);

// Loudness range of a short-term series: the values above -70 LUFS, then above the gate
// 20 LU under their energy mean; the spread from the 10th to the 95th percentile. 0 when
// nothing passes the gates.
float loudnessRange(const ShortTermLoudness& shortTerm);

} // namespace kelvora
