// The start and the end of a master: a loud float mix still lands on its loudness target
// (the chain's first frames no longer let the unlimited input through, so the true-peak
// scaling does not follow them), no master's first 50 ms peak above the rest of it unless
// the mix does, a trailing second of digital silence stays silent, and no sample of a
// master is subnormal.
#include "Proposal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvora {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// Steady material: a kick every half second, a bass line, noise and a tone, at `peak`.
ensemble::Audio steadyMix(double seconds, double peak, uint32_t rate, uint32_t seed = 1)
{
    ensemble::Audio a;
    a.sampleRate = rate;
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> raw(frames * 2);
    double top = 1e-9, lp = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beat = std::fmod(t + 0.01, 0.5);
        const double kick = 0.7 * std::sin(kTwoPi * 55.0 * beat) * std::exp(-beat * 9.0);
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        lp += (noise - lp) * 0.2;
        const double tone = 0.15 * std::sin(kTwoPi * 440.0 * t) + 0.2 * std::sin(kTwoPi * 82.4 * t);
        raw[2 * i] = kick + tone + 0.2 * lp + 0.05 * noise;
        raw[2 * i + 1] = kick + 0.8 * tone + 0.2 * lp - 0.05 * noise;
        top = std::max({top, std::fabs(raw[2 * i]), std::fabs(raw[2 * i + 1])});
    }
    a.samples.resize(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k)
        a.samples[k] = static_cast<float>(raw[k] * peak / top);
    return a;
}

float peakOf(const ensemble::Audio& a, std::size_t fromFrame, std::size_t toFrame)
{
    float peak = 0.0f;
    for (std::size_t k = 2 * fromFrame; k < 2 * toFrame; ++k)
        peak = std::max(peak, std::fabs(a.samples[k]));
    return peak;
}

Proposal build(const ensemble::Audio& mix, int style, float target, float ceiling)
{
    ChainSettings s;
    s[kStyle] = static_cast<float>(style);
    s[kTarget] = target;
    s[kCeiling] = ceiling;
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    return buildProposal(mix, s, nullptr, cancel, progress);
}

} // namespace

TEST(MasterEdges, LoudFloatMixLandsOnItsTargets)
{
    // Peaks at +12 dBFS in a float file.
    for (const uint32_t rate : {44100u, 48000u}) {
        const ensemble::Audio mix = steadyMix(6.0, 4.0, rate);
        for (int style = 0; style < 3; ++style) {
            const Proposal p = build(mix, style, -10.0f, -1.0f);
            const float miss = p.masterReading.integratedLufs - p.targetLufs;
            std::printf("[ measured ] %u Hz %s: %.2f LUFS for %.1f, true peak %.2f dBFS\n", rate, proposalName(style),
                        p.masterReading.integratedLufs, p.targetLufs, p.truePeakDb);
            EXPECT_LT(std::fabs(miss), 0.3f) << rate << " " << proposalName(style);
            EXPECT_LE(p.truePeakDb, -1.0f + 1e-4f);
        }
    }
}

TEST(MasterEdges, StartNoLouderThanTheRestAndSilentEnd)
{
    // Moderate and hot mixes (with a little DC from the kick's shape) followed by two
    // seconds of digital silence.
    struct Row { double peak; float target; uint32_t rate; };
    for (const Row r : {Row{0.3, -14.0f, 44100}, Row{0.9, -9.0f, 48000}, Row{2.0, -12.0f, 96000}}) {
        ensemble::Audio mix = steadyMix(5.0, r.peak, r.rate, 7);
        const std::size_t music = mix.frames(), fifty = r.rate / 20;
        mix.samples.resize(mix.samples.size() + 2 * r.rate, 0.0f);
        // The mix itself does not start louder than it goes on.
        ASSERT_LE(peakOf(mix, 0, fifty), peakOf(mix, fifty, music));
        for (int style = 0; style < 3; ++style) {
            const Proposal p = build(mix, style, r.target, -1.0f);
            const float start = peakOf(p.master, 0, fifty), rest = peakOf(p.master, fifty, mix.frames());
            std::printf("[ measured ] peak %.1f %s: first 50 ms %.2f dBFS, rest %.2f dBFS\n", r.peak,
                        proposalName(style), 20 * std::log10(start), 20 * std::log10(rest));
            EXPECT_LE(start, rest) << r.peak << " " << proposalName(style);

            // The trailing silence of the mix stays silent: after the chain's tails (the DC
            // correction fades out with the signal) nothing is left that a 24-bit export
            // would keep.
            EXPECT_LT(peakOf(p.master, music + r.rate / 2, mix.frames()), 3e-8f) << proposalName(style);
            std::size_t subnormals = 0;
            for (float x : p.master.samples)
                subnormals += std::fpclassify(x) == FP_SUBNORMAL;
            EXPECT_EQ(subnormals, 0u) << proposalName(style);
        }
    }
}

} // namespace kelvora
