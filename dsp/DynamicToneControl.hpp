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
                    uint32_t count) noexcept
    {
        // Band powers (70 ms smoothing) and the two shares of each frame.
        for (uint32_t i = 0; i < count; ++i) {
            const Double2 y = {static_cast<double>(left[i]), static_cast<double>(right[i])};
            const Double2 low = lowSplit.process(y);
            const Double2 mid = harshLowSplit.process(y);
            const Double2 high = harshHighSplit.process(y);

            const double dL = y[0], dR = y[1];
            powerTotal += (dL * dL + dR * dR - powerTotal) * powerCoeff;
            powerLow += (low[0] * low[0] + low[1] * low[1] - powerLow) * powerCoeff;
            const Double2 band = high - mid;
            powerHarsh += (band[0] * band[0] + band[1] * band[1] - powerHarsh) * powerCoeff;
            runActive[i] = powerTotal > 1e-7;
            runShare[i] = Double2{powerLow, powerHarsh} / powerTotal; // low share, harsh share
        }

        // Targets, without jumps: the shares hover around the clamp limits on real material.
        for (uint32_t i = 0; i < count; ++i) {
            const Double2 ratio = runShare[i];
            const Double2 floor = {1e-20, 1e-20};
            const Int2 tiny = ratio <= floor; // a ratio of 1e-20 or less reads as -200 dB
            const Double2 shareDb = fastmath::log2v(fastmath::max2(ratio, floor)) * (10.0 * 0.43429448190325176);
            const Double2 levelDb = tiny ? Double2{-200.0, -200.0} : shareDb;
            const Double2 excess = fastmath::min2(fastmath::max2(levelDb + Double2{5.0, 12.0}, Double2{0.0, 0.0}),
                                                  Double2{8.0, 10.0});
            const Double2 target = Double2{static_cast<double>(lowControl[i]), static_cast<double>(harshControl[i])} *
                                   excess * Double2{0.005, 0.0035};
            runTarget[i][0] = runActive[i] ? static_cast<float>(target[0]) : 0.0f;
            runTarget[i][1] = runActive[i] ? static_cast<float>(target[1]) : 0.0f;
        }

        // Ballistics: attack while below the target, release otherwise. The attack
        // coefficient is the larger one, so the attack step is the larger result when rising
        // and the release step the larger one when falling: the larger of the two is always
        // the right one, which keeps this loop-carried path free of a choice.
        for (uint32_t i = 0; i < count; ++i) {
            const float lowStep = runTarget[i][0] - lowReductionDb;
            lowReductionDb = std::max(lowReductionDb + lowAttackCoeff * lowStep, lowReductionDb + lowReleaseCoeff * lowStep);
            const float harshStep = runTarget[i][1] - harshReductionDb;
            harshReductionDb =
                std::max(harshReductionDb + harshAttackCoeff * harshStep, harshReductionDb + harshReleaseCoeff * harshStep);
        }
    }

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
