#include "DynamicToneControl.hpp"

#include <cstring>

namespace kelvora {

void DynamicToneControl::prepare(double sampleRate) noexcept
{
    lowSplit.setCoefficient(onePoleFromCutoff(140.0, sampleRate));
    harshLowSplit.setCoefficient(onePoleFromCutoff(2500.0, sampleRate));
    harshHighSplit.setCoefficient(onePoleFromCutoff(8000.0, sampleRate));
    powerCoeff = onePoleFromTime(0.07, sampleRate);
    lowAttackCoeff = static_cast<float>(onePoleFromTime(0.025, sampleRate));
    lowReleaseCoeff = static_cast<float>(onePoleFromTime(0.18, sampleRate));
    harshAttackCoeff = static_cast<float>(onePoleFromTime(0.012, sampleRate));
    harshReleaseCoeff = static_cast<float>(onePoleFromTime(0.12, sampleRate));
    reset();
}

void DynamicToneControl::reset() noexcept
{
    lowSplit.reset();
    harshLowSplit.reset();
    harshHighSplit.reset();
    powerTotal = powerLow = powerHarsh = 0.0;
    lowReductionDb = harshReductionDb = 0.0f;
}

using namespace fastmath;

inline void DynamicToneControl::processRunBody(const float* left, const float* right, const float* lowControl,
                                               const float* harshControl, uint32_t count) noexcept
{
    // Band powers (70 ms smoothing) and the two shares of each frame. The loop-carried
    // values live in locals: the stores to the run arrays could otherwise alias them and
    // force a reload every frame.
    StereoOnePole low1 = lowSplit, mid1 = harshLowSplit, high1 = harshHighSplit;
    double total = powerTotal, lowPower = powerLow, harshPower = powerHarsh;
    const double k = powerCoeff;
    for (uint32_t i = 0; i < count; ++i) {
        const Double2 y = {static_cast<double>(left[i]), static_cast<double>(right[i])};
        const Double2 low = low1.process(y);
        const Double2 mid = mid1.process(y);
        const Double2 high = high1.process(y);

        const double dL = y[0], dR = y[1];
        total = flushTiny(total + (dL * dL + dR * dR - total) * k);
        lowPower = flushTiny(lowPower + (low[0] * low[0] + low[1] * low[1] - lowPower) * k);
        const Double2 band = high - mid;
        harshPower = flushTiny(harshPower + (band[0] * band[0] + band[1] * band[1] - harshPower) * k);
        runActive[i] = total > 1e-7;
        runShare[i] = Double2{lowPower, harshPower} / total; // low share, harsh share
    }
    lowSplit = low1;
    harshLowSplit = mid1;
    harshHighSplit = high1;
    powerTotal = total;
    powerLow = lowPower;
    powerHarsh = harshPower;

    // Targets, without jumps: the shares hover around the clamp limits on real material.
    // Four frames at a time ({low, harsh} pairs), each lane as in the frame-by-frame loop.
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Double8 ratio, control;
        std::memcpy(&ratio, &runShare[i], sizeof ratio);
        for (int f = 0; f < 4; ++f) {
            control[2 * f] = static_cast<double>(lowControl[i + f]);
            control[2 * f + 1] = static_cast<double>(harshControl[i + f]);
        }
        const Double8 floor = splatV<Double8>(1e-20);
        const LaneMask<Double8> tiny = ratio <= floor;
        const Double8 shareDb = logV(maxV(ratio, floor)) * (10.0 * 0.43429448190325176);
        const Double8 levelDb = tiny ? splatV<Double8>(-200.0) : shareDb;
        const Double8 excess = minV(maxV(levelDb + Double8{5.0, 12.0, 5.0, 12.0, 5.0, 12.0, 5.0, 12.0}, splatV<Double8>(0.0)),
                                    Double8{8.0, 10.0, 8.0, 10.0, 8.0, 10.0, 8.0, 10.0});
        const Double8 target = control * excess * Double8{0.005, 0.0035, 0.005, 0.0035, 0.005, 0.0035, 0.005, 0.0035};
        for (int f = 0; f < 4; ++f) {
            runTarget[i + f][0] = runActive[i + f] ? static_cast<float>(target[2 * f]) : 0.0f;
            runTarget[i + f][1] = runActive[i + f] ? static_cast<float>(target[2 * f + 1]) : 0.0f;
        }
    }
    for (; i < count; ++i) {
        const Double2 ratio = runShare[i];
        const Double2 floor = {1e-20, 1e-20};
        const Int2 tiny = ratio <= floor; // a ratio of 1e-20 or less reads as -200 dB
        const Double2 shareDb = log2v(max2(ratio, floor)) * (10.0 * 0.43429448190325176);
        const Double2 levelDb = tiny ? Double2{-200.0, -200.0} : shareDb;
        const Double2 excess = min2(max2(levelDb + Double2{5.0, 12.0}, Double2{0.0, 0.0}), Double2{8.0, 10.0});
        const Double2 target = Double2{static_cast<double>(lowControl[i]), static_cast<double>(harshControl[i])} *
                               excess * Double2{0.005, 0.0035};
        runTarget[i][0] = runActive[i] ? static_cast<float>(target[0]) : 0.0f;
        runTarget[i][1] = runActive[i] ? static_cast<float>(target[1]) : 0.0f;
    }

    // Ballistics: attack while below the target, release otherwise. The attack
    // coefficient is the larger one, so the attack step is the larger result when rising
    // and the release step the larger one when falling: the larger of the two is always
    // the right one, which keeps this loop-carried path free of a choice.
    float lowDb = lowReductionDb, harshDb = harshReductionDb;
    for (uint32_t i = 0; i < count; ++i) {
        const float lowStep = runTarget[i][0] - lowDb;
        lowDb = flushTiny(std::max(lowDb + lowAttackCoeff * lowStep, lowDb + lowReleaseCoeff * lowStep));
        const float harshStep = runTarget[i][1] - harshDb;
        harshDb = flushTiny(std::max(harshDb + harshAttackCoeff * harshStep, harshDb + harshReleaseCoeff * harshStep));
    }
    lowReductionDb = lowDb;
    harshReductionDb = harshDb;
}

namespace {
KELVORA_CLONED
void toneControlRun(DynamicToneControl& d, const float* left, const float* right, const float* lowControl,
                    const float* harshControl, uint32_t count) noexcept
{
    d.processRunBody(left, right, lowControl, harshControl, count);
}
} // namespace

void DynamicToneControl::processRun(const float* left, const float* right, const float* lowControl,
                                    const float* harshControl, uint32_t count) noexcept
{
    toneControlRun(*this, left, right, lowControl, harshControl, count);
}

} // namespace kelvora
