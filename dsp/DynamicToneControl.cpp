#include "DynamicToneControl.hpp"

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

} // namespace kelvora
