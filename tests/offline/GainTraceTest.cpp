// The gain trace of a render: where in time the limiter and the clipper worked, taken from
// the render without changing it.
#include "Proposal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace kelvora {
namespace {

// 6 s at 48 kHz: soft tones, then from 3 s to 4 s a loud dense burst, then soft again.
ensemble::Audio burstMix()
{
    const uint32_t rate = 48000;
    ensemble::Audio a;
    a.sampleRate = rate;
    a.samples.resize(2 * 6 * rate);
    // The fixed seed makes the burst identical on every run. The multiplication wraps modulo 2^64,
    // and the top 53 bits divided by 2^53, less 0.5, give noise in [-0.5, 0.5).
    uint64_t noise = 1;
    for (std::size_t i = 0; i < 6u * rate; ++i) {
        const double t = static_cast<double>(i) / rate;
        noise = noise * 6364136223846793005ull + 1442695040888963407ull;
        const double n = static_cast<double>(noise >> 11) / 9007199254740992.0 - 0.5;
        const double tones = std::sin(6.283185307179586 * 110.0 * t) + 0.5 * std::sin(6.283185307179586 * 1250.0 * t);
        const bool burst = t >= 3.0 && t < 4.0;
        // The tones stay within 1.5, so the burst is at most 0.45 * 1.5 + 0.6 * 0.5 = 0.975 and
        // the soft part 0.075: the mix itself never clips.
        const double v = burst ? 0.45 * tones + 0.6 * n : 0.05 * tones;
        a.samples[2 * i] = static_cast<float>(v);
        a.samples[2 * i + 1] = static_cast<float>(0.9 * v);
    }
    return a;
}

TEST(GainTrace, ShowsWhenTheLimiterWorkedAndLeavesTheRenderAlone)
{
    const ensemble::Audio mix = burstMix();
    ChainSettings s;
    s[kTarget] = -8.0f;
    s[kStyle] = 2.0f;
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    const auto source = std::make_shared<const ensemble::Audio>(mix);
    // Both builds share this analysis and the same settings, so only the trace argument can make
    // their masters differ.
    const SourceAnalysis analysed = analyseSource(*source, cancel, progress);
    const Proposal traced = buildProposal(source, s, nullptr, cancel, progress, analysed, true);
    const Proposal plain = buildProposal(source, s, nullptr, cancel, progress, analysed);
    EXPECT_TRUE(plain.gainTrace.empty());
    EXPECT_EQ(traced.master.samples, plain.master.samples);

    const GainTrace& g = traced.gainTrace;
    ASSERT_EQ(g.sampleRate, mix.sampleRate);
    ASSERT_EQ(g.framesPerBlock, 512u);
    // Rounded up, since a last partial block also gets an entry, and the latency lengthens the
    // run: 288000 frames with no latency would give 288511 / 512 = 563 blocks.
    const std::size_t blocks = (mix.frames() + g.latencyFrames + 511) / 512;
    // Fatal on a mismatch, because the loop below indexes both vectors up to this count.
    ASSERT_EQ(g.limiterDb.size(), blocks);
    ASSERT_EQ(g.clipDb.size(), blocks);
    EXPECT_EQ(*std::max_element(g.limiterDb.begin(), g.limiterDb.end()), traced.largestLimiterDb);
    EXPECT_EQ(*std::max_element(g.clipDb.begin(), g.clipDb.end()), traced.largestClipDb);

    // Block i acts on the master from frame i * 512 - latency on.
    auto secondsOf = [&](std::size_t i) {
        // Computed in double, as the first blocks start before frame 0 when there is latency.
        return (static_cast<double>(i) * g.framesPerBlock - g.latencyFrames) / g.sampleRate;
    };
    double worstOutside = 0.0, worstInside = 0.0;
    for (std::size_t i = 0; i < blocks; ++i) {
        const double start = secondsOf(i), end = secondsOf(i + 1);
        const float work = std::max(g.limiterDb[i], g.clipDb[i]);
        // Blocks that end in the last 10 ms before the burst, straddle one of its edges or come
        // after it count for neither side.
        if (end < 2.99)
            worstOutside = std::max<double>(worstOutside, work);
        if (start >= 3.0 && end <= 4.0)
            worstInside = std::max<double>(worstInside, work);
    }
    EXPECT_GT(worstInside, 1.5) << "the burst is limited";
    EXPECT_LT(worstOutside, 0.25) << "the soft part before it is not";
    std::printf("gain trace: %zu blocks, largest reduction %.1f dB in the burst, %.2f dB before it\n", blocks,
                worstInside, worstOutside);
}

} // namespace
} // namespace kelvora
