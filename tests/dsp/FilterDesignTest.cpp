// Filter designs against the closed-form responses of their analog prototypes (bilinear
// transform with the frequency prewarped at f0), and the tone stages' band gains.
#include "Biquad.hpp"
#include "MasterChain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

using namespace kelvora;

namespace {

enum class Design { LowShelf, HighShelf, Peak };

// Lets a table row choose the design function while the remaining arguments stay in the same order
// for all three.
void design(Design d, Biquad& f, double fs, double f0, double divisor, double gainDb)
{
    switch (d) {
    case Design::LowShelf: designLowShelf(f, fs, f0, divisor, gainDb); break;
    case Design::HighShelf: designHighShelf(f, fs, f0, divisor, gainDb); break;
    case Design::Peak: designPeak(f, fs, f0, divisor, gainDb); break;
    }
}

// |H| in dB of the analog prototype at the frequency the bilinear transform maps to
// `frequency`. Q = divisor / 2 for all three forms; A = 10^(gain/40).
double prototypeDb(Design d, double fs, double f0, double divisor, double gainDb, double frequency)
{
    // A is the square root of the linear gain, so A * A is the full gain: for 6 dB, A = 1.413 and
    // A * A = 1.995.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double Q = divisor / 2.0;
    // The bilinear transform bends the frequency axis, so both frequencies go through the tangent.
    // At f0 the ratio is 1, which is where design and prototype are made to meet.
    const double W = std::tan(kPi * frequency / fs) / std::tan(kPi * f0 / fs);
    const std::complex<double> s(0.0, W);
    std::complex<double> h;
    switch (d) {
    case Design::LowShelf:
        // At W = 0 this is A * A, the full gain; for large W it tends to 1, or 0 dB. At W = 1
        // numerator and denominator have equal magnitude, leaving A, which is half the gain in dB.
        h = A * (s * s + std::sqrt(A) / Q * s + A) / (A * s * s + std::sqrt(A) / Q * s + 1.0);
        break;
    case Design::HighShelf:
        // The low shelf with s replaced by 1 / s: 1 at DC and A * A towards Nyquist.
        h = A * (A * s * s + std::sqrt(A) / Q * s + 1.0) / (s * s + std::sqrt(A) / Q * s + A);
        break;
    case Design::Peak:
        // At W = 1 the terms s * s + 1 cancel and A / Q over 1 / (A * Q) leaves A * A. At both
        // ends of the axis the ratio is 1.
        h = (s * s + A / Q * s + 1.0) / (s * s + s / (A * Q) + 1.0);
        break;
    }
    return 20.0 * std::log10(std::abs(h));
}

// One hand-derived point on a response: the design's parameters, the frequency to probe and the
// gain in dB expected there.
struct KnownValue {
    Design design;
    double fs, f0, divisor, gainDb, frequency, expectedDb;
};

} // namespace

TEST(FilterDesign, KnownPlateauAndCentreGains)
{
    // Also serves as a marker in the table: a frequency equal to this value is replaced by half of
    // the row's own sample rate.
    const double nyquist = 24000.0;
    const KnownValue cases[] = {
        // Shelves reach their gain on the plateau, half of it at f0, 0 dB on the other side.
        {Design::LowShelf, 48000, 140, kSqrt2, 6.0, 0.0, 6.0},
        {Design::LowShelf, 48000, 140, kSqrt2, 6.0, 140.0, 3.0},
        {Design::LowShelf, 48000, 140, kSqrt2, 6.0, nyquist, 0.0},
        {Design::LowShelf, 48000, 150, kSqrt2, -4.0, 0.0, -4.0},
        {Design::HighShelf, 48000, 6500, kSqrt2, -4.0, nyquist, -4.0},
        {Design::HighShelf, 48000, 6500, kSqrt2, -4.0, 6500.0, -2.0},
        {Design::HighShelf, 48000, 6500, kSqrt2, -4.0, 0.0, 0.0},
        // Peaks reach their gain at f0 and are flat at DC and Nyquist.
        {Design::Peak, 48000, 1900, 1.4, 3.0, 1900.0, 3.0},
        {Design::Peak, 48000, 1900, 1.4, 3.0, 0.0, 0.0},
        {Design::Peak, 48000, 1900, 1.4, 3.0, nyquist, 0.0},
        {Design::Peak, 16000, 3800, 1.4, -3.5, 3800.0, -3.5},
        {Design::Peak, 44100, 380, 1.3, 2.5, 380.0, 2.5},
        // 0 dB is the identity everywhere.
        {Design::LowShelf, 48000, 140, kSqrt2, 0.0, 90.0, 0.0},
        {Design::HighShelf, 48000, 6500, kSqrt2, 0.0, 9000.0, 0.0},
        {Design::Peak, 48000, 1900, 1.4, 0.0, 1700.0, 0.0},
    };
    for (const KnownValue& c : cases) {
        Biquad f;
        design(c.design, f, c.fs, c.f0, c.divisor, c.gainDb);
        const double frequency = c.frequency == nyquist ? c.fs / 2.0 : c.frequency;
        EXPECT_NEAR(biquadMagnitudeDb(f, c.fs, frequency), c.expectedDb, 1e-9)
            << "design " << static_cast<int>(c.design) << " f0 " << c.f0 << " at " << frequency;
    }
}

// Checks the whole curve, where the known values only pin down single points. The rates include
// 16000 Hz, where the 6500 Hz shelf sits close to the 8000 Hz Nyquist limit and the warping is
// strongest.
TEST(FilterDesign, MatchesAnalogPrototypeAcrossTheBand)
{
    struct Row { Design design; double f0, divisor, gainDb; };
    const Row rows[] = {
        {Design::LowShelf, 140, kSqrt2, 6.0},   {Design::LowShelf, 150, kSqrt2, -4.0},
        {Design::Peak, 380, 1.3, -2.5},         {Design::Peak, 1900, 1.4, 5.4},
        {Design::Peak, 3800, 1.4, -3.5},        {Design::HighShelf, 6500, kSqrt2, 8.4},
        {Design::HighShelf, 6500, kSqrt2, -6.0},
    };
    for (double fs : {16000.0, 44100.0, 48000.0, 192000.0}) {
        for (const Row& r : rows) {
            Biquad f;
            design(r.design, f, fs, r.f0, r.divisor, r.gainDb);
            // Poles inside the unit circle even at the lowest rate.
            EXPECT_LT(std::fabs(f.a2), 1.0);
            // Together with |a2| < 1 this is the stability condition for a second-order section
            // whose feedback terms are subtracted.
            EXPECT_LT(std::fabs(f.a1), 1.0 + f.a2);
            // Steps by a constant ratio, so low and high frequencies are covered evenly on a log
            // scale. It stops short of fs / 2, where the prototype's tangent grows without bound.
            for (double frequency = 10.0; frequency < 0.499 * fs; frequency *= 1.17)
                EXPECT_NEAR(biquadMagnitudeDb(f, fs, frequency),
                            prototypeDb(r.design, fs, r.f0, r.divisor, r.gainDb, frequency), 1e-8)
                    << "fs " << fs << " f0 " << r.f0 << " at " << frequency;
        }
    }
}

TEST(Biquad, ProcessIsTheDifferenceEquationAndFlushesTinyStates)
{
    Biquad f;
    designPeak(f, 48000.0, 1900.0, 1.4, 4.0);
    // Independent direct-form-I evaluation of the same coefficients.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    uint32_t seed = 1;
    for (int n = 0; n < 2000; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const double x = (seed >> 8) / 16777216.0 - 0.5;
        // The reference feeds back its own earlier outputs and never those of the filter, so an
        // error in the filter's state cannot cancel out of the comparison.
        const double expected = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        const double y = f.process(x);
        ASSERT_NEAR(y, expected, 1e-12);
        // The older value has to be shifted before the newer one is overwritten.
        x2 = x1; x1 = x; y2 = y1; y1 = expected;
    }
}

// A decaying recursive filter would otherwise linger in the subnormal range, where arithmetic is
// slow on many processors. The states must therefore jump to exactly 0 before they get that small.
TEST(Biquad, SilenceAfterLoudMaterialDrivesTheStatesToExactlyZero)
{
    // Sections of every kind the processor runs, including the loudness meter's 38 Hz
    // high-pass (unnormalised numerator, poles close to 1), at the lowest and highest rates.
    for (const double fs : {16000.0, 48000.0, 192000.0}) {
        Biquad sections[5];
        designPeak(sections[0], fs, 1900.0, 1.4, 4.0);
        designLowShelf(sections[1], fs, 140.0, kSqrt2, -6.0);
        designHighShelf(sections[2], fs, 6500.0, kSqrt2, 3.0);
        designLowShelf(sections[3], fs, 150.0, kSqrt2, -4.0);
        LoudnessMeter meter;
        meter.reset(fs);
        // A copy, so the loop below runs this section without touching the meter. It is taken
        // after reset(fs), so that it belongs to the rate under test.
        sections[4] = meter.kStage2[0];
        for (Biquad& f : sections) {
            for (int n = 0; n < 1000; ++n)
                f.process(n % 7 == 0 ? 0.9 : -0.2);
            // Gives the states up to 20 seconds of silence and stops early once both are zero; a
            // section that never gets there fails the checks below.
            for (int n = 0; n < 20 * static_cast<int>(fs) && (f.s1 != 0.0 || f.s2 != 0.0); ++n) {
                f.process(0.0);
                ASSERT_NE(std::fpclassify(f.s1), FP_SUBNORMAL);
            }
            EXPECT_EQ(f.s1, 0.0) << fs << " b1 " << f.b1;
            EXPECT_EQ(f.s2, 0.0) << fs << " b1 " << f.b1;
        }
    }
}

TEST(ToneStages, BandGainsFollowSettingsAndProfile)
{
    struct Row {
        float bass, tone, air, amount, style;
        bool profileValid;
        float correction, lowReductionDb, harshReductionDb;
        double lowShelfDb, lowMidDb, presenceDb, highShelfDb, dynamicLowDb, dynamicHarshDb;
    };
    const Row rows[] = {
        {0, 0, 0, 70, 1, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {6, 0, 0, 70, 1, false, 0, 0, 0, 6, 0, 0, 0, 0, 0},
        {0, 3, 0, 70, 1, false, 0, 0, 0, 0, 0, 3, 1.2, 0, 0},
        {0, -3, 5, 70, 1, false, 2.5, 0, 0, 0, 0, -3, 3.8, 0, 0},      // invalid profile ignored
        {0, 0, 0, 100, 2, true, 2.5, 0, 0, 3.375, 3.375, 3.375, 3.375, 0, 0},
        {0, 0, 0, 100, 0, true, -2.0, 0, 0, -1.3, -1.3, -1.3, -1.3, 0, 0},
        {0, 0, 0, 0, 2, true, 2.5, 0, 0, 0, 0, 0, 0, 0, 0},
        {6, 2, -1, 50, 1, true, 2.5, 0, 0, 7.25, 1.25, 3.25, 1.05, 0, 0},
        {0, 0, 0, 70, 1, false, 0, 2.0, 1.5, 0, 0, 0, 0, -2.0, -1.5},
    };
    for (double fs : {48000.0, 16000.0}) {
        for (const Row& r : rows) {
            MasterChain chain;
            chain.prepare(fs);
            chain.profile = ChannelProfile();
            chain.profile.valid = r.profileValid;
            for (float& c : chain.profile.bandCorrectionDb)
                c = r.correction;
            // Settings and reductions are written straight into the chain's state, so no audio has
            // to run. All of them must be in place before updateCoefficients, which turns them
            // into filter coefficients.
            ChainSettings& s = chain.settingsCurrent;
            s[kBass] = r.bass;
            s[kTone] = r.tone;
            s[kAir] = r.air;
            s[kAmount] = r.amount;
            s[kStyle] = r.style;
            chain.dynamicTone.lowReductionDb = r.lowReductionDb;
            chain.dynamicTone.harshReductionDb = r.harshReductionDb;
            chain.updateCoefficients();
            const ToneEq& t = chain.toneEq;
            const DynamicEq& d = chain.dynamicEq;
            // Each filter is probed where its full gain appears: shelves at DC or Nyquist, peaks
            // at their centre. The dynamic filters must show the reductions with a negative sign.
            EXPECT_NEAR(biquadMagnitudeDb(t.lowShelf.coefficients(), fs, 0.0), r.lowShelfDb, 1e-5);
            EXPECT_NEAR(biquadMagnitudeDb(t.lowMidPeak.coefficients(), fs, 380.0), r.lowMidDb, 1e-5);
            EXPECT_NEAR(biquadMagnitudeDb(t.presencePeak.coefficients(), fs, 1900.0), r.presenceDb, 1e-5);
            EXPECT_NEAR(biquadMagnitudeDb(t.highShelf.coefficients(), fs, fs / 2.0), r.highShelfDb, 1e-5);
            EXPECT_NEAR(biquadMagnitudeDb(d.lowShelf.coefficients(), fs, 0.0), r.dynamicLowDb, 1e-5);
            EXPECT_NEAR(biquadMagnitudeDb(d.harshPeak.coefficients(), fs, 3800.0), r.dynamicHarshDb, 1e-5);
        }
    }
}
