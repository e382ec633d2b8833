#pragma once
// ChainSettings: the mastering chain's 25 settings, indexed like input parameters 0..24
// (use the ParameterIndex names). Values are stored already limited to each parameter's
// range; a default-constructed set holds the parameter table's defaults.
#include "ParameterTable.hpp"

#include <cstdint>

namespace kelvora {

constexpr uint32_t kChainSettingCount = kInputParameterCount;

struct ChainSettings {
    float values[kChainSettingCount];

    ChainSettings() noexcept
    {
        for (uint32_t i = 0; i < kChainSettingCount; ++i)
            values[i] = kParameterTable[i].defaultValue;
    }

    float& operator[](uint32_t index) noexcept { return values[index]; }
    const float& operator[](uint32_t index) const noexcept { return values[index]; }
};

} // namespace kelvora
