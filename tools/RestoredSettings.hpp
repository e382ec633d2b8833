#pragma once
// Settings a user might have made before saving a project, for the hosts' save-and-reopen
// checks: for every input parameter a value other than its default, inside its range (the other
// state of a switch, a whole number for integer parameters). `learn` and `play` are left out: a
// project never reopens into a running analysis, and the settings restored after `play` stop
// playback as any change of sound does.
#include "ParameterTable.hpp"

#include <cmath>
#include <cstdint>

namespace kelvora_host {

inline bool isRestoredSetting(uint32_t index)
{
    return index < kelvora::kInputParameterCount && index != kelvora::kLearn && index != kelvora::kPlay;
}

inline float restoredSetting(uint32_t index)
{
    const kelvora::ParameterInfo& row = kelvora::kParameterTable[index];
    if (kelvora::isBooleanParameter(index))
        return row.defaultValue > 0.5f ? 0.0f : 1.0f;
    float value = row.minimum + 0.37f * (row.maximum - row.minimum);
    if (kelvora::isIntegerParameter(index))
        value = std::round(value);
    if (value == row.defaultValue)
        value = kelvora::isIntegerParameter(index) ? value + 1.0f : value + 0.25f * (row.maximum - value);
    return value;
}

} // namespace kelvora_host
