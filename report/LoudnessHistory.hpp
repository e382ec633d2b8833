#pragma once
// Loudness over time: BS.1770 short-term loudness (3 s windows of K-weighted energy, channel
// powers summed) every 100 ms, and the loudness range drawn from those values. The K-weighting
// is the LoudnessMeter's own design for the buffer's rate. Levels are LUFS floored at -90,
// ranges LU.
#include "Audio.hpp"
#include "Biquad.hpp"

#include <cstddef>
#include <cstdint>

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
ShortTermLoudness measureShortTerm(const ensemble::Audio& audio);

// The same for a stream fed in pieces of any size (the values do not depend on them).
class ShortTermMeter {
public:
    explicit ShortTermMeter(std::uint32_t sampleRate);
    void push(const float* interleaved, std::size_t frames);
    const ShortTermLoudness& result() const noexcept { return out; }
    ShortTermLoudness take() noexcept { return std::move(out); }

private:
    static constexpr int kSubBlocksPerWindow = 30; // 3 s of 100 ms sub-blocks
    ShortTermLoudness out;
    Biquad stage1[2];
    Biquad stage2[2];
    std::uint64_t subBlock = 0;
    double ring[kSubBlocksPerWindow] = {};
    int ringIndex = 0;
    std::uint64_t subBlocksDone = 0;
    double energy = 0.0;
    std::uint64_t inBlock = 0;
};

// Loudness range of a short-term series: the values above -70 LUFS, then above the gate
// 20 LU under their energy mean; the spread from the 10th to the 95th percentile. 0 when
// nothing passes the gates.
float loudnessRange(const ShortTermLoudness& shortTerm);

} // namespace kelvora
