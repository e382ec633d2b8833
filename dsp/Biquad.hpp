#pragma once
// Filter primitives of the processor. All arithmetic is double precision.
// Biquad: one transposed-direct-form-II section with normalised coefficients (a0 == 1).
// OnePole: y <- y + (x - y) * c, with c from a cut-off or a time constant.
// Every recursive state of the processor (these two, the detectors, the fades) is flushed
// to exactly 0 once its magnitude falls below kFlushBelow: a decaying state would otherwise
// end up among the subnormal numbers, which are slow on every processor, and stay there.
// That is the processor's only protection; the floating-point mode is never changed.
#include <cmath>

namespace kelvora {

constexpr double kFlushBelow = 1e-25;

// Tiny states are rare (silence), so each flush is a jump almost never taken rather than a
// select: the recursions it sits in go on without waiting for the comparison. The empty
// statement keeps the compiler from turning the jump back into a select.
#define KELVORA_RARELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#define KELVORA_KEEP_JUMP() asm volatile("")

inline double flushTiny(double v) noexcept
{
    if (KELVORA_RARELY(std::fabs(v) < kFlushBelow)) {
        KELVORA_KEEP_JUMP();
        return 0.0;
    }
    return v;
}
inline float flushTiny(float v) noexcept
{
    if (KELVORA_RARELY(std::fabs(v) < static_cast<float>(kFlushBelow))) {
        KELVORA_KEEP_JUMP();
        return 0.0f;
    }
    return v;
}

// The two states of a section are flushed together, once both are below kFlushBelow.
// Flushing one alone breaks the balance of the recursion: a low, strongly damped section
// (the loudness meter's 38 Hz high-pass) then circles just above the threshold for ever.
inline void flushStates(double& s1, double& s2) noexcept
{
    if (KELVORA_RARELY(std::fabs(s1) < kFlushBelow && std::fabs(s2) < kFlushBelow)) {
        KELVORA_KEEP_JUMP();
        s1 = s2 = 0.0;
    }
}

struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;

    void reset() noexcept { s1 = 0.0; s2 = 0.0; }

    double process(double x) noexcept
    {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        flushStates(s1, s2);
        return y;
    }
};

struct OnePole {
    double y = 0.0;
    double c = 1.0;

    void reset() noexcept { y = 0.0; }
    double process(double x) noexcept
    {
        y = flushTiny(y + (x - y) * c);
        return y;
    }
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.4142135623730951;

// c = 1 - exp(-2*pi*fc/fs)
inline double onePoleFromCutoff(double cutoffHz, double sampleRate) noexcept
{
    return 1.0 - std::exp(-2.0 * kPi * cutoffHz / sampleRate);
}

// c = 1 - exp(-1/(tau*fs))
inline double onePoleFromTime(double seconds, double sampleRate) noexcept
{
    return 1.0 - std::exp(-1.0 / (seconds * sampleRate));
}

// Cookbook shelving and peaking designs. `divisor` is D in alpha = sin(w)/D:
// sqrt(2) gives a shelf slope of 1 or a peak Q of 1/sqrt(2). 0 dB yields identity.
// They write the coefficients only; the filter state is left alone.
void designLowShelf(Biquad& f, double sampleRate, double f0, double divisor, double gainDb) noexcept;
void designHighShelf(Biquad& f, double sampleRate, double f0, double divisor, double gainDb) noexcept;
void designPeak(Biquad& f, double sampleRate, double f0, double divisor, double gainDb) noexcept;

// cos and sin of 2*pi*f0/fs, which a design at a fixed rate and frequency can compute once.
struct DesignAngle {
    double cw = 1.0, sw = 0.0;
};
DesignAngle designAngle(double sampleRate, double f0) noexcept;
void designLowShelf(Biquad& f, const DesignAngle& angle, double divisor, double gainDb) noexcept;
void designHighShelf(Biquad& f, const DesignAngle& angle, double divisor, double gainDb) noexcept;
void designPeak(Biquad& f, const DesignAngle& angle, double divisor, double gainDb) noexcept;

// Magnitude in dB of a biquad's response at `frequency` (for tests and displays).
double biquadMagnitudeDb(const Biquad& f, double sampleRate, double frequency) noexcept;

} // namespace kelvora
