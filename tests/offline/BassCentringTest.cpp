// Centring the bass in a proposal must not cancel it: a mix whose low end sits in the side
// signal (one channel's polarity inverted) keeps its bass, and the report says why; other
// mixes are still centred.
#include "Proposal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>

namespace kelvora {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;
constexpr uint32_t kRate = 48000;
constexpr double kBassHz = 40.0;
constexpr double kToneHz = 1000.0;
const std::string kSkippedNote = "Graves en contrafase: subgrave sin centrar. ";

// Four seconds of a 40 Hz bass and a 1 kHz tone; each channel gets the bass and the tone with
// its own sign (0 leaves it out), so one fixture family covers in-phase, inverted and one-sided
// low ends.
ensemble::Audio bassAndTone(double bassLeft, double bassRight, double toneLeft, double toneRight)
{
    ensemble::Audio a;
    a.sampleRate = kRate;
    const std::size_t frames = 4 * kRate;
    a.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double bass = 0.3 * std::sin(kTwoPi * kBassHz * t);
        const double tone = 0.1 * std::sin(kTwoPi * kToneHz * t);
        a.samples[2 * i] = static_cast<float>(bassLeft * bass + toneLeft * tone);
        a.samples[2 * i + 1] = static_cast<float>(bassRight * bass + toneRight * tone);
    }
    return a;
}

// Complex amplitude of one frequency in one channel over the last two seconds (a whole number
// of cycles of both test frequencies, well after every smoothing has settled).
std::complex<double> component(const ensemble::Audio& a, int channel, double hz)
{
    const std::size_t frames = a.frames();
    const std::size_t from = frames - 2 * kRate;
    std::complex<double> sum = 0.0;
    for (std::size_t i = from; i < frames; ++i)
        sum += static_cast<double>(a.samples[2 * i + channel])
               * std::polar(1.0, -kTwoPi * hz * static_cast<double>(i) / kRate);
    return sum * (2.0 / static_cast<double>(frames - from));
}

// Bass level against the tone level, dB, summed over both channels: a gain change cancels out.
double bassOverToneDb(const ensemble::Audio& a)
{
    double bass = 0.0, tone = 0.0;
    for (int c = 0; c < 2; ++c) {
        bass += std::norm(component(a, c, kBassHz));
        tone += std::norm(component(a, c, kToneHz));
    }
    return 10.0 * std::log10(bass / tone);
}

Proposal balanced(const ensemble::Audio& mix, float bassMono = 1.0f)
{
    ChainSettings s;
    s[kStyle] = 1.0f;
    s[kTarget] = -14.0f;
    s[kBassMono] = bassMono;
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    return buildProposal(mix, s, nullptr, cancel, progress);
}

bool hasNote(const Proposal& p)
{
    return p.notes.find(kSkippedNote) != std::string::npos;
}

TEST(BassCentring, InvertedLowEndKeepsItsBassAndTheReportSaysSo)
{
    const Proposal inPhase = balanced(bassAndTone(1, 1, 1, 1));
    const Proposal inverted = balanced(bassAndTone(1, -1, 1, -1));
    const double keptDb = bassOverToneDb(inverted.master) - bassOverToneDb(inverted.source.operator*());
    const double referenceDb = bassOverToneDb(inPhase.master) - bassOverToneDb(inPhase.source.operator*());
    std::printf("[ measured ] bass against tone through the master: in phase %+.2f dB, inverted %+.2f dB\n",
                referenceDb, keptDb);
    // Centring would take about 9 dB off a 40 Hz bass held in the side signal.
    EXPECT_NEAR(keptDb, referenceDb, 1.0);
    EXPECT_TRUE(hasNote(inverted));
    EXPECT_FALSE(hasNote(inPhase));
    // The bass stays out of phase, as the mix has it; the report's stereo warning covers that.
    EXPECT_LT(std::real(component(inverted.master, 0, kBassHz) * std::conj(component(inverted.master, 1, kBassHz))),
              0.0);
}

TEST(BassCentring, OtherLowEndsAreStillCentred)
{
    // Twice as much bass on the left: a third of it is side signal, which centring takes out,
    // so both channels end up with about the same bass (the one-pole leaves a little side at
    // 40 Hz). The tone is inverted on the right and as loud as the bass, so the mix as a whole
    // is negatively correlated: only the low band may decide.
    const ensemble::Audio mix = bassAndTone(1, 0.5, 3, -3);
    const Proposal unbalanced = balanced(mix);
    const double ratio = std::abs(component(unbalanced.master, 0, kBassHz)) / std::abs(component(unbalanced.master, 1, kBassHz));
    std::printf("[ measured ] left/right bass after centring %.3f (source 2.0)\n", ratio);
    EXPECT_LT(unbalanced.sourceReading.correlation, 0.0);
    EXPECT_NEAR(ratio, 1.0, 0.15);
    EXPECT_FALSE(hasNote(unbalanced));

    // With centring switched off by the user there is nothing to skip and nothing to report.
    EXPECT_FALSE(hasNote(balanced(bassAndTone(1, -1, 1, -1), 0.0f)));
}

// Four seconds of a 40 Hz bass whose right channel is `correlation` times the left one plus the
// rest in quadrature (both equally loud), under an in-phase 1 kHz tone: a low end only partly
// out of phase.
ensemble::Audio partlyInverted(double correlation)
{
    ensemble::Audio a = bassAndTone(1, 0, 1, 1);
    const double quadrature = std::sqrt(1.0 - correlation * correlation);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        a.samples[2 * i + 1] += static_cast<float>(
            0.3 * (correlation * std::sin(kTwoPi * kBassHz * t) + quadrature * std::cos(kTwoPi * kBassHz * t)));
    }
    return a;
}

TEST(BassCentring, ASignOfTheLowBandsCorrelationDecides)
{
    // Not only fully inverted low ends: any negatively correlated one keeps its side bass,
    // any positively correlated one is centred.
    struct Row {
        double correlation;
        bool kept;
    };
    for (const Row row : {Row{-0.3, true}, Row{0.3, false}}) {
        const ensemble::Audio mix = partlyInverted(row.correlation);
        CancelFlag cancel{0};
        ProgressValue progress{0.0f};
        const double measured = analyseSource(mix, cancel, progress).lowBandCorrelation;
        EXPECT_NEAR(measured, row.correlation, 0.05) << "the fixture's low band";
        const Proposal p = balanced(mix);
        EXPECT_EQ(hasNote(p), row.kept) << "low band correlation " << measured;
        // Centring takes the side part of the bass out: the right channel's bass, in
        // quadrature with the left's, comes nearer to it.
        const double apart = std::abs(component(p.master, 0, kBassHz) - component(p.master, 1, kBassHz))
                             / std::abs(component(p.master, 0, kBassHz) + component(p.master, 1, kBassHz));
        const double apartBefore = std::abs(component(mix, 0, kBassHz) - component(mix, 1, kBassHz))
                                   / std::abs(component(mix, 0, kBassHz) + component(mix, 1, kBassHz));
        std::printf("[ measured ] correlation %+.2f: side/mid bass %.3f in the mix, %.3f in the master\n", measured,
                    apartBefore, apart);
        if (row.kept)
            EXPECT_NEAR(apart, apartBefore, 0.05 * apartBefore);
        else
            EXPECT_LT(apart, 0.5 * apartBefore);
    }
}

} // namespace
} // namespace kelvora
