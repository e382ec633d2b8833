// The numbers behind the visual report's plots, checked against independent references:
// libebur128 for short-term loudness and loudness range, closed forms for the band energies
// of sines and white noise, and plain gains for the matched-loudness comparison.
#include "BandSpectrum.hpp"
#include "LoudnessHistory.hpp"
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "Proposal.hpp"
#include "VisualReport.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace kelvora {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

ensemble::Audio makeAudio(uint32_t rate, double seconds, const std::function<std::pair<double, double>(std::size_t)>& f)
{
    ensemble::Audio a;
    a.sampleRate = rate;
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    a.samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto [l, r] = f(i);
        a.samples[2 * i] = static_cast<float>(l);
        a.samples[2 * i + 1] = static_cast<float>(r);
    }
    return a;
}

// Uniform white noise in [-1, 1) from a fixed-seed generator; variance 1/3.
struct Noise {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    double operator()()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

// Noise plus two tones whose level moves in steps and ramps: a loudness history with shape.
ensemble::Audio movingProgramme(uint32_t rate, double seconds)
{
    Noise left, right;
    right.state = 12345;
    return makeAudio(rate, seconds, [&, rate](std::size_t i) {
        const double t = static_cast<double>(i) / rate;
        const double stepDb = -6.0 * std::floor(std::fmod(t, 8.0) / 2.0); // 0, -6, -12, -18 dB every 2 s
        const double rampDb = -10.0 + 10.0 * t / seconds;
        const double g = std::pow(10.0, (stepDb + rampDb) / 20.0);
        const double tone = 0.3 * std::sin(kTwoPi * 220.0 * t) + 0.1 * std::sin(kTwoPi * 3150.0 * t);
        return std::make_pair(g * (0.2 * left() + tone), g * (0.2 * right() + 0.8 * tone));
    });
}

struct ReferenceMeter {
    ebur128_state* st;
    ReferenceMeter(uint32_t rate) : st(ebur128_init(2, rate, EBUR128_MODE_S | EBUR128_MODE_LRA)) {}
    ~ReferenceMeter() { ebur128_destroy(&st); }
};

TEST(ShortTermLoudness, MatchesLibebur128EveryHundredMilliseconds)
{
    for (uint32_t rate : {44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const ensemble::Audio a = movingProgramme(rate, 12.0);
        const ShortTermLoudness ours = measureShortTerm(a);
        const std::size_t hop = static_cast<std::size_t>(std::lround(0.1 * rate));
        EXPECT_DOUBLE_EQ(ours.hopSeconds, static_cast<double>(hop) / rate);
        EXPECT_DOUBLE_EQ(ours.firstSeconds, 30.0 * hop / rate);

        ReferenceMeter ref(rate);
        std::vector<double> expected;
        for (std::size_t start = 0; start + hop <= a.frames(); start += hop) {
            ebur128_add_frames_float(ref.st, a.samples.data() + 2 * start, hop);
            if (start + hop >= 30 * hop) {
                double st = 0.0;
                ebur128_loudness_shortterm(ref.st, &st);
                expected.push_back(st);
            }
        }
        ASSERT_EQ(ours.lufs.size(), expected.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::fabs(ours.lufs[i] - expected[i]));
        EXPECT_LT(worst, 0.005) << "largest short-term difference, LU";
        std::printf("short-term loudness at %u Hz: %zu values, largest difference to libebur128 %.4f LU\n", rate,
                    expected.size(), worst);
    }
}

TEST(ShortTermLoudness, ShorterThanAWindowHasNoValuesAndSilenceReadsTheFloor)
{
    EXPECT_TRUE(measureShortTerm(makeAudio(48000, 2.9, [](std::size_t) { return std::make_pair(0.5, 0.5); })).lufs.empty());
    const ShortTermLoudness silent = measureShortTerm(makeAudio(48000, 4.0, [](std::size_t) { return std::make_pair(0.0, 0.0); }));
    ASSERT_EQ(silent.lufs.size(), 11u);
    for (float v : silent.lufs)
        EXPECT_EQ(v, -90.0f);
    EXPECT_EQ(loudnessRange(silent), 0.0f);
}

TEST(LoudnessRange, MatchesLibebur128)
{
    struct Case {
        const char* what;
        double seconds;
        std::function<double(double)> gainDb; // of time
        double tolerance;
    };
    const Case cases[] = {
        // Plateaus 20 s long: both percentiles fall on flat ground, so the methods agree closely.
        {"steps of 5 dB", 80.0, [](double t) { return -5.0 * std::floor(t / 20.0); }, 0.1},
        // A steady 24 dB fade: the percentiles sit on the slope.
        {"fade", 60.0, [](double t) { return -24.0 * t / 60.0; }, 0.4},
        // A section 30 dB down falls under the relative gate and does not widen the range.
        {"gated quiet section", 60.0, [](double t) { return t < 20.0 ? -30.0 : -3.0 * std::floor((t - 20.0) / 10.0); }, 0.1},
        // A quiet recording (about -56 to -68 LUFS) stays above the absolute gate throughout.
        {"quiet programme", 60.0, [](double t) { return -44.0 - 4.0 * std::floor(t / 15.0); }, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Noise left, right;
        right.state = 777;
        const uint32_t rate = 48000;
        const ensemble::Audio a = makeAudio(rate, c.seconds, [&](std::size_t i) {
            const double g = 0.25 * std::pow(10.0, c.gainDb(static_cast<double>(i) / rate) / 20.0);
            return std::make_pair(g * left(), g * right());
        });
        ReferenceMeter ref(rate);
        ebur128_add_frames_float(ref.st, a.samples.data(), a.frames());
        double expected = 0.0;
        ebur128_loudness_range(ref.st, &expected);
        const float ours = loudnessRange(measureShortTerm(a));
        EXPECT_NEAR(ours, expected, c.tolerance);
        std::printf("loudness range, %s: %.2f LU, libebur128 %.2f LU\n", c.what, ours, expected);
    }
}

double bandsTotal(const BandSpectrum& s)
{
    double sum = 0.0;
    for (double e : s.meanSquare)
        sum += e;
    return sum;
}

TEST(BandSpectrum, SineLandsInItsBandWithItsMeanSquare)
{
    struct Case {
        uint32_t rate;
        double hz, amplitude;
        double seconds;
    };
    // Band centres and off-centre tones, low, middle and high, at three rates; 3 s is the
    // shortest mix the engine takes.
    const Case cases[] = {{44100, 1000.0, 0.5, 10.0}, {48000, 31.6, 0.25, 10.0}, {48000, 10300.0, 0.1, 3.0},
                          {96000, 20.5, 0.7, 5.0},    {44100, 18500.0, 0.3, 4.0}, {96000, 6000.0, 0.05, 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
        const ensemble::Audio a = makeAudio(c.rate, c.seconds, [&](std::size_t i) {
            const double v = c.amplitude * std::sin(kTwoPi * c.hz * static_cast<double>(i) / c.rate);
            return std::make_pair(v, v);
        });
        const BandSpectrum s = measureBandSpectrum(a);
        std::size_t band = s.centreHz.size();
        for (std::size_t b = 0; b < s.centreHz.size(); ++b)
            if (c.hz >= s.lowerHz[b] && c.hz < s.upperHz[b])
                band = b;
        ASSERT_LT(band, s.centreHz.size());
        const double expected = c.amplitude * c.amplitude / 2.0;
        EXPECT_NEAR(10.0 * std::log10(s.meanSquare[band] / expected), 0.0, 0.1);
        // What leaks out of the band is far below it.
        EXPECT_LT(bandsTotal(s) - s.meanSquare[band], expected * 1e-3);
    }
}

TEST(BandSpectrum, WhiteNoiseSharesItsPowerByBandwidth)
{
    for (uint32_t rate : {44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        Noise left, right;
        right.state = 4242;
        const double gain = 0.5;
        const ensemble::Audio a = makeAudio(rate, 20.0, [&](std::size_t) {
            return std::make_pair(gain * left(), gain * right());
        });
        const double variance = gain * gain / 3.0;
        const BandSpectrum s = measureBandSpectrum(a);
        ASSERT_GE(s.centreHz.size(), 30u);
        EXPECT_NEAR(s.centreHz.front(), 19.95, 0.01);
        // About one second per transform, half overlapped: the scatter of a band's estimate
        // shrinks with the bins it holds times the transforms averaged (both channels).
        const double binHz = rate > 48000 ? rate / 131072.0 : rate / 65536.0;
        const double transforms = 2.0 * 20.0 * rate / (rate / binHz) * 2.0;
        double meanError = 0.0;
        for (std::size_t b = 0; b < s.centreHz.size(); ++b) {
            // One-sided: a band of width W holds 2 W / rate of the variance.
            const double width = s.upperHz[b] - s.lowerHz[b];
            const double expected = variance * 2.0 * width / rate;
            const double scatterDb = 4.34 / std::sqrt(width / binHz * transforms / 3.0);
            const double errorDb = 10.0 * std::log10(s.meanSquare[b] / expected);
            EXPECT_NEAR(errorDb, 0.0, 0.1 + 4.0 * scatterDb) << s.centreHz[b] << " Hz";
            meanError += errorDb / static_cast<double>(s.centreHz.size());
        }
        // No bias across the bands.
        EXPECT_NEAR(meanError, 0.0, 0.1);
    }
}

// A fake run whose three "masters" are the mix at other gains: at matched loudness their
// spectra are the mix's, and the figures are the readings'.
TEST(ReportSeries, StreamedInPiecesOfAnySizeGiveTheSameValues)
{
    // A length that is no multiple of the transform hop, so the closing transform counts.
    for (const uint32_t rate : {44100u, 96000u}) {
        const ensemble::Audio a = movingProgramme(rate, 7.3);
        const ShortTermLoudness whole = measureShortTerm(a);
        const BandSpectrum wholeBands = measureBandSpectrum(a);
        ASSERT_FALSE(whole.lufs.empty());
        for (const std::size_t piece : {std::size_t{1}, std::size_t{999}, std::size_t{65537}}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, pieces of " + std::to_string(piece));
            ShortTermMeter shortTerm(rate);
            BandSpectrumMeter bands(rate, a.frames());
            for (std::size_t at = 0; at < a.frames(); at += piece) {
                const std::size_t n = std::min(piece, a.frames() - at);
                shortTerm.push(a.samples.data() + 2 * at, n);
                bands.push(a.samples.data() + 2 * at, n);
            }
            EXPECT_EQ(shortTerm.result().lufs, whole.lufs);
            EXPECT_EQ(bands.finish().meanSquare, wholeBands.meanSquare);
        }
    }
}

TEST(VisualReportData, PlainGainsLeaveNoSpectralDifference)
{
    auto mix = std::make_shared<const ensemble::Audio>(movingProgramme(48000, 8.0));
    CancelFlag never{0};
    ProgressValue progress{0.0f};
    const float gainsDb[kProposalCount] = {-4.0f, 3.0f, 7.5f};
    std::array<Proposal, kProposalCount> proposals;
    for (int k = 0; k < kProposalCount; ++k) {
        Proposal& p = proposals[k];
        p.source = mix;
        p.master = *mix;
        for (float& x : p.master.samples)
            x *= std::pow(10.0f, gainsDb[k] / 20.0f);
        p.sourceReading = measureBuffer(*mix, never, progress, 0.0f, 100.0f);
        p.masterReading = measureBuffer(p.master, never, progress, 0.0f, 100.0f);
        p.targetLufs = -14.0f + 1.5f * (k - 1);
        p.truePeakDb = -1.0f - k;
        p.ceilingDb = -1.0f;
    }
    const VisualReport r = buildVisualReport(proposals, 1, "mezcla.wav", "texto");
    EXPECT_NEAR(r.figures[0].truePeakDb, 20.0 * std::log10(estimateTruePeak(*mix)), 1e-4);
    EXPECT_EQ(r.figures[2].truePeakDb, -2.0f);
    EXPECT_EQ(r.targetLufs, -14.0f);
    for (int i = 0; i < kReportSignals; ++i) {
        const LoudnessReading& reading = i == 0 ? proposals[0].sourceReading : proposals[i - 1].masterReading;
        EXPECT_EQ(r.figures[i].integratedLufs, reading.integratedLufs);
        // A plain gain does not change the loudness range.
        EXPECT_NEAR(r.figures[i].loudnessRangeLu, r.figures[0].loudnessRangeLu, 0.01);
    }
    for (int k = 0; k < kProposalCount; ++k) {
        ASSERT_EQ(r.differenceDb[k].size(), r.matchedDb[0].size());
        for (std::size_t b = 0; b < r.differenceDb[k].size(); ++b)
            EXPECT_NEAR(r.differenceDb[k][b], 0.0, 0.05) << r.spectrum[0].centreHz[b] << " Hz";
    }
    // The sequential path gives the same numbers.
    const VisualReport sequential = buildVisualReport(proposals, 1, "mezcla.wav", "texto", false);
    EXPECT_EQ(sequential.matchedDb, r.matchedDb);
    EXPECT_EQ(sequential.shortTerm[3].lufs, r.shortTerm[3].lufs);

    // A stop from outside (Ctrl-C in the tool) ends the measuring at once, on either path.
    CancelFlag stop{1};
    for (bool parallel : {true, false}) {
        try {
            buildVisualReport(proposals, 1, "mezcla.wav", "texto", parallel, &stop);
            ADD_FAILURE() << "not stopped, parallel " << parallel;
        } catch (const OfflineError& e) {
            EXPECT_STREQ(e.what(), "Trabajo cancelado.");
        }
    }
}

// The tone EQ curve drawn over the spectrum difference is what the render did: three proposals
// of steady noise (every level-driven stage idle or, for the glue, a steady gain) differ from
// the mix, band by band at matched loudness, as the closed-form curve says, level included.
TEST(VisualReportData, ToneEqCurveIsWhatTheRenderChanged)
{
    // White noise held below 14 kHz (four Butterworth low-pass sections), so that the chain's
    // own low-pass near the Nyquist frequency takes no loudness away that the EQ would be
    // blamed for.
    Noise noise;
    const double w = kTwoPi * 14000.0 / 48000.0, alpha = std::sin(w) / std::sqrt(2.0), a0 = 1.0 + alpha;
    const double b0 = (1.0 - std::cos(w)) / 2.0 / a0, b1 = (1.0 - std::cos(w)) / a0;
    const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    double s1[4] = {}, s2[4] = {};
    auto mix = std::make_shared<const ensemble::Audio>(makeAudio(48000, 8.0, [&](std::size_t) {
        double x = 0.08 * noise();
        for (int k = 0; k < 4; ++k) {
            const double y = b0 * x + s1[k];
            s1[k] = b1 * x - a1 * y + s2[k];
            s2[k] = b0 * x - a2 * y;
            x = y;
        }
        return std::make_pair(x, x);
    }));
    ChainSettings s;
    s[kLowControl] = 0.0f;
    s[kHarshControl] = 0.0f;
    s[kMaximize] = 0.0f;
    s[kCharacter] = 0.0f;
    s[kTarget] = -24.0f;
    s[kBass] = 1.5f;
    s[kTone] = -1.0f;
    CancelFlag never{0};
    ProgressValue progress{0.0f};
    std::array<Proposal, kProposalCount> proposals;
    for (int k = 0; k < kProposalCount; ++k) {
        s[kStyle] = static_cast<float>(k);
        proposals[k] = buildProposal(mix, s, nullptr, never, progress);
    }
    const VisualReport r = buildVisualReport(proposals, 1, "ruido.wav", "texto");
    // White noise is far brighter than any target: the highs are cut at the limit.
    EXPECT_TRUE(r.correctionAtLimit[3]);
    EXPECT_EQ(r.toneCorrectionDb[3], -2.5f);
    for (int k = 0; k < kProposalCount; ++k) {
        ASSERT_EQ(r.toneEqDb[k].size(), r.toneEqHz.size());
        const std::vector<double> atCentres =
            toneEqCurveDb(proposals[k].settings, proposals[k].profile, r.spectrum[0], 48000.0, r.spectrum[0].centreHz);
        double largest = 0.0;
        for (std::size_t b = 0; b < r.spectrum[0].centreHz.size(); ++b) {
            const double f = r.spectrum[0].centreHz[b];
            if (f < 50.0 || f > 12600.0)
                continue;
            largest = std::max(largest, std::fabs(atCentres[b]));
            EXPECT_NEAR(r.differenceDb[k][b], atCentres[b], 0.3) << proposalName(k) << " " << f << " Hz";
        }
        EXPECT_GT(largest, 1.0) << "the comparison must see a real correction";
    }
}

} // namespace
} // namespace kelvora
