#pragma once
// The one table of Kelvora Master's 39 parameters: names, symbols, units, ranges
// and defaults. Inputs are 0..24 (they double as ChainSettings in the same order),
// outputs 25..38. Everything that needs a range or a default reads it from here.
#include <cstdint>

namespace kelvora {

struct ParameterInfo {
    const char* name;
    const char* symbol;
    const char* unit;
    float minimum;
    float maximum;
    float defaultValue;
};

enum ParameterIndex : uint32_t {
    kAmount = 0, kBass, kTone, kAir, kGlue, kWidth, kTarget, kCeiling, kCharacter,
    kInput, kOutput, kStyle, kCompare, kBypass, kLearn, kPlay, kLoop, kLowControl,
    kHarshControl, kPunch, kMaximize, kMono, kBassMono, kReferenceUse, kGenre,
    kInPeak, kOutPeak, kInLufs, kOutLufs, kReduction, kProgress, kPosition,
    kDuration, kStatus, kDirty, kLowGr, kHarshGr, kClipGr, kCorrelation,
    kParameterCount
};

constexpr uint32_t kInputParameterCount = 25;
constexpr uint32_t kOutputParameterCount = kParameterCount - kInputParameterCount;

extern const ParameterInfo kParameterTable[kParameterCount];

// Indexes 11..16 and 21..24 take whole values; writes to them are rounded.
constexpr bool isIntegerParameter(uint32_t index) noexcept
{
    return (index >= kStyle && index <= kLoop) || (index >= kMono && index <= kGenre);
}

// Indexes 12..16 and 21..23 are on/off switches.
constexpr bool isBooleanParameter(uint32_t index) noexcept
{
    return (index >= kCompare && index <= kLoop) || (index >= kMono && index <= kReferenceUse);
}

constexpr bool isOutputParameter(uint32_t index) noexcept
{
    return index >= kInputParameterCount && index < kParameterCount;
}

// Clamps to the row's range, then rounds integer parameters to the nearest whole
// value (halves away from zero). A non-finite value becomes the row's default.
float limitParameterValue(uint32_t index, float value) noexcept;

// Index of the parameter with this symbol, or -1.
int findParameterBySymbol(const char* symbol) noexcept;

} // namespace kelvora
