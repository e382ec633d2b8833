/*
 * Turns a frequency, a divisor and a gain in dB into the five coefficients of a Biquad, and
 * computes the response they give. Overloads taking a sample rate derive the cosine and sine, then
 * forward to those taking a DesignAngle. Each design divides by its own a0, since Biquad::process
 * has no such term.
 */
#include "Biquad.hpp"

#include <complex>

namespace kelvora {

namespace {
struct DesignTerms {
    double cw, A, alpha, r;
};

DesignTerms terms(const DesignAngle& angle, double divisor, double gainDb) noexcept
{
    DesignTerms t;
    t.cw = angle.cw;
    // Divided by 40, not 20, so A is the square root of the amplitude gain: 12 dB gives A near
    // 1.995 and A * A near 3.98.
    t.A = std::pow(10.0, gainDb / 40.0);
    t.alpha = angle.sw / divisor;
    t.r = 2.0 * std::sqrt(t.A) * t.alpha;
    return t;
}
} // namespace

DesignAngle designAngle(double sampleRate, double f0) noexcept
{
    const double w = 2.0 * kPi * f0 / sampleRate;
    return DesignAngle{std::cos(w), std::sin(w)};
}

void designLowShelf(Biquad& f, double sampleRate, double f0, double divisor, double gainDb) noexcept
{
    designLowShelf(f, designAngle(sampleRate, f0), divisor, gainDb);
}

void designHighShelf(Biquad& f, double sampleRate, double f0, double divisor, double gainDb) noexcept
{
    designHighShelf(f, designAngle(sampleRate, f0), divisor, gainDb);
}

void designPeak(Biquad& f, double sampleRate, double f0, double divisor, double gainDb) noexcept
{
    designPeak(f, designAngle(sampleRate, f0), divisor, gainDb);
}

void designLowShelf(Biquad& f, const DesignAngle& angle, double divisor, double gainDb) noexcept
{
    const DesignTerms t = terms(angle, divisor, gainDb);
    const double A = t.A, cw = t.cw, r = t.r;
    // These sums give a gain of A * A at 0 Hz and 1 at half the sample rate.
    const double a0 = (A + 1) + (A - 1) * cw + r;
    f.b0 = A * ((A + 1) - (A - 1) * cw + r) / a0;
    f.b1 = 2 * A * ((A - 1) - (A + 1) * cw) / a0;
    f.b2 = A * ((A + 1) - (A - 1) * cw - r) / a0;
    f.a1 = -2 * ((A - 1) + (A + 1) * cw) / a0;
    f.a2 = ((A + 1) + (A - 1) * cw - r) / a0;
}

void designHighShelf(Biquad& f, const DesignAngle& angle, double divisor, double gainDb) noexcept
{
    const DesignTerms t = terms(angle, divisor, gainDb);
    const double A = t.A, cw = t.cw, r = t.r;
    // The low shelf mirrored in frequency: gain 1 at 0 Hz, A * A at half the sample rate.
    const double a0 = (A + 1) - (A - 1) * cw + r;
    f.b0 = A * ((A + 1) + (A - 1) * cw + r) / a0;
    f.b1 = -2 * A * ((A - 1) + (A + 1) * cw) / a0;
    f.b2 = A * ((A + 1) + (A - 1) * cw - r) / a0;
    f.a1 = 2 * ((A - 1) - (A + 1) * cw) / a0;
    f.a2 = ((A + 1) - (A - 1) * cw - r) / a0;
}

void designPeak(Biquad& f, const DesignAngle& angle, double divisor, double gainDb) noexcept
{
    const DesignTerms t = terms(angle, divisor, gainDb);
    const double A = t.A, cw = t.cw, alpha = t.alpha;
    // With alpha * A above and alpha / A below, the gain is A * A at f0.
    const double a0 = 1 + alpha / A;
    f.b0 = (1 + alpha * A) / a0;
    f.b1 = -2 * cw / a0;
    f.b2 = (1 - alpha * A) / a0;
    f.a1 = -2 * cw / a0;
    f.a2 = (1 - alpha / A) / a0;
}

double biquadMagnitudeDb(const Biquad& f, double sampleRate, double frequency) noexcept
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * frequency / sampleRate);
    const std::complex<double> z2 = z1 * z1;
    // The leading 1.0 stands for the normalised a0.
    const std::complex<double> h = (f.b0 + f.b1 * z1 + f.b2 * z2) / (1.0 + f.a1 * z1 + f.a2 * z2);
    return 20.0 * std::log10(std::abs(h));
}

} // namespace kelvora
