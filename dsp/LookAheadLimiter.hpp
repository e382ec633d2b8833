#pragma once
// LookAheadLimiter: delays the clipper's output by lookAheadSamples (5 ms) and applies a
// gain that drops at once to what the loudest sample-or-estimated-inter-sample peak in the
// look-ahead window allows and recovers with a release of 35..110 ms that follows the glue
// envelope. Positions are the chain's frame counter n; ring entries live at index n mod 4096.
// The window maximum (over n - lookAheadSamples .. n) comes from blocks of window length:
// the running maximum since the current block began and, for the block before it, the
// maxima from each position to its end, computed backwards once the block is complete.
// Every window is one suffix of the previous block and one prefix of the current one, so
// each frame costs the same few operations and no data-dependent jump (amortised O(1)).
// gain and samples are float, the inter-sample estimate is double.
#include <algorithm>
#include <cstdint>

namespace kelvora {

struct LookAheadLimiter {
    static constexpr uint32_t kRingSize = 4096;
    static constexpr uint32_t kRingMask = kRingSize - 1;

    uint32_t lookAheadSamples = 240;
    float wetRing[kRingSize][2] = {};
    float peakValue[kRingSize] = {};   // peak estimate of each position
    float suffixMax[kRingSize] = {};   // largest estimate from a position to its block's end
    uint64_t blockStart = 0;           // first position of the current block
    float prefixMax = 0.0f;            // largest estimate since blockStart
    float windowMax = 0.0f;            // over n - lookAheadSamples .. n, after process(n)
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

    // Clears the rings and the window and sets gain to 1; maxReductionDb is left to the caller.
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
    float windowMaximum() const noexcept { return windowMax; }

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
