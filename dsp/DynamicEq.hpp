#pragma once
// DynamicEq: the level-driven cuts for both channels, a 150 Hz low shelf then a 3800 Hz
// peak, whose (never positive) gains follow the low-end and harshness detectors. Both
// channels run in the lanes of one StereoBiquad per section. The samples are rounded to
// float between the two sections, as they are between every stage of the chain.
#include "ToneEq.hpp"

namespace kelvora {

struct DynamicEq {
    StereoBiquad lowShelf;
    StereoBiquad harshPeak;

    void reset() noexcept
    {
        lowShelf.reset();
        harshPeak.reset();
    }

    void process(float& left, float& right) noexcept
    {
        Double2 v = lowShelf.process(Double2{static_cast<double>(left), static_cast<double>(right)});
        v = Double2{static_cast<double>(static_cast<float>(v[0])), static_cast<double>(static_cast<float>(v[1]))};
        v = harshPeak.process(v);
        left = static_cast<float>(v[0]);
        right = static_cast<float>(v[1]);
    }
};

} // namespace kelvora
