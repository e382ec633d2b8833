// Dynamic low/harshness detectors and the glue compressor against closed-form steady
// states: one-pole band shares for sines, the knee and ratio curve for a constant detector.
#include "DynamicToneControl.hpp"
#include "GlueCompressor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

using namespace kelvora;

namespace {

// Power gain of the one-pole low-pass y += (x - y)*c at `frequency`.
std::complex<double> onePoleResponse(double cutoff, double fs, double frequency)
{
    const double c = 1.0 - std::exp(-2.0 * kPi * cutoff / fs);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * frequency / fs);
    return c / (1.0 - (1.0 - c) * z1);
}

} // namespace

TEST(DynamicToneControl, SteadySineReachesTheShareOfItsBand)
{
    struct Row { double frequency, amplitude; float lowControl, harshControl; };
    const Row rows[] = {
        {20.0, 0.5, 100, 100},   // nearly all power below 140 Hz: just under 2.5 dB
        {20.0, 0.001, 100, 0},   // level does not matter above the 1e-7 power floor
        {60.0, 0.3, 40, 35},
        {5000.0, 0.2, 100, 100}, // inside the harsh band
        {3000.0, 0.2, 50, 100},
        {1000.0, 0.5, 100, 100}, // neither band: no cut
    };
    const double fs = 48000.0;
    for (const Row& r : rows) {
        const double lowShare = std::norm(onePoleResponse(140.0, fs, r.frequency));
        const double harshShare =
            std::norm(onePoleResponse(8000.0, fs, r.frequency) - onePoleResponse(2500.0, fs, r.frequency));
        const double expectedLow = r.lowControl * std::clamp(10.0 * std::log10(lowShare) + 5.0, 0.0, 8.0) * 0.005;
        const double expectedHarsh = r.harshControl * std::clamp(10.0 * std::log10(harshShare) + 12.0, 0.0, 10.0) * 0.0035;

        DynamicToneControl d;
        d.prepare(fs);
        for (int n = 0; n < 3 * 48000; ++n) {
            const float x = static_cast<float>(r.amplitude * std::sin(2.0 * kPi * r.frequency * n / fs));
            d.process(x, x, r.lowControl, r.harshControl);
        }
        EXPECT_NEAR(d.lowReductionDb, expectedLow, 0.03) << r.frequency << " Hz";
        EXPECT_NEAR(d.harshReductionDb, expectedHarsh, 0.03) << r.frequency << " Hz";
        if (r.frequency == 20.0 && r.lowControl == 100) {
            EXPECT_LT(d.lowReductionDb, 2.5f);
            EXPECT_GT(d.lowReductionDb, 2.4f);
        }

        // Silence: once the smoothed power is below the floor both targets are 0 and the
        // cuts decay with their release times (180 ms low, 120 ms harsh).
        int n = 0;
        while (d.powerTotal > 1e-7 && n++ < 10 * 48000)
            d.process(0.0f, 0.0f, r.lowControl, r.harshControl);
        const float lowBefore = d.lowReductionDb, harshBefore = d.harshReductionDb;
        for (int k = 0; k < static_cast<int>(0.12 * fs); ++k)
            d.process(0.0f, 0.0f, r.lowControl, r.harshControl);
        EXPECT_NEAR(d.harshReductionDb, harshBefore * std::exp(-1.0), 1e-3 * harshBefore + 1e-9);
        for (int k = 0; k < static_cast<int>(0.06 * fs); ++k)
            d.process(0.0f, 0.0f, r.lowControl, r.harshControl);
        EXPECT_NEAR(d.lowReductionDb, lowBefore * std::exp(-1.0), 1e-3 * lowBefore + 1e-9);
    }
}

TEST(DynamicToneControl, ZeroControlNeverCuts)
{
    DynamicToneControl d;
    d.prepare(44100.0);
    uint32_t seed = 7;
    for (int n = 0; n < 44100; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>((seed >> 8) / 16777216.0 - 0.5);
        const float bass = static_cast<float>(0.8 * std::sin(2.0 * kPi * 40.0 * n / 44100.0));
        d.process(bass + noise, bass - noise, 0.0f, 0.0f);
        ASSERT_EQ(d.lowReductionDb, 0.0f);
        ASSERT_EQ(d.harshReductionDb, 0.0f);
    }
}

// A Nyquist-rate square wave gives the glue detector a constant value, so the envelope
// settles exactly on it and the transient measure is 0.
TEST(GlueCompressor, StaticCurveOnAConstantDetector)
{
    struct Row { float style, glue, punch; double referenceDb, overDb, expectedGrDb; };
    const Row rows[] = {
        {1, 100, 45, -16, 0.0, (1.0 - 1.0 / 1.5) * 0.75},   // on the reference: x = 0.75 dB
        {0, 100, 45, -16, 1.5, (1.0 - 1.0 / 1.2) * 4.5 * 4.5 / 12.0},
        {0, 50, 0, -22, 6.0, (1.0 - 1.0 / 1.2) * 0.5 * 6.0},
        {1, 100, 100, -16, 20.0, 2.25},                      // limited
        {2, 100, 45, -16, 20.0, 3.0},                        // limited
        {2, 30, 45, -30, -4.0, 0.0},                         // below the knee
        {1, 0, 45, -16, 12.0, 0.0},                          // glue 0: gain stays 1
    };
    const double fs = 48000.0;
    const double c = 1.0 - std::exp(-2.0 * kPi * 150.0 / fs);
    for (const Row& r : rows) {
        // Steady |x - lowpass(x)| of an alternating signal of amplitude a: a*(2 - 2c)/(2 - c).
        const double detector = std::pow(10.0, (r.referenceDb + r.overDb) / 20.0);
        const float a = static_cast<float>(detector * (2.0 - c) / (2.0 - 2.0 * c));
        GlueCompressor g;
        g.prepare(fs);
        float minGain = 1.0f;
        for (int n = 0; n < 2 * 48000; ++n) {
            const float x = (n & 1) ? -a : a;
            g.process(x, x, r.style, r.glue, r.punch, r.referenceDb);
            minGain = std::min(minGain, g.glueGain);
        }
        // The float envelope settles within a few float steps of the detector value.
        EXPECT_NEAR(20.0 * std::log10(g.envelope), r.referenceDb + r.overDb, 5e-3);
        EXPECT_NEAR(-20.0 * std::log10(g.glueGain), r.expectedGrDb, 5e-3)
            << "style " << r.style << " glue " << r.glue << " over " << r.overDb;
        if (r.glue == 0) {
            EXPECT_EQ(minGain, 1.0f);
        }
    }
}

namespace {

// The glue compressor exactly as written down, one frame at a time: 150 Hz one-pole
// complement as detector, envelope with attack or release chosen against the previous
// envelope, 6 dB knee on the reference, ratio and limit by style, the reduction scaled by
// 1 - 0.009 * punch * transient, and a 10 ms gain glide.
struct PlainGlue {
    double fs, split, lowL = 0.0, lowR = 0.0;
    float envelope = 0.0f, gain = 1.0f, gainCoeff;
    explicit PlainGlue(double rate)
        : fs(rate), split(1.0 - std::exp(-2.0 * kPi * 150.0 / rate)),
          gainCoeff(static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * rate))))
    {
    }
    float step(float xL, float xR, double style, double glue, double punch, double referenceDb)
    {
        lowL += (xL - lowL) * split;
        lowR += (xR - lowR) * split;
        const float det = std::max({std::fabs(static_cast<float>(xL - lowL)), std::fabs(static_cast<float>(xR - lowR)), 0.0f});
        const double tau = det > envelope ? 0.04 - 0.011 * style : 0.22 - 0.065 * style;
        const float a = static_cast<float>(std::exp(-1.0 / (tau * fs)));
        envelope = envelope * a + (1.0f - a) * det;
        const float transient = std::clamp((det - envelope) / std::max(envelope, 0.001f), 0.0f, 1.0f);
        const double over = 20.0 * std::log10(std::max(static_cast<double>(envelope), 3.16228e-5)) - referenceDb;
        const double x = over > 3.0 ? over : (over > -3.0 ? (over + 3.0) * (over + 3.0) / 12.0 : 0.0);
        const double ratio = 1.2 + 0.3 * style, limit = 1.5 + 0.75 * style;
        const double gr = std::min((1.0 - 1.0 / ratio) * glue * 0.01 * x, limit);
        const double punchFactor = 1.0 - 0.009 * punch * transient;
        const float target = static_cast<float>(std::pow(10.0, -punchFactor * gr / 20.0));
        gain += (target - gain) * gainCoeff;
        return gain;
    }
};

} // namespace

TEST(GlueCompressor, PunchLetsTheTransientThrough)
{
    // A sudden step 20 dB over the reference, held, then 12 dB down and up again: while
    // the envelope trails the detector the transient measure is 1 and punch gives back up
    // to 90 % of the reduction; once it has caught up punch changes nothing.
    const double fs = 48000.0;
    auto level = [](int n) { return n < 24000 ? 1.0f : (n < 36000 ? 0.25f : 1.0f); };
    float gainAt20Ms[3] = {};
    const float punches[3] = {0.0f, 45.0f, 100.0f};
    for (int p = 0; p < 3; ++p) {
        for (float style : {0.0f, 2.0f}) {
            GlueCompressor g;
            g.prepare(fs);
            PlainGlue plain(fs);
            double worst = 0.0;
            for (int n = 0; n < 48000; ++n) {
                const float x = (n & 1) ? -level(n) : level(n);
                g.process(x, x, style, 100.0f, punches[p], -20.0);
                const float expected = plain.step(x, x, style, 100.0, punches[p], -20.0);
                worst = std::max(worst, std::fabs(static_cast<double>(g.glueGain) - expected));
                if (n == 959 && style == 0.0f)
                    gainAt20Ms[p] = g.glueGain;
            }
            EXPECT_LT(worst, 1e-5) << "punch " << punches[p] << " style " << style;
        }
    }
    std::printf("glue gain 20 ms into a step: punch 0 %.4f, 45 %.4f, 100 %.4f\n", gainAt20Ms[0], gainAt20Ms[1],
                gainAt20Ms[2]);
    EXPECT_LT(gainAt20Ms[0], gainAt20Ms[1]);
    EXPECT_LT(gainAt20Ms[1], gainAt20Ms[2]);
}
