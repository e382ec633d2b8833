#pragma once
// OversampledClipper: tanh saturation (`character`) and a soft clipper (`maximize`) run at
// four times the sample rate between a 65-tap interpolation filter and a 65-tap decimation
// filter (Blackman-windowed sinc, cut-off 0.45*fs). The two filters delay the signal by
// exactly 16 input samples. Samples enter and leave as float; everything inside is double.
// Both channels run side by side in the two lanes of a Double2 ({left, right}); a frame's
// four 4x values are the four pairs of a Double8, so the filters and the shaping work on
// eight lanes at once, each lane doing exactly the operations it would do alone.
// Zero-stuffing makes three of every four interpolation taps meet zeros, so the
// interpolator keeps only the input samples (times 4) and each 4x phase j sums
// kernel[j + 4m] * input[n - m] over m; the decimator keeps every processed 4x value.
// The run is compiled for several instruction sets (chosen at load time), all without
// contraction into fused multiply-add, so every machine computes the same bits.
// Frames are handled in runs of up to 64: each step sweeps the whole run, since a frame's
// shaping depends only on the input, never on earlier shaping.
// maxClipDb is the largest reduction (dB, >= 0) since the caller last zeroed it.
#include "FastMath.hpp"

#include <cstdint>

namespace kelvora {

struct OversampledClipper {
    static constexpr uint32_t kTaps = 65;
    static constexpr uint32_t kDelaySamples = 16;
    static constexpr uint32_t kInputTaps = 17; // input samples one phase's interpolation reaches
    static constexpr uint32_t kMaxRun = 64;
    static constexpr uint32_t kUpKeep = kInputTaps - 1; // earlier input samples a run needs
    static constexpr uint32_t kDownKeep = kTaps - 1;    // earlier 4x values a run needs

    double kernel[kTaps] = {};
    // The kernel spread over lane pairs. phaseKernel[m] holds kernel[4m + j] in pair j (the
    // interpolator's four phases; 0 past the end). decimationKernel[q] holds
    // kernel[4q + 4 - p] in pair p, matching four consecutive 4x values oldest first.
    // Plain arrays (loaded lane group by lane group) so the type keeps the alignment of a
    // double and may live anywhere.
    double phaseKernel[kInputTaps][8] = {};
    double decimationKernel[(kTaps - 1) / 4][8] = {};
    // Histories, oldest first: 4 * input of the last 16 frames, and the last 64 processed
    // 4x values.
    Double2 upHistory[kUpKeep] = {};
    Double2 downHistory[kDownKeep] = {};
    float maxClipDb = 0.0f;

    // Per-frame settings of one run (linear ceiling, style, maximize, character).
    struct RunSettings {
        const float* ceiling;
        const float* style;
        const float* maximize;
        const float* character;
    };

    // Computes the kernel and clears the histories; maxClipDb is left to the caller.
    void prepare() noexcept;

    // `count` (<= 64) frames in place; settings are the chain's smoothed values per frame
    // (`style` 0..2, `maximize` and `character` in percent, ceiling linear).
    void processRun(float* left, float* right, uint32_t count, const RunSettings& settings) noexcept;

    // One frame in place.
    void process(float& left, float& right, float ceiling, float style, float maximize, float character) noexcept
    {
        const RunSettings s = {&ceiling, &style, &maximize, &character};
        processRun(&left, &right, 1, s);
    }

    // A processed 4x value of one channel by age (0 = newest, up to 63).
    double downValue(uint32_t channel, uint32_t age) const noexcept { return downHistory[kDownKeep - 1 - age][channel]; }

    // exp-based constant of the last (style, ceiling) pair, kept while both are unchanged.
    float cachedStyle = -1.0f;
    float cachedCeiling = -1.0f;
    double clipCeiling = 0.0;
    // Smallest output/input ratio behind the current maxClipDb, so the logarithm is only
    // taken for a new largest reduction.
    double recordRatio = 1.0;
    float recordClipDb = 0.0f;

    // Working buffers of a run: inputs (after the kept history), shaped 4x values (after the
    // kept history) and per-frame shaping constants.
    Double2 upRun[kUpKeep + kMaxRun] = {};
    Double2 downRun[kDownKeep + 4 * kMaxRun] = {};
    struct FrameConstants {
        double knee, kneeRange, inverseKneeRange, mix, saturationScale, dry;
    };
    FrameConstants frameConstants[kMaxRun] = {};
};

} // namespace kelvora
