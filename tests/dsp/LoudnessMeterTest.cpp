// LoudnessMeter against libebur128 (an independent BS.1770 meter) and closed-form cases.
#include "LoudnessMeter.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace kelvora;

namespace {

constexpr double kTwoPi = 6.283185307179586;

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// Interleaved stereo frames plus the channel count the caller measures with.
struct Signal {
    double rate;
    unsigned channels;
    std::vector<float> lr;
    size_t frames() const { return lr.size() / 2; }
};

// Appends a sine section; `rightSign` -1 inverts the right channel.
void appendSine(Signal& s, double freq, double peakDb, double seconds, double rightSign = 1.0)
{
    const size_t n = static_cast<size_t>(std::llround(seconds * s.rate));
    const double a = dbToGain(peakDb);
    const size_t start = s.frames();
    for (size_t i = 0; i < n; ++i) {
        const double v = a * std::sin(kTwoPi * freq * static_cast<double>(start + i) / s.rate);
        s.lr.push_back(static_cast<float>(v));
        s.lr.push_back(static_cast<float>(rightSign * v));
    }
}

// Several tones with their own amplitude envelopes, pink-ish noise and a slow fade:
// something closer to music than a sine, different in the two channels.
Signal musicLike(double rate, double seconds, unsigned seed)
{
    Signal s{rate, 2, {}};
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> phraseDb(-16.0, 0.0);
    double phraseGain = 1.0;
    const double tones[] = {55.0, 110.0, 220.0, 440.0, 1250.0, 3300.0, 9000.0};
    const double amps[] = {0.30, 0.20, 0.12, 0.10, 0.06, 0.03, 0.015};
    const size_t n = static_cast<size_t>(seconds * rate);
    double lowL = 0.0, lowR = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Phrases of 0.7 s at random levels spread the gating blocks around the relative gate.
        if (i % static_cast<size_t>(0.7 * rate) == 0) phraseGain = dbToGain(phraseDb(rng));
        // A beat-like envelope at 2 Hz plus a fade-in over the first third and a quiet bridge.
        const double beat = 0.35 + 0.65 * std::exp(-6.0 * std::fmod(t, 0.5));
        const double fade = std::min(1.0, t / (seconds / 3.0));
        const double bridge = (t > 0.55 * seconds && t < 0.7 * seconds) ? 0.08 : 1.0;
        double l = 0.0, r = 0.0;
        for (int k = 0; k < 7; ++k) {
            const double ph = kTwoPi * tones[k] * t;
            l += amps[k] * std::sin(ph);
            r += amps[k] * std::sin(ph + 0.3 * k);
        }
        lowL += (noise(rng) - lowL) * 0.2;
        lowR += (noise(rng) - lowR) * 0.2;
        const double g = beat * fade * bridge * phraseGain * 0.9;
        s.lr.push_back(static_cast<float>(g * (l + 0.08 * lowL)));
        s.lr.push_back(static_cast<float>(g * (r + 0.08 * lowR)));
    }
    return s;
}

LoudnessReading measure(const Signal& s)
{
    LoudnessMeter m;
    m.reset(s.rate);
    for (size_t i = 0; i < s.frames(); ++i) m.push(s.channels, s.lr[2 * i], s.lr[2 * i + 1]);
    return m.read();
}

double referenceLufs(const Signal& s)
{
    ebur128_state* st = ebur128_init(s.channels, static_cast<unsigned long>(s.rate), EBUR128_MODE_I);
    if (s.channels == 2) {
        ebur128_add_frames_float(st, s.lr.data(), s.frames());
    } else {
        std::vector<float> mono(s.frames());
        for (size_t i = 0; i < mono.size(); ++i) mono[i] = s.lr[2 * i];
        ebur128_add_frames_float(st, mono.data(), mono.size());
    }
    double out = 0.0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

struct LoudnessCase {
    std::string name;
    std::function<Signal()> make;
    double expectedLufs; // NaN: no closed-form expectation, libebur128 only
};

} // namespace

TEST(LoudnessMeter, IntegratedLoudnessMatchesIndependentMeter)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<LoudnessCase> cases = {
        {"1 kHz at -23 dBFS, stereo", [] { Signal s{48000, 2, {}}; appendSine(s, 1000, -23, 20); return s; }, -23.0},
        {"997 Hz at 0 dBFS, stereo", [] { Signal s{48000, 2, {}}; appendSine(s, 997, 0, 10); return s; }, 0.0},
        {"997 Hz at 0 dBFS, right inverted",
         [] { Signal s{48000, 2, {}}; appendSine(s, 997, 0, 10, -1.0); return s; }, 0.0},
        {"997 Hz at 0 dBFS, mono", [] { Signal s{48000, 1, {}}; appendSine(s, 997, 0, 10); return s; }, -3.01},
        {"-36/-23/-36 dB sections",
         [] {
             Signal s{48000, 2, {}};
             appendSine(s, 1000, -36, 10);
             appendSine(s, 1000, -23, 20);
             appendSine(s, 1000, -36, 10);
             return s;
         },
         -23.0},
        {"-26/-20/-26 dB sections at 44.1 kHz",
         [] {
             Signal s{44100, 2, {}};
             appendSine(s, 1000, -26, 10);
             appendSine(s, 1000, -20, 10);
             appendSine(s, 1000, -26, 10);
             return s;
         },
         nan},
        // The quiet section lies within 10 LU of the loud one, so only the absolute gate
        // keeps it out; counting it would pull the result toward -67.
        {"quiet section below the absolute gate",
         [] {
             Signal s{48000, 2, {}};
             appendSine(s, 1000, -62, 10);
             appendSine(s, 1000, -71.5, 20);
             return s;
         },
         -62.0},
        {"music-like at 44.1 kHz", [] { return musicLike(44100, 12, 1); }, nan},
        {"music-like at 48 kHz", [] { return musicLike(48000, 12, 2); }, nan},
        {"music-like at 96 kHz", [] { return musicLike(96000, 12, 3); }, nan},
    };

    double largest = 0.0;
    for (const LoudnessCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Signal s = c.make();
        const double ours = measure(s).integratedLufs;
        const double ref = referenceLufs(s);
        EXPECT_NEAR(ours, ref, 0.1);
        if (!std::isnan(c.expectedLufs)) {
            EXPECT_NEAR(ours, c.expectedLufs, 0.1);
        }
        largest = std::max(largest, std::fabs(ours - ref));
        std::printf("  %-40s ours %8.3f  libebur128 %8.3f  diff %+.2e LU\n", c.name.c_str(), ours, ref,
                    ours - ref);
    }
    std::printf("largest |difference| to libebur128: %.3e LU\n", largest);
    RecordProperty("largest_difference_millilu", static_cast<int>(std::lround(largest * 1000.0)));
}

TEST(LoudnessMeter, FreshAndShortMeasurements)
{
    LoudnessMeter m;
    m.reset(48000);
    LoudnessReading r = m.read();
    EXPECT_EQ(r.integratedLufs, -90.0f);
    EXPECT_NEAR(r.samplePeakDb, -90.0, 1e-4);
    EXPECT_NEAR(r.crestDb, 0.0, 1e-4);
    for (double b : r.bandEnergy) EXPECT_EQ(b, 0.0);
    EXPECT_EQ(r.dcOffset[0], 0.0);
    EXPECT_EQ(r.dcOffset[1], 0.0);
    EXPECT_EQ(r.correlation, 0.0);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.nearFullScaleSamples, 0u);

    // 399 ms of a loud sine: no gating block yet, but the other readings already report.
    for (int i = 0; i < 19152; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(kTwoPi * 1000.0 * i / 48000.0));
        m.push(2, v, v);
    }
    r = m.read();
    EXPECT_EQ(r.integratedLufs, -90.0f);
    EXPECT_NEAR(r.samplePeakDb, -6.02, 0.01);
    EXPECT_GT(r.bandEnergy[2], 0.0);
    EXPECT_EQ(r.frames, 19152u);
    // One more 100 ms sub-block completes the first 400 ms block.
    for (int i = 0; i < 48; ++i) m.push(2, 0.5f, 0.5f);
    EXPECT_GT(m.read().integratedLufs, -90.0f);

    // Silence never passes the absolute gate.
    LoudnessMeter silent;
    silent.reset(44100);
    for (int i = 0; i < 2 * 44100; ++i) silent.push(2, 0.0f, 0.0f);
    EXPECT_EQ(silent.read().integratedLufs, -90.0f);
    EXPECT_EQ(silent.read().frames, 88200u);
}

TEST(LoudnessMeter, SineLevelsCorrelationAndCrest)
{
    struct Row {
        const char* name;
        unsigned channels;
        double rightSign;
        double correlation;
    };
    const Row rows[] = {{"stereo", 2, 1.0, 1.0}, {"inverted", 2, -1.0, -1.0}, {"mono", 1, 1.0, 1.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Signal s{48000, row.channels, {}};
        appendSine(s, 997, 0, 2, row.rightSign);
        const LoudnessReading r = measure(s);
        EXPECT_NEAR(r.correlation, row.correlation, 1e-9);
        EXPECT_NEAR(r.samplePeakDb, 0.0, 0.01);
        EXPECT_NEAR(r.crestDb, 3.0103, 0.01); // a sine's peak-to-RMS ratio
        EXPECT_NEAR(r.dcOffset[0], 0.0, 1e-4);
        EXPECT_EQ(r.frames, 96000u);
    }
}

// Steady-state band energies of a sine follow from the one-pole responses in closed form.
TEST(LoudnessMeter, BandEnergiesOfSinesMatchOnePoleResponses)
{
    const double rate = 48000.0;
    const double cutoffs[3] = {150.0, 600.0, 4000.0};
    for (double freq : {60.0, 330.0, 1000.0, 7000.0}) {
        SCOPED_TRACE(freq);
        const double amp = 0.5;
        LoudnessMeter settle, m;
        settle.reset(rate);
        m.reset(rate);
        // Measure seconds 1..3 of the sine as the difference of two meters to drop the onset.
        const int onset = 48000, total = 3 * 48000;
        for (int i = 0; i < total; ++i) {
            const float v = static_cast<float>(amp * std::sin(kTwoPi * freq * i / rate));
            m.push(1, v, v);
            if (i < onset) settle.push(1, v, v);
        }
        const LoudnessReading all = m.read(), head = settle.read();

        const std::complex<double> z = std::polar(1.0, -kTwoPi * freq / rate); // z^-1
        std::complex<double> h[3];
        for (int k = 0; k < 3; ++k) {
            const double c = 1.0 - std::exp(-kTwoPi * cutoffs[k] / rate);
            h[k] = c / (1.0 - (1.0 - c) * z);
        }
        const std::complex<double> bands[4] = {h[0], h[1] - h[0], h[2] - h[1], 1.0 - h[2]};
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double measured =
                (all.bandEnergy[k] * total - head.bandEnergy[k] * onset) / (total - onset);
            const double expected = amp * amp / 2.0 * std::norm(bands[k]);
            EXPECT_NEAR(measured, expected, 1e-3 * amp * amp / 2.0 + 1e-3 * expected) << "band " << k;
            sum += measured;
        }
        EXPECT_GT(sum, 0.0);
    }
}

TEST(LoudnessMeter, DcFullScaleAndNonFiniteInput)
{
    LoudnessMeter m;
    m.reset(48000);
    for (int i = 0; i < 48000; ++i) m.push(2, 0.01f, 1.0f);
    LoudnessReading r = m.read();
    EXPECT_NEAR(r.dcOffset[0], 0.01, 1e-7);
    EXPECT_NEAR(r.dcOffset[1], 1.0, 1e-12);
    EXPECT_EQ(r.nearFullScaleSamples, 48000u); // only the right channel is at full scale
    EXPECT_NEAR(r.samplePeakDb, 0.0, 1e-6);
    // DC lives entirely in the lowest band once the one-poles have settled.
    EXPECT_NEAR(r.bandEnergy[0], (0.01 * 0.01 + 1.0) / 2.0, 0.01);
    EXPECT_LT(r.bandEnergy[3], 1e-4); // only the onset

    // Mono measures only the left value in the per-channel sums and counts.
    LoudnessMeter mono;
    mono.reset(48000);
    for (int i = 0; i < 100; ++i) mono.push(1, -1.0f, -1.0f);
    r = mono.read();
    EXPECT_EQ(r.nearFullScaleSamples, 100u);
    EXPECT_NEAR(r.dcOffset[0], -1.0, 1e-12);
    EXPECT_EQ(r.dcOffset[1], 0.0);
    EXPECT_NEAR(r.crestDb, 0.0, 1e-4);

    // Full scale counts from 0.999 up, in either sign, frame by frame and run-wise alike.
    const float levels[] = {0.9985f, 0.999f, -0.999f, 0.9995f, -0.9989f, 1.0f, 0.5f, -0.9999f};
    uint64_t expected = 0;
    for (float v : levels) expected += std::fabs(v) >= 0.999f ? 1 : 0;
    LoudnessMeter framewise, runwise;
    framewise.reset(48000);
    runwise.reset(48000);
    float quiet[8];
    for (int i = 0; i < 8; ++i) {
        quiet[i] = 0.25f;
        framewise.push(2, levels[i], 0.25f);
    }
    runwise.pushRun(2, levels, quiet, 8);
    EXPECT_EQ(expected, 5u);
    EXPECT_EQ(framewise.read().nearFullScaleSamples, expected);
    EXPECT_EQ(runwise.read().nearFullScaleSamples, expected);

    // Non-finite samples count as silence and leave every sum finite.
    LoudnessMeter bad;
    bad.reset(48000);
    const float inf = std::numeric_limits<float>::infinity();
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 30000; ++i) bad.push(2, i % 2 ? inf : 0.25f, i % 3 ? qnan : -inf);
    r = bad.read();
    EXPECT_NEAR(r.samplePeakDb, 20.0 * std::log10(0.25), 1e-4);
    EXPECT_TRUE(std::isfinite(r.crestDb));
    EXPECT_TRUE(std::isfinite(r.correlation));
    for (double b : r.bandEnergy) EXPECT_TRUE(std::isfinite(b));
    EXPECT_EQ(r.frames, 30000u);
}

// read() may run every audio block: it must not disturb what it reads.
TEST(LoudnessMeter, ReadLeavesTheSumsAlone)
{
    const Signal s = musicLike(48000, 3, 7);
    LoudnessMeter quiet, polled;
    quiet.reset(s.rate);
    polled.reset(s.rate);
    for (size_t i = 0; i < s.frames(); ++i) {
        quiet.push(2, s.lr[2 * i], s.lr[2 * i + 1]);
        polled.push(2, s.lr[2 * i], s.lr[2 * i + 1]);
        if (i % 256 == 0) (void)polled.read();
    }
    const LoudnessReading a = quiet.read(), b = polled.read();
    EXPECT_EQ(a.integratedLufs, b.integratedLufs);
    EXPECT_EQ(a.crestDb, b.crestDb);
    EXPECT_EQ(a.correlation, b.correlation);
    EXPECT_EQ(a.bandEnergy[1], b.bandEnergy[1]);
}
