// The look-ahead limiter: the gained, delayed output never exceeds the ceiling; the window
// maximum agrees with a brute-force maximum; release follows 35 ms.
#include "LookAheadLimiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

using namespace kelvora;

namespace {

// A named signal source. The sample function keeps no state of its own; randomness lives in the
// caller's seed, so a run can be repeated.
struct Material {
    const char* name;
    float (*sample)(uint64_t n, int channel, uint32_t& seed);
};

float uniform(uint32_t& seed)
{
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits give a value from -1 up to, but not including, 1.
    return static_cast<float>((seed >> 8) / 16777216.0 * 2.0 - 1.0);
}

// All four go well above the ceiling of about 0.861. Cubing the random values keeps most of them
// small with rare peaks near 8, and the first impulse at frame 7 arrives before the delay line has
// filled.
const Material kMaterials[] = {
    {"impulses", [](uint64_t n, int c, uint32_t&) { return n % 1000 == 7 ? (c ? -3.0f : 2.5f) : 0.0f; }},
    {"bursts", [](uint64_t n, int c, uint32_t& s) { return (n / 300) % 3 == 0 ? 4.0f * uniform(s) : 0.05f * uniform(s); }},
    {"random", [](uint64_t n, int c, uint32_t& s) { float u = uniform(s); return u * u * u * 8.0f; }},
    {"alternating", [](uint64_t n, int c, uint32_t&) { return (n & 1) ? 1.5f : -1.5f; }},
};

} // namespace

TEST(LookAheadLimiter, NeverExceedsTheCeilingAndWindowMaximumMatchesBruteForce)
{
    for (double fs : {16000.0, 48000.0, 192000.0}) {
        // 5 ms in frames: 80, 240 and 960 at the three rates.
        const uint32_t lookAhead = static_cast<uint32_t>(std::round(0.005 * fs));
        for (const Material& m : kMaterials) {
            LookAheadLimiter limiter;
            limiter.prepare(fs, lookAhead);
            const float ceiling = std::pow(10.0f, -1.3f / 20.0f);
            std::vector<float> peaks;
            std::vector<float> input[2];
            uint32_t seed = 99;
            for (uint64_t n = 0; n < 20000; ++n) {
                const float pL = m.sample(n, 0, seed), pR = m.sample(n, 1, seed);
                input[0].push_back(pL);
                input[1].push_back(pR);
                float wL, wR;
                // Switches every 2000 frames, so the ceiling has to hold for both envelope values
                // and across the change.
                const float envelope = (n / 2000) % 2 ? 0.3f : 0.01f;
                const float gain = limiter.process(n, pL, pR, ceiling, envelope, wL, wR);

                peaks.push_back(limiter.peakValue[n & LookAheadLimiter::kRingMask]); // this frame's estimate
                // The estimate may lie above the sample peak but never below it, otherwise the
                // gain could be too high for the sample itself.
                ASSERT_GE(peaks.back(), std::max(std::fabs(pL), std::fabs(pR)));
                // The window covers lookAhead + 1 frames, from the one now leaving the delay line
                // to the newest. Dropping the oldest would let the gain recover while its peak is
                // being output.
                const uint64_t first = n > lookAhead ? n - lookAhead : 0;
                const float brute = *std::max_element(peaks.begin() + first, peaks.end());
                ASSERT_EQ(limiter.windowMaximum(), brute) << m.name << " n " << n;

                if (n < lookAhead) {
                    ASSERT_EQ(wL, 0.0f);
                    ASSERT_EQ(wR, 0.0f);
                } else {
                    ASSERT_EQ(wL, input[0][n - lookAhead]);
                    ASSERT_EQ(wR, input[1][n - lookAhead]);
                }
                // The delayed sample is multiplied by the gain of the current frame; the small
                // factor only allows for float rounding.
                ASSERT_LE(std::fabs(wL * gain), ceiling * (1.0f + 1e-6f)) << m.name << " n " << n;
                ASSERT_LE(std::fabs(wR * gain), ceiling * (1.0f + 1e-6f)) << m.name << " n " << n;
            }
            EXPECT_GT(limiter.maxReductionDb, 0.0f);
        }
    }
}

TEST(LookAheadLimiter, GainHoldsThenReleasesWith35Milliseconds)
{
    const double fs = 48000.0;
    LookAheadLimiter limiter;
    limiter.prepare(fs, 240);
    float wL, wR;
    std::vector<float> gains;
    for (uint64_t n = 0; n < 48000; ++n) {
        const float x = n == 1000 ? 2.0f : 0.0f;
        gains.push_back(limiter.process(n, x, x, 1.0f, 0.0f, wL, wR));
        if (n == 1000 + 240) {
            EXPECT_EQ(wL, 2.0f); // the impulse leaves the delay line as the window holds it
        }
    }
    // No reduction may happen before the impulse has entered the limiter.
    EXPECT_EQ(gains[999], 1.0f);
    // Held at ceiling/peak while the impulse is in the window.
    for (uint64_t n = 1000; n <= 1240; ++n)
        ASSERT_EQ(gains[n], 0.5f) << n;
    // Halving the gain is a reduction of 6.02 dB.
    EXPECT_NEAR(limiter.maxReductionDb, 20.0 * std::log10(2.0), 1e-5);
    // Then 1 - gain falls by 1/e every 35 ms.
    const uint64_t tau = static_cast<uint64_t>(0.035 * fs);
    // Release counts from frame 1240, the last one with the impulse in the window. The missing
    // gain of 0.5 should be about 0.184 after one time constant (1680 frames) and 0.025 after
    // three.
    EXPECT_NEAR(1.0 - gains[1240 + tau], 0.5 * std::exp(-1.0), 1e-3);
    EXPECT_NEAR(1.0 - gains[1240 + 3 * tau], 0.5 * std::exp(-3.0), 1e-3);
}
