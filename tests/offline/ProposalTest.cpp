// Proposals on generated material, checked against libebur128 as an independent BS.1770
// meter, plus the gains, the recommendation and the verification text from constructed
// proposals.
#include "Ebur128Reference.hpp"
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "Proposal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <locale>
#include <string>
#include <vector>

namespace kelvora {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// A linear congruential generator whose modulus is 2^32, supplied by unsigned wraparound. Its low
// bits repeat with short periods, so the lowest 8 are dropped; the remaining 24 are divided by
// 2^23 and shifted to the range from -1 up to, but not including, 1. The same seed gives the same
// noise on each run and platform.
struct Lcg {
    uint32_t state;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

// A short mix with a kick on every beat (120 BPM), a bass line, band-limited noise and a
// tone; `brightness` moves energy from the low end to the top. Peak near `peak`.
ensemble::Audio generatedMix(double seconds, double peak = 0.5, double brightness = 0.0, uint32_t rate = 44100)
{
    // The mix is built in two passes. The first writes doubles and records the largest magnitude,
    // the second scales everything so that this magnitude becomes `peak`. The scale cannot be
    // known earlier, because it depends on how the parts happen to add up.
    ensemble::Audio a;
    a.sampleRate = rate;
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    a.samples.resize(frames * 2);
    // Different seeds give the channels different noise. The kick, bass and tone are common to
    // both, so the result is stereo but positively correlated, which
    // SourceWarningsComeFromTheSourceReading relies on.
    Lcg noiseL{1}, noiseR{2};
    double lpL = 0.0, lpR = 0.0, kickPhase = 0.0;
    const std::size_t beat = rate / 2;
    // With brightness 0 the gains are 1.0 for the lows and 0.3 for the noise; with 0.9 they are
    // 0.1 and 2.1.
    const double lowGain = 1.0 - brightness, highGain = 0.3 + 2.0 * brightness;
    // A tiny positive start keeps the later division by `top` defined even if the raw signal were
    // all zeros.
    double top = 1e-9;
    std::vector<double> raw(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i % beat) / rate;
        // The kick falls from 135 Hz at the start of the beat towards 45 Hz. Because the frequency
        // changes at each frame, the phase is accumulated in cycles; multiplying the current
        // frequency by the time would bend the sweep.
        const double freq = 45.0 + 90.0 * std::exp(-t * 30.0);
        kickPhase += freq / rate;
        const double kick = 0.7 * std::sin(kTwoPi * kickPhase) * std::exp(-t * 8.0);
        // The factor 1 + (i / (4 * beat)) % 2 switches the bass between 55 and 110 Hz after four
        // beats, which is 2 s at 44.1 kHz.
        const double bass = 0.25 * std::sin(kTwoPi * 55.0 * (1 + (i / (4 * beat)) % 2) * i / rate);
        const double nL = noiseL.next(), nR = noiseR.next();
        // A one-pole low-pass tracks the noise. The mix takes the smoothed part at 0.25 and the
        // remainder, nL - lpL, at 0.1, so the noise leans towards its lower end without losing the
        // top.
        lpL += (nL - lpL) * 0.3;
        lpR += (nR - lpR) * 0.3;
        const double tone = 0.12 * std::sin(kTwoPi * 660.0 * i / rate) * (0.6 + 0.4 * std::sin(kTwoPi * 0.5 * i / rate));
        raw[2 * i] = lowGain * (kick + bass) + tone + highGain * (0.25 * lpL + 0.1 * (nL - lpL));
        raw[2 * i + 1] = lowGain * (kick + bass) + tone + highGain * (0.25 * lpR + 0.1 * (nR - lpR));
        top = std::max({top, std::fabs(raw[2 * i]), std::fabs(raw[2 * i + 1])});
    }
    for (std::size_t k = 0; k < raw.size(); ++k)
        a.samples[k] = static_cast<float>(raw[k] * peak / top);
    return a;
}

// Hard-saturated version of the mix: a loud, dense source with a low crest factor.
ensemble::Audio denseMix(double seconds, double brightness)
{
    // The source is normalised to peak 1.0 first, so the saturation is equally strong whatever the
    // brightness. A sample of 1.0 comes out near 0.6 and one of 0.1 near 0.32: peaks are flattened
    // while quiet parts rise, and that lowers the crest factor.
    ensemble::Audio a = generatedMix(seconds, 1.0, brightness);
    for (float& x : a.samples)
        x = static_cast<float>(0.6 * std::tanh(6.0 * x));
    return a;
}

using testref::Ebur128Result;
using testref::measureWithEbur128;

Proposal build(const ensemble::Audio& mix, const ChainSettings& settings, const LoudnessReading* reference = nullptr)
{
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    // A null reference means that none was imported. A build that returns normally must leave
    // progress at exactly 100, so each test that builds through this helper checks that too.
    Proposal p = buildProposal(mix, settings, reference, cancel, progress);
    EXPECT_EQ(progress.load(), 100.0f);
    return p;
}

// A finished proposal that met its -12 LUFS target from an unremarkable source.
Proposal handMadeForNotes()
{
    // This is the baseline for RenderNotesFollowTheirConditions, where no note condition holds:
    // the loudness equals the target, the source correlation is positive and the limiter stays
    // under 6 dB. Each case then breaks one condition.
    Proposal p;
    p.targetLufs = -12.0f;
    p.sourceReading.integratedLufs = -16.0f;
    p.sourceReading.correlation = 0.4;
    p.masterReading.integratedLufs = -12.0f;
    p.masterReading.correlation = 0.4;
    p.largestLimiterDb = 2.0f;
    return p;
}

ChainSettings settingsFor(int style, float target = -12.0f, float ceiling = -1.0f)
{
    // Fields not set here keep the defaults of ChainSettings. `target` is the value the user asks
    // for, not the one a proposal aims at: style 0 aims 1.5 LU lower, style 1 at the value itself
    // and style 2 at 1.5 LU higher.
    ChainSettings s;
    s[kStyle] = static_cast<float>(style);
    s[kTarget] = target;
    s[kCeiling] = ceiling;
    return s;
}

std::string buildError(const ensemble::Audio& mix, const ChainSettings& s, uint8_t cancelled = 0)
{
    // An empty string means the build succeeded, so refusals and success are compared in the same
    // way. Other exception types are not caught and would fail the calling test.
    CancelFlag cancel{cancelled};
    ProgressValue progress{0.0f};
    try {
        buildProposal(mix, s, nullptr, cancel, progress);
    } catch (const OfflineError& e) {
        return e.what();
    }
    return "";
}

TEST(Proposal, EachStyleLandsOnItsTargetUnderTheCeilingByAnIndependentMeter)
{
    const ensemble::Audio mix = generatedMix(8.0);
    const float ceilingDb = -1.0f;
    const float expectedTargets[3] = {-13.5f, -12.0f, -10.5f};
    // Records whether at least one style reaches the branch where the raised source, not the
    // master, limits the playback gain. Without it the check of that formula could pass while half
    // of it was untried.
    bool sourcePeakBounds = false;
    for (int style = 0; style < 3; ++style) {
        const Proposal p = build(mix, settingsFor(style, -12.0f, ceilingDb));
        EXPECT_EQ(p.targetLufs, expectedTargets[style]);
        // The master has as many frames as the mix, so the two can be compared position by
        // position.
        EXPECT_EQ(p.master.frames(), mix.frames());
        EXPECT_EQ(p.master.sampleRate, mix.sampleRate);
        EXPECT_EQ(p.ceilingDb, ceilingDb);

        const Ebur128Result ref = measureWithEbur128(p.master);
        std::printf("[ measured ] %s: target %.1f LUFS, libebur128 %.2f LUFS (own %.2f), true peak %.2f dBTP "
                    "(own estimate %.2f, ceiling %.1f)\n",
                    proposalName(style), p.targetLufs, ref.lufs, p.masterReading.integratedLufs, ref.truePeakDb,
                    p.truePeakDb, ceilingDb);
        // Two tolerances do different jobs: the master may miss its target by up to 1 LU, but the
        // engine's own meter must agree with libebur128 within 0.1 LU. A larger gap there would
        // point at the meter and not at the processing.
        EXPECT_NEAR(ref.lufs, p.targetLufs, 1.0) << proposalName(style);
        EXPECT_LE(ref.truePeakDb, ceilingDb + 0.1) << proposalName(style);
        EXPECT_NEAR(ref.lufs, p.masterReading.integratedLufs, 0.1);

        // The stored peak is the estimator's reading of the final master, never above the
        // ceiling; gains follow from the two readings.
        EXPECT_LE(p.truePeakDb, ceilingDb + 1e-4f);
        EXPECT_NEAR(p.truePeakDb, 20.0 * std::log10(estimateTruePeak(p.master)), 1e-3);
        // The gain raises the source to the loudness of the master. With a source at -16 LUFS and
        // a master at -12 the difference of 4 dB gives about 1.58.
        EXPECT_NEAR(p.compareGain,
                    std::pow(10.0, (p.masterReading.integratedLufs - p.sourceReading.integratedLufs) / 20.0), 1e-5);
        // Until the three are installed, a proposal plays at most at unity and keeps both
        // the master and the source raised to its loudness under the ceiling.
        const double ceiling = std::pow(10.0, ceilingDb / 20.0);
        const double masterPeak = std::pow(10.0, p.masterReading.samplePeakDb / 20.0);
        const double sourcePeak = std::pow(10.0, p.sourceReading.samplePeakDb / 20.0) * p.compareGain;
        // The larger of the two peaks decides. With a ceiling of -1 dB, or 0.891, and a raised
        // source peaking at 1.2, the gain is about 0.74; if both peaks stay under the ceiling, the
        // limit of 1.0 applies. The 1e-12 keeps the division defined for silent readings.
        EXPECT_NEAR(p.playbackGain, std::min(1.0, ceiling / std::max({masterPeak, sourcePeak, 1e-12})), 1e-6);
        // The margin of 1 percent makes sure that the source is clearly the larger peak, not equal
        // to the master's within rounding.
        sourcePeakBounds = sourcePeakBounds || (sourcePeak > 1.01 * masterPeak && sourcePeak > ceiling);
        EXPECT_EQ(p.source->samples, mix.samples);
        EXPECT_EQ(p.genre, 0);
        const std::string tail = "Comparar a igual volumen antes de elegir. ";
        // Only the end of the notes is compared, because other notes may come before the closing
        // advice.
        EXPECT_EQ(p.notes.substr(p.notes.size() - tail.size()), tail);
    }
    EXPECT_TRUE(sourcePeakBounds) << "no style where the raised source sets the playback gain";
}

TEST(Proposal, DenseSourceIsTreatedCautiously)
{
    // Bright and dense: the genre target would ask for corrections at the +-2.5 dB limit.
    const ensemble::Audio dense = denseMix(6.0, 0.9);
    ChainSettings s = settingsFor(2, -8.0f);
    const Proposal p = build(dense, s);
    // These two are preconditions of the test. If the fixture stopped being dense, the later
    // checks would say nothing about careful treatment, so the test ends here instead.
    ASSERT_LT(p.sourceReading.crestDb, 7.0f);
    ASSERT_GT(p.sourceReading.integratedLufs, -12.0f);
    // T = min(source + 1, target + 1.5).
    EXPECT_FLOAT_EQ(p.targetLufs, std::min(p.sourceReading.integratedLufs + 1.0f, -6.5f));
    // rfind with position 0 can match at the very start alone, so this asks whether the notes
    // begin with the dense warning.
    EXPECT_EQ(p.notes.rfind("Fuente densa: procesamiento prudente. ", 0), 0u) << p.notes;
    float largest = 0.0f;
    for (float c : p.profile.bandCorrectionDb) {
        EXPECT_LE(std::fabs(c), 1.5f);
        largest = std::max(largest, std::fabs(c));
    }
    // At least one band must sit exactly on the reduced limit of 1.5 dB. Without this the loop
    // above would also pass for a profile that asked for almost no correction.
    EXPECT_EQ(largest, 1.5f);

    // The same material 14 dB down is no longer dense: full corrections, no note, and the
    // target of the style.
    ensemble::Audio quieter = dense;
    for (float& x : quieter.samples)
        x *= 0.2f;
    // Scaling leaves the crest factor as it was, so loudness is the one condition that changes.
    // That shows that a low crest alone does not make a source dense.
    const Proposal q = build(quieter, s);
    EXPECT_EQ(q.notes.find("Fuente densa"), std::string::npos);
    EXPECT_EQ(q.targetLufs, -6.5f);
    float largestQuiet = 0.0f;
    for (float c : q.profile.bandCorrectionDb)
        largestQuiet = std::max(largestQuiet, std::fabs(c));
    // More than 1.5 dB in some band shows that the reduced limit belongs to dense sources and is
    // not applied to each mix.
    EXPECT_GT(largestQuiet, 1.5f);
}

// What the first render of buildProposal produces, done by hand.
struct FirstRender {
    ensemble::Audio master;
    // Target minus measured loudness, so it is positive when the render came out too quiet.
    float missLu;
    // The strongest limiting seen during the render, in dB. Together with the miss it decides
    // whether a second render is expected.
    float limiterDb;
};

FirstRender firstRender(const Proposal& p, const ChainSettings& s)
{
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    FirstRender r{};
    float clipDb = 0.0f;
    // The render uses the source and the profile stored in the finished proposal, so the analysis
    // need not be repeated. The result is compared sample for sample with the master, so the order
    // of steps and the rounding to float have to match those of the build.
    r.master = renderProposal(*p.source, s, p.profile, cancel, progress, 20.0f, 40.0f, r.limiterDb, clipDb);
    const double ceiling = std::pow(10.0, s[kCeiling] / 20.0);
    const double tp = estimateTruePeak(r.master);
    // The master is only ever turned down. One with a true peak under the ceiling keeps its level,
    // even if it is too quiet.
    if (tp > ceiling)
        for (float& x : r.master.samples)
            x = static_cast<float>(x * (ceiling / tp));
    // The loudness is taken after the scaling, because turning the master down to the ceiling also
    // adds to the miss.
    r.missLu = p.targetLufs - measureBuffer(r.master, cancel, progress, 0.0f, 1.0f).integratedLufs;
    return r;
}

TEST(Proposal, RendersAgainOnlyWhenTheFirstMissesAndTheLimiterAllows)
{
    struct Case {
        const char* name;
        ChainSettings settings;
        double mixPeak;
    };
    // 12 dB of input gain, a high target and a low ceiling of -3 dB push the limiter past 8 dB. In
    // that state another pass is not allowed, even when the target is missed.
    ChainSettings crushed = settingsFor(2, -8.0f, -3.0f);
    crushed[kInput] = 12.0f;
    crushed[kMaximize] = 0.0f;
    const std::vector<Case> cases = {
        {"gentle", settingsFor(0, -16.0f), 0.5},
        {"loud", settingsFor(2, -8.0f), 0.5},
        {"limiter beyond 8 dB", crushed, 0.9},
    };
    // The two flags prove that the cases cover both outcomes. The branch taken depends on measured
    // values, so a change in the chain could otherwise leave one of them untested without notice.
    bool sawFinal = false, sawRerender = false;
    for (const Case& c : cases) {
        const ensemble::Audio mix = generatedMix(6.0, c.mixPeak);
        const Proposal p = build(mix, c.settings);
        const FirstRender first = firstRender(p, c.settings);
        const float finalMiss = std::fabs(p.targetLufs - p.masterReading.integratedLufs);
        std::printf("[ measured ] %s: first render misses by %.2f LU (limiter %.1f dB), final by %.2f LU\n", c.name,
                    first.missLu, first.limiterDb, finalMiss);
        // The first render is kept if it misses by less than 0.3 LU or if the limiter reached 8
        // dB. In other cases the master must differ from it and lie closer to the target.
        if (std::fabs(first.missLu) < 0.3f || first.limiterDb >= 8.0f) {
            sawFinal = true;
            EXPECT_EQ(p.master.samples, first.master.samples) << c.name << ": the first render is final";
        } else {
            sawRerender = true;
            EXPECT_NE(p.master.samples, first.master.samples) << c.name << ": rendered again";
            EXPECT_LT(finalMiss, std::fabs(first.missLu)) << c.name;
        }
        // This picks out the crushed case, the only one that raises the input. Its limiter reading
        // of at least 8 dB is also above the 6 dB from which the limiting note is due.
        if (c.settings[kInput] > 0.0f) {
            EXPECT_GE(first.limiterDb, 8.0f) << "the case must drive the limiter hard";
            EXPECT_NE(p.notes.find("Limitacion alta: baja Objetivo. "), std::string::npos);
        }
    }
    EXPECT_TRUE(sawFinal);
    EXPECT_TRUE(sawRerender);
}

TEST(Proposal, TruePeakEstimateMatchesClosedFormPeaks)
{
    struct Case {
        const char* name;
        double frequencyRatio; // of the sample rate
        double phase;
        double amplitude;
        double toleranceDb; // the 48-tap kernels ripple a little more towards high frequencies
    };
    // A sine at a quarter of the rate sampled 45 degrees off its crest shows only 0.707 of
    // its peak in the samples; the estimator must recover the peak between them.
    const std::vector<Case> cases = {
        {"fs/4, 45 degrees", 0.25, kTwoPi / 8.0, 0.9, 0.15},
        {"997 Hz at 44.1 kHz", 997.0 / 44100.0, 0.3, 0.5, 0.02},
        {"fs/8, 22.5 degrees", 0.125, kTwoPi / 16.0, 1.0, 0.1},
    };
    // The first case shows samples of at most 0.9 * 0.707 = 0.636, so reading just the samples
    // would miss by 3 dB, far outside its tolerance. In the fs/8 case the best sample is 0.924 of
    // the peak, a miss of about 0.7 dB.
    for (const Case& c : cases) {
        ensemble::Audio a;
        a.sampleRate = 44100;
        a.samples.resize(2 * 44100);
        double samplePeak = 0.0;
        for (std::size_t i = 0; i < 44100; ++i) {
            const float v = static_cast<float>(c.amplitude * std::sin(kTwoPi * c.frequencyRatio * i + c.phase));
            a.samples[2 * i] = v;
            // The right channel is inverted and half as loud, so the peak of the file is that of
            // the left. Summing or averaging the channels would give a wrong result.
            a.samples[2 * i + 1] = -0.5f * v;
            samplePeak = std::max(samplePeak, std::fabs(static_cast<double>(v)));
        }
        const double estimate = estimateTruePeak(a);
        EXPECT_NEAR(20.0 * std::log10(estimate), 20.0 * std::log10(c.amplitude), c.toleranceDb) << c.name;
        // The estimate may not fall below the largest sample, since the samples themselves belong
        // to the signal.
        EXPECT_GE(estimate, samplePeak) << c.name;
        EXPECT_NEAR(20.0 * std::log10(estimate), measureWithEbur128(a).truePeakDb, 0.2) << c.name;
    }
    ensemble::Audio empty;
    empty.sampleRate = 44100;
    // No frames gives a linear peak of 0, not an error.
    EXPECT_EQ(estimateTruePeak(empty), 0.0f);
}

// The estimator exactly as written down: every frame, channel and fraction, with x = 0
// outside the buffer.
double plainTruePeak(const ensemble::Audio& a)
{
    // This slow version is the yardstick for estimateTruePeak and avoids shortcuts on purpose. It
    // computes the signal at a quarter, a half and three quarters of the way from each frame to
    // the next, and returns the largest magnitude as a linear value.
    const double pi = 3.14159265358979323846;
    double kernel[3][48];
    for (int k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (int t = 0; t < 48; ++t) {
            // d is the distance in frames from tap t to the point being computed. For k = 0 the
            // point lies 0.25 after the frame, so tap 23 has d = 0.25 and tap 24 has d = -0.75.
            const double d = 0.25 * (k + 1) + 23.0 - t;
            const double sinc = std::fabs(pi * d) < 1e-12 ? 1.0 : std::sin(pi * d) / (pi * d);
            // The window is a Blackman shape that reaches zero at 25 frames. The largest distance
            // in the kernel is 23.75, so each tap lies inside it.
            kernel[k][t] = sinc * (0.42 + 0.5 * std::cos(pi * d / 25.0) + 0.08 * std::cos(2.0 * pi * d / 25.0));
            sum += kernel[k][t];
        }
        // Dividing by the sum gives each kernel a gain of 1 for a constant signal. Cutting the
        // sinc to 48 taps would otherwise shift the level slightly, by a different amount for each
        // fraction.
        for (double& v : kernel[k])
            v /= sum;
    }
    // The type is signed because the index n - 23 + t below is negative near the start; an
    // unsigned one would wrap around.
    const long frames = static_cast<long>(a.frames());
    double peak = 0.0;
    // The samples are the fourth position, next to the three computed fractions, so the result is
    // at least the sample peak.
    for (float x : a.samples)
        peak = std::max(peak, static_cast<double>(std::fabs(x)));
    for (long n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 3; ++k) {
                double y = 0.0;
                for (int t = 0; t < 48; ++t) {
                    const long i = n - 23 + t;
                    y += (i >= 0 && i < frames ? static_cast<double>(a.samples[2 * i + c]) : 0.0) * kernel[k][t];
                }
                peak = std::max(peak, std::fabs(y));
            }
    return peak;
}

TEST(Proposal, TruePeakEstimateEqualsThePlainComputation)
{
    // Loud and quiet passages (the quiet ones cannot raise the peak), buffers shorter than
    // the kernel, an overshoot right at either end, and one channel much louder.
    ensemble::Audio music = generatedMix(1.0, 0.5);
    // The count is half of the interleaved samples, so this quietens both channels over the first
    // half of the time.
    for (std::size_t i = 0; i < music.samples.size() / 2; ++i)
        music.samples[i] *= 0.05f;
    // Bursts of a quarter-rate sine sampled 45 degrees off its crest: the largest peak of
    // all between the first two frames on the left, one at the very end on the right, and
    // one inside the loud half of the music.
    const float burst[4] = {0.6f, 0.6f, -0.6f, -0.6f};
    // Left and right carry their peaks at opposite ends of this buffer, with the other channel at
    // zero there. An estimator that skipped the first or last frames, or one channel, would give a
    // different result.
    ensemble::Audio edges;
    edges.sampleRate = 44100;
    for (float v : {0.7f, 0.7f, -0.7f, -0.3f}) {
        edges.samples.push_back(v);
        edges.samples.push_back(0.0f);
    }
    // 3000 quiet frames separate the two bursts by far more than the 48 taps, so neither
    // influences the other's peak.
    for (int i = 0; i < 3000; ++i) {
        edges.samples.push_back(0.01f * static_cast<float>(i % 7));
        edges.samples.push_back(0.0f);
    }
    for (float v : burst) {
        edges.samples.push_back(0.0f);
        edges.samples.push_back(1.2f * v);
    }
    // An even offset from the end lands on the left channel, 3000 frames before the end. Twelve
    // frames are three periods of the burst, with samples of 0.9 and a peak near 1.27 between
    // them.
    for (int i = 0; i < 12; ++i)
        music.samples[music.samples.size() - 6000 + 2 * i] = 1.5f * burst[i % 4];
    ensemble::Audio tiny;
    tiny.sampleRate = 44100;
    // Three stereo frames are fewer than the 48 taps, so each computed value reaches past both
    // ends of the buffer.
    tiny.samples = {0.5f, -0.25f, -0.7f, 0.1f, 0.6f, 0.6f};
    for (const ensemble::Audio* a : {&music, &edges, &tiny}) {
        const double plain = plainTruePeak(*a);
        // The comparison is exact after rounding to float. Whatever the estimator leaves out to
        // save time must not be able to change the result, not even in the last bit.
        EXPECT_EQ(estimateTruePeak(*a), static_cast<float>(plain));
        if (a != &tiny) {
            float samplePeak = 0.0f;
            for (float x : a->samples)
                samplePeak = std::max(samplePeak, std::fabs(x));
            // The tiny buffer is left out because it was not built to peak between samples. For
            // the others the margin of 1.2 proves that a plain scan of the samples could not pass.
            EXPECT_GT(plain, samplePeak * 1.2) << "the fixture's peak lies between samples";
        }
    }
}

TEST(Proposal, RefusalsAndCancellation)
{
    const uint32_t rate = 44100;
    const ensemble::Audio mix = generatedMix(3.0);
    ASSERT_EQ(mix.frames(), 3u * rate);
    EXPECT_EQ(buildError(mix, settingsFor(1)), "") << "exactly 3 s is enough";

    ensemble::Audio shorter = mix;
    // Two floats are one stereo frame, so this leaves 132299 frames, the longest mix at this rate
    // that is still refused.
    shorter.samples.resize(shorter.samples.size() - 2);
    EXPECT_EQ(buildError(shorter, settingsFor(1)), "Importa al menos 3 segundos de mezcla.");

    ensemble::Audio silent = mix;
    std::fill(silent.samples.begin(), silent.samples.end(), 0.0f);
    EXPECT_EQ(buildError(silent, settingsFor(1)), "No hay suficiente musica audible para analizar.");
    ensemble::Audio whisper = mix;
    // This signal is not zero, so it is refused for its level and not for being empty. The message
    // is the same as for silence.
    for (float& x : whisper.samples)
        x *= 1e-4f; // about -80 LUFS: measurable but below the profile's -65 LUFS floor
    EXPECT_EQ(buildError(whisper, settingsFor(1)), "No hay suficiente musica audible para analizar.");

    // A build that is cancelled from the outset stops in the analysis and carries that stage's
    // message. The render is therefore called directly below to see its own message.
    EXPECT_EQ(buildError(mix, settingsFor(1), 1), "Analisis cancelado.");
    CancelFlag cancel{1};
    ProgressValue progress{0.0f};
    float limiterDb = 0.0f, clipDb = 0.0f;
    try {
        renderProposal(mix, settingsFor(1), ChannelProfile{}, cancel, progress, 20.0f, 40.0f, limiterDb, clipDb);
        ADD_FAILURE() << "no cancellation";
    } catch (const OfflineError& e) {
        EXPECT_STREQ(e.what(), "Trabajo cancelado.");
    }
}

TEST(Proposal, ReferenceReadingSetsTheTonalTargetOnlyWhenUsed)
{
    const ensemble::Audio mix = generatedMix(4.0);
    // The energies add up to 1 and lean to the top, with 0.4 in the highest band, so that the
    // reading asks for a tone of its own.
    LoudnessReading bright;
    bright.integratedLufs = -14.0f;
    bright.frames = 1000;
    bright.bandEnergy[0] = 0.05;
    bright.bandEnergy[1] = 0.15;
    bright.bandEnergy[2] = 0.4;
    bright.bandEnergy[3] = 0.4;
    ChainSettings on = settingsFor(1);
    on[kReferenceUse] = 1.0f;
    on[kGenre] = 2.0f;
    ChainSettings off = on;
    // The two settings differ in the switch alone, so any difference between the profiles comes
    // from it.
    off[kReferenceUse] = 0.0f;

    // The reference counts when it is both present and switched on. If either is lacking, the
    // correction falls back to genre 2, so two of the three builds must match the genre profile
    // exactly.
    const Proposal withReference = build(mix, on, &bright);
    const ChannelProfile expected = computeProfile(withReference.sourceReading, bright);
    const Proposal withoutReference = build(mix, on, nullptr);
    const Proposal referenceOff = build(mix, off, &bright);
    const ChannelProfile genre = computeProfile(withReference.sourceReading, genreTargetReading(2));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(withReference.profile.bandCorrectionDb[k], expected.bandCorrectionDb[k]);
        EXPECT_EQ(withoutReference.profile.bandCorrectionDb[k], genre.bandCorrectionDb[k]);
        EXPECT_EQ(referenceOff.profile.bandCorrectionDb[k], genre.bandCorrectionDb[k]);
    }
    EXPECT_EQ(withoutReference.genre, 2);
}

TEST(Proposal, DenseMeansCrestBelow7DbAndLouderThanMinus12Lufs)
{
    // A square wave reads its own level as RMS; a few spikes set the sample peak, so the
    // crest factor is the spike over the square, in dB. At 0.25 it measures about -9 LUFS.
    const auto squareWithSpikes = [](double crestDb) {
        ensemble::Audio a;
        a.sampleRate = 44100;
        a.samples.resize(2 * 3 * 44100);
        // For 6.8 dB the spike is about 0.547 and for 7.2 dB about 0.573, both well under full
        // scale, so the full-scale note stays out of the way.
        const float spike = static_cast<float>(0.25 * std::pow(10.0, crestDb / 20.0));
        for (std::size_t i = 0; i < a.frames(); ++i) {
            const float v = (i / 50) % 2 ? -0.25f : 0.25f;
            // Frames 25, 20025 and so on fall in the middle of a positive half period of 50
            // frames. Three seconds hold seven of them, too few to move the RMS level noticeably.
            a.samples[2 * i] = a.samples[2 * i + 1] = i % 20000 == 25 ? spike : v;
        }
        return a;
    };
    const std::string prudence = "PRUDENCIA: fuente densa.";
    for (const double crestDb : {6.8, 7.2}) {
        const ensemble::Audio mix = squareWithSpikes(crestDb);
        const Proposal p = build(mix, settingsFor(2, -8.0f));
        ASSERT_NEAR(p.sourceReading.crestDb, crestDb, 0.05);
        // This range does two things: the source is louder than -12 LUFS, so the crest alone
        // decides, and source + 1 stays below -6.5, so the dense target is the source's value and
        // not the style's.
        ASSERT_GT(p.sourceReading.integratedLufs, -11.0f);
        ASSERT_LT(p.sourceReading.integratedLufs, -8.0f);
        const bool dense = crestDb < 7.0;
        EXPECT_EQ(p.notes.rfind("Fuente densa: procesamiento prudente. ", 0) == 0, dense) << crestDb;
        EXPECT_EQ(p.targetLufs, dense ? p.sourceReading.integratedLufs + 1.0f : -6.5f) << crestDb;
        // The proposal and the diagnosis text each report a dense source, and this checks that
        // they agree on the same material.
        EXPECT_EQ(formatDiagnosis(p.analysis, 0).find(prudence) != std::string::npos, dense) << crestDb;
    }
}

TEST(Proposal, SourceWarningsComeFromTheSourceReading)
{
    // Right channel inverted (negative correlation) and one sample at 0.9995, above the
    // 0.999 that counts as full scale.
    ensemble::Audio mix = generatedMix(4.0, 0.5);
    // Starting at index 1 with a step of 2 touches the right channel alone. The kick, bass and
    // tone, which were common to both channels, are now opposed and pull the correlation below
    // zero.
    for (std::size_t i = 1; i < mix.samples.size(); i += 2)
        mix.samples[i] = -mix.samples[i];
    // Index 2 * 1000 is the left sample of frame 1000. One sample is enough for the full-scale
    // note.
    mix.samples[2 * 1000] = 0.9995f;
    const Proposal p = build(mix, settingsFor(1));
    ASSERT_LT(p.sourceReading.correlation, 0.0);
    EXPECT_NE(p.notes.find("Fuente alcanza 0 dBFS; revisa saturacion. "), std::string::npos) << p.notes;
    EXPECT_NE(p.notes.find("Revisa mono. "), std::string::npos) << p.notes;

    // The same mix with the channels in phase and the loudest sample at 0.9985: neither.
    ensemble::Audio clean = generatedMix(4.0, 0.5);
    clean.samples[2 * 1000] = 0.9985f;
    const Proposal q = build(clean, settingsFor(1));
    EXPECT_EQ(q.notes.find("Fuente alcanza 0 dBFS"), std::string::npos) << q.notes;
    EXPECT_EQ(q.notes.find("Revisa mono."), std::string::npos) << q.notes;
}

TEST(Proposal, RenderIgnoresTheListeningSwitches)
{
    // A user who renders while listening in mono, bypassed or to the matched original
    // still gets the processed stereo master.
    const ensemble::Audio mix = generatedMix(3.0);
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    const ChannelProfile profile =
        computeProfile(measureBuffer(mix, cancel, progress, 0.0f, 1.0f), genreTargetReading(0));
    // The profile is computed once and shared, so the two renders can differ in their switches and
    // nothing else.
    ASSERT_TRUE(profile.valid);
    ChainSettings listening = settingsFor(1);
    listening[kCompare] = 1.0f;
    listening[kBypass] = 1.0f;
    listening[kMono] = 1.0f;
    float limiterDb = 0.0f, clipDb = 0.0f, limiterDb2 = 0.0f, clipDb2 = 0.0f;
    const ensemble::Audio plain =
        renderProposal(mix, settingsFor(1), profile, cancel, progress, 0.0f, 1.0f, limiterDb, clipDb);
    const ensemble::Audio switched =
        renderProposal(mix, listening, profile, cancel, progress, 0.0f, 1.0f, limiterDb2, clipDb2);
    // The outputs must be identical bit for bit. The switches may not even change the level
    // slightly, since the master is what the user exports.
    EXPECT_TRUE(plain.samples == switched.samples);
    EXPECT_EQ(limiterDb, limiterDb2);
    // This excludes the trivial way to pass, where both renders return the input untouched.
    EXPECT_NE(plain.samples, mix.samples);
}

TEST(Proposal, RenderNotesFollowTheirConditions)
{
    const std::string tail = "Comparar a igual volumen antes de elegir. ";
    struct Case {
        const char* name;
        std::function<void(Proposal&)> change;
        // Passed to appendRenderNotes as a separate argument, since it is not read from the
        // proposal in this test.
        bool sideBassKept;
        std::string notes;
    };
    // The limits are strict: 6.0 dB of limiting and a miss of 1.0 LU say nothing, while 6.1 dB and
    // 1.2 LU do. A miss counts in both directions. The last row fixes the order of the notes and
    // shows that text already present is kept in front.
    const std::vector<Case> cases = {
        {"nothing to say", [](Proposal&) {}, false, tail},
        {"one sample at full scale", [](Proposal& p) { p.sourceReading.nearFullScaleSamples = 1; }, false,
         "Fuente alcanza 0 dBFS; revisa saturacion. " + tail},
        {"limiter 6.0 dB", [](Proposal& p) { p.largestLimiterDb = 6.0f; }, false, tail},
        {"limiter 6.1 dB", [](Proposal& p) { p.largestLimiterDb = 6.1f; }, false,
         "Limitacion alta: baja Objetivo. " + tail},
        {"1.0 LU under the target", [](Proposal& p) { p.masterReading.integratedLufs = -13.0f; }, false, tail},
        {"1.2 LU under the target", [](Proposal& p) { p.masterReading.integratedLufs = -13.2f; }, false,
         "Objetivo LUFS no alcanzado. " + tail},
        {"1.3 LU over the target", [](Proposal& p) { p.masterReading.integratedLufs = -10.7f; }, false,
         "Objetivo LUFS no alcanzado. " + tail},
        {"source correlation 0", [](Proposal& p) { p.sourceReading.correlation = 0.0; }, false, tail},
        {"source correlation -0.01", [](Proposal& p) { p.sourceReading.correlation = -0.01; }, false,
         "Revisa mono. " + tail},
        {"master correlation does not count", [](Proposal& p) { p.masterReading.correlation = -0.5; }, false, tail},
        {"low end left in antiphase", [](Proposal&) {}, true, "Graves en contrafase: subgrave sin centrar. " + tail},
        {"all, after the dense note",
         [](Proposal& p) {
             p.notes = "Fuente densa: procesamiento prudente. ";
             p.sourceReading.nearFullScaleSamples = 3;
             p.largestLimiterDb = 9.0f;
             p.masterReading.integratedLufs = -14.0f;
             p.sourceReading.correlation = -0.2;
         },
         true,
         "Fuente densa: procesamiento prudente. Fuente alcanza 0 dBFS; revisa saturacion. "
         "Limitacion alta: baja Objetivo. Objetivo LUFS no alcanzado. Revisa mono. "
         "Graves en contrafase: subgrave sin centrar. " + tail},
    };
    for (const Case& c : cases) {
        Proposal p = handMadeForNotes();
        c.change(p);
        appendRenderNotes(p, c.sideBassKept);
        EXPECT_EQ(p.notes, c.notes) << c.name;
    }
}

// A proposal with readings chosen by hand, for gains and texts.
Proposal handMade(float sourceLufs, float masterLufs, float truePeakDb)
{
    // The values sit on or inside the limits used below: the crest drops by 12 - 8 = 4 dB, the
    // most that still counts as acceptable, and the target equals the loudness of the master. The
    // frame count is set because a reading without frames would give the short diagnosis.
    Proposal p;
    p.sourceReading.integratedLufs = sourceLufs;
    p.sourceReading.samplePeakDb = -3.0f;
    p.sourceReading.crestDb = 12.0f;
    p.sourceReading.frames = 441000;
    p.masterReading.integratedLufs = masterLufs;
    p.masterReading.crestDb = 8.0f;
    p.masterReading.correlation = 0.3;
    p.truePeakDb = truePeakDb;
    p.ceilingDb = -1.0f;
    p.targetLufs = masterLufs;
    return p;
}

TEST(Proposal, InstallSharesOneLoudnessAndRecommendsTheSafeBalancedMaster)
{
    // Masters at -9, -11 and -13 LUFS from a source at -14: L = -14. With true peaks at
    // -1 dBFS, IMPACTAR would peak at -2 dBFS at the common loudness: under a -3 dB ceiling
    // everything comes down another 1 dB.
    Proposal p0 = handMade(-14.0f, -9.0f, -1.0f), p1 = handMade(-14.0f, -11.0f, -1.0f),
             p2 = handMade(-14.0f, -13.0f, -1.0f);
    // Both values sit exactly on the limits for the recommendation, 5 dB of limiting and 4 dB of
    // clipping, and the balanced master is still chosen.
    p1.largestLimiterDb = 5.0f;
    p1.largestClipDb = 4.0f;
    EXPECT_EQ(installProposals(p0, p1, p2, -3.0f), 1);
    // The extra 1 dB applies to all three. Lowering just the one that would exceed the ceiling
    // would undo the equal loudness that the comparison depends on.
    const double g = std::pow(10.0, -1.0 / 20.0);
    EXPECT_NEAR(p0.playbackGain, std::pow(10.0, -5.0 / 20.0) * g, 1e-6);
    EXPECT_NEAR(p1.playbackGain, std::pow(10.0, -3.0 / 20.0) * g, 1e-6);
    EXPECT_NEAR(p2.playbackGain, std::pow(10.0, -1.0 / 20.0) * g, 1e-6);

    // With room under the ceiling the headroom factor stays 1.
    installProposals(p0, p1, p2, -1.0f);
    // The second call starts afresh from the readings. If it built on the gains of the first, the
    // factor for 1 dB would still be included here.
    EXPECT_NEAR(p2.playbackGain, std::pow(10.0, -1.0 / 20.0), 1e-6);

    struct Case {
        const char* name;
        std::function<void(Proposal&)> change;
        int expected;
    };
    const std::vector<Case> cases = {
        {"limiter 5.1", [](Proposal& p) { p.largestLimiterDb = 5.1f; }, 0},
        {"clip 4.1", [](Proposal& p) { p.largestClipDb = 4.1f; }, 0},
        {"crest drop 4.1", [](Proposal& p) { p.masterReading.crestDb = 7.9f; }, 0},
        {"crest drop 4.0", [](Proposal& p) { p.masterReading.crestDb = 8.0f; }, 1},
        {"negative correlation", [](Proposal& p) { p.masterReading.correlation = -0.01; }, 0},
        {"zero correlation", [](Proposal& p) { p.masterReading.correlation = 0.0; }, 1},
    };
    // The change is made to the middle master, b. When it fails a limit the recommendation moves
    // to index 0, the gentlest of the three, and not to the loudest.
    for (const Case& c : cases) {
        Proposal a = handMade(-14.0f, -13.5f, -1.0f), b = handMade(-14.0f, -12.0f, -1.0f),
                 d = handMade(-14.0f, -10.5f, -1.0f);
        c.change(b);
        EXPECT_EQ(installProposals(a, b, d, -1.0f), c.expected) << c.name;
    }
}

TEST(Proposal, VerificationTextStatesWhichGoalsWereMet)
{
    // The baseline meets the goals without being perfect: the level is 0.3 LU under the target and
    // the true peak sits on the ceiling. The extra digits check rounding, with 3.46 printed as 3.5
    // and -16.04 as -16.0.
    Proposal ok = handMade(-16.04f, -12.3f, -1.0f);
    ok.targetLufs = -12.0f;
    ok.largestLimiterDb = 3.46f;
    ok.largestClipDb = 1.2f;
    ok.notes = "Comparar a igual volumen antes de elegir. ";
    const std::string checks = formatMasterChecks(ok);
    EXPECT_EQ(checks,
              "\nVERIFICACION DEL MASTER\n"
              "Estado: OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA\n"
              "Sonoridad -16.0 -> -12.3 LUFS | Objetivo aplicado -12.0\n"
              "Pico reconstruido estimado -1.0 dBFS | Limitador max. 3.5 dB\n"
              "Recorte suave max. 1.2 dB | Cresta 12.0 -> 8.0 dB\n"
              "Comparar a igual volumen antes de elegir. "
              "\nMediciones orientativas, no certificadas. No califican la calidad artistica.\n");
    // The report is the diagnosis followed by the checks, with nothing in between, so each part
    // can be tested on its own.
    EXPECT_EQ(formatVerification(ok), formatDiagnosis(ok.analysis, ok.genre, ok.profile) + checks);
    // The diagnosis shows the correction this master was steered by (a reference's, say), not
    // the one the genre alone would give.
    ok.analysis.reading = ok.sourceReading;
    ok.profile.bandCorrectionDb[0] = 1.04f;
    ok.profile.bandCorrectionDb[3] = -2.5f;
    EXPECT_NE(formatVerification(ok).find(
                  "Correccion tonal (graves/medios bajos/medios/agudos): +1.0 / +0.0 / +0.0 / -2.5 dB\n"),
              std::string::npos);

    const std::string good = "Estado: OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA\n";
    const std::string review = "Estado: REVISAR LOS AVISOS ANTES DE ENTREGAR\n";
    const std::string level = "NIVEL: no se alcanzo el objetivo;";
    const std::string dynamics = "DINAMICA: control intenso o cresta baja.";
    const std::string stereo = "ESTEREO: revisa cancelacion mono en la fuente.\n";
    struct Case {
        const char* name;
        std::function<void(Proposal&)> change;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // A source crest of 14 against a master at 8 is a drop of 6 dB, and it warns although neither
    // value does so alone. A true peak 0.04 dB over the ceiling is tolerated; at 0.1 dB over the
    // status changes, yet none of the three listed warnings appears.
    const std::vector<Case> cases = {
        {"source crest 14", [](Proposal& p) { p.sourceReading.crestDb = 14.0f; }, {review, dynamics}, {good, level}},
        {"level 1 LU off", [](Proposal& p) { p.masterReading.integratedLufs = -13.0f; }, {good}, {level}},
        {"level 1.1 LU off", [](Proposal& p) { p.masterReading.integratedLufs = -13.1f; }, {review, level}, {dynamics}},
        {"limiter 6.1", [](Proposal& p) { p.largestLimiterDb = 6.1f; }, {review, dynamics}, {}},
        {"clip 4.1", [](Proposal& p) { p.largestClipDb = 4.1f; }, {review, dynamics}, {}},
        {"master crest 5.9", [](Proposal& p) { p.masterReading.crestDb = 5.9f; }, {review, dynamics}, {}},
        {"negative correlation", [](Proposal& p) { p.masterReading.correlation = -0.1; }, {review, stereo}, {dynamics}},
        {"true peak 0.04 over", [](Proposal& p) { p.truePeakDb = -0.96f; }, {good}, {}},
        {"true peak 0.1 over", [](Proposal& p) { p.truePeakDb = -0.9f; }, {review}, {level, dynamics, stereo}},
    };
    for (const Case& c : cases) {
        Proposal p = ok;
        c.change(p);
        const std::string text = formatMasterChecks(p);
        for (const std::string& s : c.present)
            EXPECT_NE(text.find(s), std::string::npos) << c.name << ": missing " << s << "\n" << text;
        for (const std::string& s : c.absent)
            EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": unexpected " << s << "\n" << text;
    }
}

// A host may set the process-wide C++ locale (decimal comma, digit grouping). The texts the
// engine writes are saved as reports and compared with the tool's, so they keep the point.
TEST(Proposal, TextsIgnoreTheProcessLocale)
{
    // A facet with a decimal comma and points between groups of three digits: the "\3" is the
    // group size as a character code. Under it 1234.5 would be written 1.234,5.
    struct CommaAndGrouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The duration has a fraction and four digits and the section count has four digits, so both
    // the decimal sign and the grouping would show.
    Proposal p = handMade(-16.04f, -12.3f, -1.0f);
    p.targetLufs = -12.0f;
    p.analysis.reading = p.sourceReading;
    p.analysis.durationSeconds = 1234.5;
    p.analysis.audibleSections = 1234;
    const std::string expected = formatVerification(p);
    // The text is made before the locale changes. These checks confirm that it contains the two
    // numbers a locale could alter; without them the final comparison would prove little.
    ASSERT_NE(expected.find("Duracion 1234.5 s"), std::string::npos) << expected;
    ASSERT_NE(expected.find("(1234 tramos audibles"), std::string::npos) << expected;

    // The new locale takes ownership of the facet and deletes it with its last copy, so there is
    // no delete here. The call returns the previous global locale, which is needed for restoring
    // it.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaAndGrouping));
    const std::string underHostLocale = formatVerification(p);
    // Restored before the comparison, so that neither a failure message nor a later test runs
    // under the altered locale.
    std::locale::global(before);
    EXPECT_EQ(underHostLocale, expected);
}

} // namespace
} // namespace kelvora
