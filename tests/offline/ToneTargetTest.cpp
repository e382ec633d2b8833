// The genre targets against mixes of known tone: a mix built to read a target on the engine's
// own meter gets no correction, a brighter or darker one is corrected the right way, and a
// reference moves the master's highs in its own direction.
#include "MixAnalysis.hpp"
#include "Proposal.hpp"
#include "TonalFixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>

namespace kelvora {
namespace {

const tonal::Components& components()
{
    static const tonal::Components c = tonal::makeComponents(44100, 6.0);
    return c;
}

MixAnalysis analyse(const ensemble::Audio& a)
{
    CancelFlag never{0};
    ProgressValue progress{0.0f};
    return analyseMix(a, never, progress);
}

std::array<double, 4> generalGains()
{
    return tonal::matchedGains(components(), kGenreTargetShares[0]);
}

// The GENERAL-matched mix with each band's energy scaled.
ensemble::Audio tilted(const std::array<double, 4>& energyScale)
{
    std::array<double, 4> g = generalGains();
    for (int b = 0; b < 4; ++b)
        g[b] *= std::sqrt(energyScale[b]);
    return tonal::mixOf(components(), g);
}

const std::array<double, 4> kBrighter = {0.4, 0.7, 1.0, 3.0};
const std::array<double, 4> kDarker = {2.5, 1.4, 1.0, 0.3};

TEST(ToneTargets, AMixBuiltToATargetGetsNoCorrection)
{
    for (int g = 0; g < kGenreCount; ++g) {
        SCOPED_TRACE(genreName(g));
        // Reachable by a real spectrum: the solve throws when a component would need negative energy.
        const ensemble::Audio mix = tonal::mixOf(components(), tonal::matchedGains(components(), kGenreTargetShares[g]));
        const MixAnalysis a = analyse(mix);
        const ChannelProfile p = computeSourceProfile(a.reading, genreTargetReading(g));
        ASSERT_TRUE(p.valid);
        for (int b = 0; b < 4; ++b)
            EXPECT_NEAR(p.bandCorrectionDb[b], 0.0, 0.05) << "band " << b;
        EXPECT_NE(formatDiagnosis(a, g).find(
                      "Correccion tonal (graves/medios bajos/medios/agudos): +0.0 / +0.0 / +0.0 / +0.0 dB\n"),
                  std::string::npos);
    }
}

TEST(ToneTargets, BrighterMixesAreDarkenedAndDarkerOnesBrightened)
{
    const ChannelProfile bright = computeSourceProfile(analyse(tilted(kBrighter)).reading, genreTargetReading(0));
    const ChannelProfile dark = computeSourceProfile(analyse(tilted(kDarker)).reading, genreTargetReading(0));
    EXPECT_GT(bright.bandCorrectionDb[0], 0.3f);
    EXPECT_LT(bright.bandCorrectionDb[3], -0.3f);
    EXPECT_LT(dark.bandCorrectionDb[0], -0.3f);
    EXPECT_GT(dark.bandCorrectionDb[3], 0.3f);
}

// End to end: EQUILIBRAR of a GENERAL-matched mix steered by a bright reference comes out with a
// larger share above 4 kHz than the mix, by a dark one with a smaller share.
TEST(ToneTargets, AReferenceMovesTheHighsItsOwnWay)
{
    const ensemble::Audio mix = tilted({1.0, 1.0, 1.0, 1.0});
    CancelFlag never{0};
    ProgressValue progress{0.0f};
    const LoudnessReading source = measureBuffer(mix, never, progress, 0.0f, 100.0f);
    const auto highShare = [](const LoudnessReading& r) {
        return r.bandEnergy[3] / (r.bandEnergy[0] + r.bandEnergy[1] + r.bandEnergy[2] + r.bandEnergy[3]);
    };
    ChainSettings s;
    s[kStyle] = 1.0f;
    s[kReferenceUse] = 1.0f;
    s[kTarget] = -18.0f;
    for (const auto& [name, scale, brighter] : {std::tuple{"bright", kBrighter, true}, std::tuple{"dark", kDarker, false}}) {
        SCOPED_TRACE(name);
        const LoudnessReading reference = measureBuffer(tilted(scale), never, progress, 0.0f, 100.0f);
        const Proposal p = buildProposal(mix, s, &reference, never, progress);
        const double change = highShare(p.masterReading) / highShare(source);
        if (brighter)
            EXPECT_GT(change, 1.1);
        else
            EXPECT_LT(change, 0.9);
    }
}

} // namespace
} // namespace kelvora
