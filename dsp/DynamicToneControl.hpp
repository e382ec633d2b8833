#pragma once
// DynamicToneControl: the detectors behind the dynamic low-end and harshness cuts. It
// watches how much of the tone stage's output power lies below 140 Hz and between 2500 and
// 8000 Hz and turns an excess share into cut depths in dB (lowReductionDb 0..4,
// harshReductionDb 0..3.5, both >= 0), which the chain's next coefficient update applies
// to the DynamicEq. Detector arithmetic is double; the two reductions are float.
#include "Biquad.hpp"
#include "FastMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kelvora {

struct DynamicToneControl {
    StereoOnePole lowSplit;       // low-pass at 140 Hz, lanes left and right
    StereoOnePole harshLowSplit;  // low-pass at 2500 Hz
    StereoOnePole harshHighSplit; // low-pass at 8000 Hz
    double powerTotal = 0.0;
    double powerLow = 0.0;
    double powerHarsh = 0.0;
    float lowReductionDb = 0.0f;
    float harshReductionDb = 0.0f;

    // Coefficients that depend only on the sample rate.
    double powerCoeff = 0.0;       // 70 ms
    float lowAttackCoeff = 0.0f;   // 25 ms
    float lowReleaseCoeff = 0.0f;  // 180 ms
    float harshAttackCoeff = 0.0f; // 12 ms
    float harshReleaseCoeff = 0.0f;// 120 ms

    // Sets the coefficients for `sampleRate` and clears the state.
    void prepare(double sampleRate) noexcept;
    void reset() noexcept;

    // A run of up to 64 frames of the tone stage's output; `lowControl` and `harshControl`
    // (percent) per frame. Split into three sweeps so the logarithms, which depend on no
    // earlier frame, do not wait behind the smoothing chains.
    static constexpr uint32_t kMaxRun = 64;
    void processRun(const float* left, const float* right, const float* lowControl, const float* harshControl,
                    uint32_t count) noexcept;
    // processRun's work, compiled into one copy per instruction set.
    __attribute__((always_inline)) inline void processRunBody(const float* left, const float* right,
                                                              const float* lowControl, const float* harshControl,
                                                              uint32_t count) noexcept;

    // One frame.
    void process(float yL, float yR, float lowControl, float harshControl) noexcept
    {
        processRun(&yL, &yR, &lowControl, &harshControl, 1);
    }

    // Per-frame values of a run.
    bool runActive[kMaxRun] = {};
    Double2 runShare[kMaxRun] = {};
    float runTarget[kMaxRun][2] = {};
};

} // namespace kelvora
