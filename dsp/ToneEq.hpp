#pragma once
// ToneEq: the static tone equaliser for both channels, four sections in series (140 Hz low
// shelf, 380 Hz peak, 1900 Hz peak, 6500 Hz high shelf). Left and right always share the
// coefficients, so each section runs both channels in the two lanes of a Double2: every
// lane performs exactly a Biquad's operations, flush included. Samples enter and leave as
// float; the filtering between them is double. The chain rewrites the coefficients every
// 64 samples and never touches the states except in prepare.
#include "Biquad.hpp"
#include "FastMath.hpp"

namespace kelvora {

struct StereoBiquad {
    // Coefficients repeated in both lanes.
    Double2 b0 = {1.0, 1.0}, b1 = {0.0, 0.0}, b2 = {0.0, 0.0}, a1 = {0.0, 0.0}, a2 = {0.0, 0.0};
    Double2 s1 = {0.0, 0.0}, s2 = {0.0, 0.0};

    void reset() noexcept { s1 = s2 = fastmath::splat(0.0); }

    // Takes the coefficients of a designed section; the states are kept.
    void setCoefficients(const Biquad& d) noexcept
    {
        b0 = fastmath::splat(d.b0);
        b1 = fastmath::splat(d.b1);
        b2 = fastmath::splat(d.b2);
        a1 = fastmath::splat(d.a1);
        a2 = fastmath::splat(d.a2);
    }

    Biquad coefficients() const noexcept
    {
        Biquad d;
        d.b0 = b0[0];
        d.b1 = b1[0];
        d.b2 = b2[0];
        d.a1 = a1[0];
        d.a2 = a2[0];
        return d;
    }

    Double2 process(Double2 x) noexcept
    {
        const Double2 y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        // Both states of a lane together, as Biquad does.
        const auto tiny = (fastmath::abs2(s1) < kFlushBelow) & (fastmath::abs2(s2) < kFlushBelow);
        if (KELVORA_RARELY((tiny[0] | tiny[1]) != 0)) {
            KELVORA_KEEP_JUMP();
            s1 = tiny ? fastmath::splat(0.0) : s1;
            s2 = tiny ? fastmath::splat(0.0) : s2;
        }
        return y;
    }
};

struct ToneEq {
    StereoBiquad lowShelf;
    StereoBiquad lowMidPeak;
    StereoBiquad presencePeak;
    StereoBiquad highShelf;

    void reset() noexcept
    {
        lowShelf.reset();
        lowMidPeak.reset();
        presencePeak.reset();
        highShelf.reset();
    }

    void process(float& left, float& right) noexcept
    {
        Double2 v = {static_cast<double>(left), static_cast<double>(right)};
        v = lowShelf.process(v);
        v = lowMidPeak.process(v);
        v = presencePeak.process(v);
        v = highShelf.process(v);
        left = static_cast<float>(v[0]);
        right = static_cast<float>(v[1]);
    }
};

} // namespace kelvora
