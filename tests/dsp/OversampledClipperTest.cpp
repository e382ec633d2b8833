// The 4x clipper: transparent and linear-phase with a 16-sample delay when neither
// saturation nor clipping is asked for; shaped values bounded by the clip ceiling.
#include "Biquad.hpp"
#include "OversampledClipper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kelvora;

TEST(OversampledClipper, TransparentWithADelayOf16Samples)
{
    OversampledClipper clip;
    clip.prepare();

    // Impulse response: symmetric about sample 16 (linear phase), unity at DC, peak at 16.
    std::vector<float> h(40);
    for (size_t n = 0; n < h.size(); ++n) {
        float l = n == 0 ? 0.1f : 0.0f, r = n == 0 ? -0.05f : 0.0f;
        clip.process(l, r, 0.861f, 1.0f, 0.0f, 0.0f);
        h[n] = l;
        EXPECT_FLOAT_EQ(r, -0.5f * l);
    }
    EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), 16);
    for (int k = 1; k <= 16; ++k)
        EXPECT_NEAR(h[16 - k], h[16 + k], 1e-7) << k;
    // The window is exactly 0 at both ends: otherwise its rounding residue (about 1e-19
    // after normalisation) puts subnormal values at the start of the response.
    EXPECT_EQ(clip.kernel[0], 0.0);
    EXPECT_EQ(clip.kernel[OversampledClipper::kTaps - 1], 0.0);
    for (float v : h)
        EXPECT_NE(std::fpclassify(v), FP_SUBNORMAL);
    double dc = 0.0;
    for (float v : h)
        dc += v;
    EXPECT_NEAR(dc, 0.1, 1e-7);

    // A sine well inside the pass band comes out as itself, 16 samples late, even far
    // above the ceiling: with maximize and character at 0 nothing is shaped.
    clip.prepare();
    clip.maxClipDb = 0.0f;
    const double fs = 48000.0, f = 3000.0, amplitude = 4.0;
    double worst = 0.0;
    for (int n = 0; n < 4800; ++n) {
        float l = static_cast<float>(amplitude * std::sin(2.0 * kPi * f * n / fs));
        float r = -l;
        clip.process(l, r, 0.5f, 2.0f, 0.0f, 0.0f);
        if (n >= 100) {
            const double expected = amplitude * std::sin(2.0 * kPi * f * (n - 16) / fs);
            worst = std::max({worst, std::fabs(l - expected), std::fabs(r + expected)});
        }
    }
    EXPECT_LT(worst / amplitude, 1e-3); // pass-band flatness of the two filters: +-0.01 dB
    EXPECT_EQ(clip.maxClipDb, 0.0f);
}

TEST(OversampledClipper, SoftClipEngagesOnlyAboveTheKnee)
{
    // Knee start m = 0.8*T, T = 10^((5 - 2*style)/20) * ceiling.
    struct Row { float style, maximize, character; double amplitudeOverKnee; bool clips; };
    const Row rows[] = {
        {0, 100, 0, 0.9, false}, {1, 100, 0, 0.9, false}, {2, 100, 0, 0.9, false},
        {0, 100, 0, 1.5, true},  {1, 65, 0, 1.5, true},   {2, 100, 0, 3.0, true},
        {2, 0, 0, 3.0, false},   // maximize 0: only the (absent) saturation
    };
    const float ceiling = 0.861f;
    for (const Row& r : rows) {
        const double T = std::pow(10.0, (5.0 - 2.0 * r.style) / 20.0) * ceiling;
        OversampledClipper clip;
        clip.prepare();
        double largest = 0.0;
        for (int n = 0; n < 4800; ++n) {
            float l = static_cast<float>(r.amplitudeOverKnee * 0.8 * T * std::sin(2.0 * kPi * 440.0 * n / 48000.0));
            float rr = l;
            clip.process(l, rr, ceiling, r.style, r.maximize, r.character);
            for (uint32_t age = 0; age < OversampledClipper::kDownKeep; ++age)
                largest = std::max(largest, std::fabs(clip.downValue(0, age)));
        }
        EXPECT_EQ(clip.maxClipDb > 0.0f, r.clips) << "style " << r.style << " amplitude " << r.amplitudeOverKnee;
        // At full mix (style 2, maximize 100) the shaped 4x values never exceed T.
        if (r.style == 2 && r.maximize == 100) {
            EXPECT_LE(largest, T * (1.0 + 1e-12));
        }
    }
}

namespace {

// The 65-tap Blackman-windowed sinc with cut-off 0.225 of the 4x half band, unity at DC.
std::vector<double> clipperKernel()
{
    std::vector<double> h(65);
    double sum = 0.0;
    for (int i = 0; i <= 64; ++i) {
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / 64.0) + 0.08 * std::cos(4.0 * kPi * i / 64.0);
        const double x = (i - 32) * 0.225 * kPi;
        h[i] = w * (std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x);
        sum += h[i];
    }
    for (double& v : h)
        v /= sum;
    return h;
}

struct SteadyClip {
    double out;
    double clipDb;
};

// A constant input once both filters have filled: each 4x phase j sees the input times four
// times the sum of its own taps (j, j + 4, ...), is saturated, soft-clipped and mixed as
// written down, and the decimator weighs the four shaped phases by their taps.
SteadyClip steadyClip(double in, double ceiling, double style, double maximize, double character)
{
    const std::vector<double> h = clipperKernel();
    const double T = std::pow(10.0, (5.0 - 2.0 * style) / 20.0) * ceiling;
    const double m = 0.8 * T, o = T - m;
    const double f = (0.35 + 0.325 * style) * maximize * 0.01;
    const double g = character * 0.003, dry = 1.0 - g;
    double phaseGain[4] = {}, shaped[4] = {};
    for (int k = 0; k <= 64; ++k)
        phaseGain[k % 4] += h[k];
    SteadyClip r{0.0, 0.0};
    for (int j = 0; j < 4; ++j) {
        const double v = 4.0 * in * phaseGain[j];
        const double b = std::tanh(1.8 * v) * g / 1.8 + dry * v;
        const double c = std::fabs(b);
        const double d = c > m ? std::copysign(std::tanh((c - m) / o) * o + m, b) : b;
        shaped[j] = b + (d - b) * f;
        if (c > 1e-12)
            r.clipDb = std::max(r.clipDb, -20.0 * std::log10(std::max(std::fabs(shaped[j] / b), 1e-12)));
    }
    for (int k = 0; k <= 64; ++k)
        r.out += h[k] * shaped[(4 - k % 4) % 4];
    return r;
}

} // namespace

TEST(OversampledClipper, SteadyLevelsFollowTheKneeMixAndDrive)
{
    struct Row { double in; float ceiling, style, maximize, character; };
    const Row rows[] = {
        {0.5, 0.861f, 1, 100, 0},  // below the knee at 0.8 * 10^(3/20) * ceiling: untouched
        {1.2, 0.861f, 1, 100, 0},  // above it: shaped towards T
        {1.2, 0.861f, 1, 40, 0},   // partly mixed
        {1.2, 0.861f, 0, 100, 0},  // the style moves T and the mix
        {0.9, 0.861f, 2, 100, 0},
        {-0.9, 0.5f, 2, 70, 0},
        {0.6, 0.861f, 1, 0, 100},  // saturation alone
        {0.8, 0.7f, 2, 100, 60},   // both
    };
    for (const Row& r : rows) {
        OversampledClipper clip;
        clip.prepare();
        float left = 0.0f, right = 0.0f;
        for (int n = 0; n < 200; ++n) {
            left = right = static_cast<float>(r.in);
            clip.process(left, right, r.ceiling, r.style, r.maximize, r.character);
        }
        // The filters ring while they fill; only the settled frames count.
        clip.maxClipDb = 0.0f;
        for (int n = 0; n < 20; ++n) {
            left = right = static_cast<float>(r.in);
            clip.process(left, right, r.ceiling, r.style, r.maximize, r.character);
        }
        const SteadyClip expected = steadyClip(r.in, r.ceiling, r.style, r.maximize, r.character);
        EXPECT_NEAR(left, expected.out, 2e-6) << "in " << r.in << " style " << r.style << " maximize " << r.maximize;
        EXPECT_EQ(right, left);
        EXPECT_NEAR(clip.maxClipDb, expected.clipDb, 1e-4) << "in " << r.in << " style " << r.style;
    }
}
