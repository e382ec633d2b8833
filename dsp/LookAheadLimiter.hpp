#pragma once
// LookAheadLimiter: delays the clipper's output by lookAheadSamples (5 ms) and applies a
// gain that drops at once to what the loudest sample-or-estimated-inter-sample peak in the
// look-ahead window allows and recovers with a release of 35..110 ms that follows the glue
// envelope. The window maximum is a monotonic queue (amortised O(1) per frame). Positions
// are the chain's frame counter n; ring and queue entries live at index n mod 4096.
// gain and samples are float, the inter-sample estimate is double.
#include <algorithm>
#include <cstdint>

namespace kelvora {

struct LookAheadLimiter {
    static constexpr uint32_t kRingSize = 4096;
    static constexpr uint32_t kRingMask = kRingSize - 1;

    uint32_t lookAheadSamples = 240;
    float wetRing[kRingSize][2] = {};
    float peakValue[kRingSize] = {};
    uint64_t peakTime[kRingSize] = {};
    uint64_t queueHead = 0;
    uint64_t queueTail = 0;
    float gain = 1.0f;
    float maxReductionDb = 0.0f;

    double sampleRate = 48000.0;
    // Release coefficient of the last envelope value seen.
    float cachedEnvelope = -1.0f;
    float releaseA = 0.0f;
    // Smallest gain behind the current maxReductionDb, so the logarithm is only taken for a
    // new largest reduction.
    float recordGain = 1.0f;
    float recordReductionDb = 0.0f;

    // Clears ring and queue and sets gain to 1; maxReductionDb is left to the caller.
    void prepare(double fs, uint32_t lookAhead) noexcept;

    // Stores the clipper output (pL, pR) for position n and updates the gain. Writes the
    // pair delayed by lookAheadSamples (silence before it exists) to wL, wR and returns the
    // gain to apply to it. `ceiling` is linear; `envelope` is the glue compressor's.
    float process(uint64_t n, float pL, float pR, float ceiling, float envelope, float& wL, float& wR) noexcept;

    // `count` (<= 64) frames at positions n .. n + count - 1, the same as process() frame by
    // frame: left/right hold the clipper output and receive the delayed pair, gainOut the
    // gain to apply to it. The peak estimates and release coefficients of the run are
    // computed side by side before the frame-by-frame queue and gain.
    static constexpr uint32_t kMaxRun = 64;
    void processRun(uint64_t n, float* left, float* right, const float* ceiling, const float* envelope, float* gainOut,
                    uint32_t count) noexcept;

    // Largest peak estimate over positions n - lookAheadSamples .. n (after process(n)).
    float windowMaximum() const noexcept { return peakValue[queueHead & kRingMask]; }

    // One release step towards 1, a*gain + (1 - a), held at most at `required`. Written as
    // 1 - a*(1 - gain), the same value with the rounding on the distance to 1, and set to 1
    // where a step no longer moves it (within a unit in the last place of 1): the plain form
    // stalls about 5e-5 below 1, so the reduction would never read 0 again after limiting.
    static float releasedGain(float gain, float a, float required) noexcept
    {
        const float next = 1.0f - a * (1.0f - gain);
        return std::min(next == gain ? 1.0f : next, required);
    }
};

} // namespace kelvora
