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
        float l = n == 0 ? 1.0f : 0.0f, r = n == 0 ? -0.5f : 0.0f;
        clip.process(l, r, 0.861f, 1.0f, 0.0f, 0.0f);
        h[n] = l;
        EXPECT_FLOAT_EQ(r, -0.5f * l);
    }
    EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), 16);
    for (int k = 1; k <= 16; ++k)
        EXPECT_NEAR(h[16 - k], h[16 + k], 1e-7) << k;
    double dc = 0.0;
    for (float v : h)
        dc += v;
    EXPECT_NEAR(dc, 1.0, 1e-6);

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
