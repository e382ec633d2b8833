// The whole chain: latency, the bypass/compare/mono paths, sanitising, mono input,
// zero-frame calls, auto-level, the stereo stage and block-size invariance.
#include "ChainTestSignals.hpp"
#include "MasterChain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>

using namespace kelvora;
using kelvora::testing::Stereo;

namespace {

// Block-size source for runChain that gives the same answer each time it is asked.
// BlockSizesDoNotChangeTheOutput passes a random generator in its place.
auto fixedBlocks(size_t size)
{
    return [size] { return size; };
}

// Test-side model of the input cleaning, which the bypass output must equal bit for bit. The
// finite check has to come first: std::clamp would hand NaN back unchanged and turn infinity into
// 32, while both are expected to become 0.
float sanitised(float x)
{
    return std::isfinite(x) ? std::clamp(x, -32.0f, 32.0f) : 0.0f;
}

} // namespace

TEST(MasterChain, LatencyIsLookAheadPlus16)
{
    struct Row { double rate, preparedRate; uint32_t lookAhead, latency; };
    // The look-ahead is 5 ms at the prepared rate, rounded to the nearest sample: 44100 * 0.005 =
    // 220.5 gives 221, and 16 more make the latency 237. In the last two rows the chain prepares
    // at another rate than requested, 16000 for 8000 and 192000 for 384000, and both figures
    // follow the prepared rate.
    const Row rows[] = {
        {48000, 48000, 240, 256}, {44100, 44100, 221, 237}, {96000, 96000, 480, 496},
        {16000, 16000, 80, 96},   {192000, 192000, 960, 976},
        {8000, 16000, 80, 96},    {384000, 192000, 960, 976},
    };
    // Before prepare() a chain already carries the 48 kHz values.
    MasterChain fresh;
    EXPECT_EQ(fresh.sampleRate, 48000.0);
    EXPECT_EQ(fresh.lookAheadSamples, 240u);
    for (const Row& r : rows) {
        MasterChain chain;
        chain.prepare(r.rate);
        EXPECT_EQ(chain.sampleRate, r.preparedRate);
        EXPECT_EQ(chain.lookAheadSamples, r.lookAhead) << r.rate;
        EXPECT_EQ(chain.latencySamples(), r.latency) << r.rate;

        // An impulse comes out on both paths exactly `latency` frames late.
        for (float bypass : {1.0f, 0.0f}) {
            MasterChain c;
            c.prepare(r.rate);
            c.settingsTarget[kBypass] = bypass;
            // 100 ms of silence lets the start-up crossfade finish before the impulse arrives. It
            // is counted at the prepared rate, so the 8000 row waits 1600 frames. The 2000 frames
            // from the impulse onward outlast the longest latency in the table, 976.
            const size_t warm = static_cast<size_t>(0.1 * c.sampleRate);
            Stereo in;
            in.left.assign(warm + 2000, 0.0f);
            in.left[warm] = 0.5f;
            in.right = in.left;
            const Stereo out = kelvora::testing::runChain(c, in, fixedBlocks(333));
            // Comparing magnitudes finds the peak whatever its sign, and max_element returns the
            // first of equal ones.
            const size_t peakAt = std::max_element(out.left.begin(), out.left.end(),
                                                   [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                                  out.left.begin();
            EXPECT_EQ(peakAt, warm + r.latency) << r.rate << " bypass " << bypass;
        }
    }
}

TEST(MasterChain, BypassIsTheSanitisedInputDelayedBitForBit)
{
    const double fs = 48000.0;
    Stereo in = kelvora::testing::musicLikeMix(48000, fs);
    const float specials[] = {100.0f, -100.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 31.5f};
    // The left specials fall on frames 30000 to 30485 and the right ones, in reverse order, on
    // 30500 to 30945, so each is paired with an ordinary sample of the mix. All of them lie inside
    // the window where the loop below checks inputPeak. 31.5 is within the ±32 limit and must pass
    // unchanged.
    for (size_t k = 0; k < 6; ++k) {
        in.left[30000 + 97 * k] = specials[k];
        in.right[30500 + 89 * k] = specials[5 - k];
    }

    struct Row { const char* name; float compare, mono; bool validProfile; };
    // Bypass takes precedence over compare: the second row expects the input without any match
    // gain. Mono still acts in bypass, so the third row expects the average of both channels.
    const Row rows[] = {
        {"bypass", 0, 0, false}, {"bypass and compare", 1, 0, true}, {"bypass and mono", 0, 1, true},
    };
    for (const Row& r : rows) {
        MasterChain chain;
        chain.prepare(fs);
        if (r.validProfile)
            chain.profile = kelvora::testing::handMadeProfile();
        chain.settingsTarget[kCharacter] = 40.0f;
        // Process for a while, then switch to bypass; once the crossfade has snapped to the
        // dry path the output is the input, late by the latency.
        const size_t switchAt = 12000;
        Stereo out;
        out.left.resize(in.size());
        out.right.resize(in.size());
        size_t snappedAt = 0;
        for (size_t pos = 0; pos < in.size(); pos += 100) {
            if (pos == switchAt) {
                chain.settingsTarget[kBypass] = 1.0f;
                chain.settingsTarget[kCompare] = r.compare;
                chain.settingsTarget[kMono] = r.mono;
            }
            const float* inputs[2] = {in.left.data() + pos, in.right.data() + pos};
            float* outputs[2] = {out.left.data() + pos, out.right.data() + pos};
            // Cleared before each call so that the value checked afterwards belongs to this block
            // alone.
            chain.inputPeak = 0.0f;
            chain.process(inputs, outputs, 100, 2);
            // The test for exactly 0 is intended: a dry path that still held a trace of the
            // processed signal could not match bit for bit. The crossfade may reach 0 anywhere
            // within the block, so the comparison starts with the first frame of the next one.
            if (snappedAt == 0 && pos >= switchAt && chain.mixState == 0.0f)
                snappedAt = pos + 100;
            if (pos >= 30000 && pos < 31100) {
                EXPECT_LE(chain.inputPeak, 32.0f);
            }
        }
        // Also catches a crossfade that never reached 0. It must stop the test, because with
        // snappedAt still 0 the loop below would compute n - latency below zero, which wraps
        // around in size_t.
        ASSERT_GT(snappedAt, switchAt) << r.name;
        EXPECT_LT(snappedAt - switchAt, static_cast<size_t>(0.05 * fs)) << r.name; // 5 ms crossfade
        const uint32_t latency = chain.latencySamples();
        for (size_t n = snappedAt; n < in.size(); ++n) {
            // Each channel is cleaned before the mono average, so a NaN on one side leaves half of
            // the other side instead of spoiling both.
            float l = sanitised(in.left[n - latency]), rr = sanitised(in.right[n - latency]);
            if (r.mono > 0.5f)
                l = rr = (l + rr) * 0.5f;
            ASSERT_EQ(out.left[n], l) << r.name << " frame " << n;
            ASSERT_EQ(out.right[n], rr) << r.name << " frame " << n;
        }
    }

    // +100 counts as 32 in the input peak; NaN and infinity count as 0.
    MasterChain chain;
    chain.prepare(fs);
    const float block[4] = {100.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f, std::numeric_limits<float>::infinity()};
    const float nans[4] = {std::numeric_limits<float>::quiet_NaN(), 0.5f, -std::numeric_limits<float>::infinity(), 0.25f};
    float outL[4], outR[4];
    const float* inputs[2] = {block, nans};
    float* outputs[2] = {outL, outR};
    chain.process(inputs, outputs, 4, 2);
    EXPECT_EQ(chain.inputPeak, 32.0f);
    // The peak is taken on magnitudes: NaN counts as 0 and -0.5 as 0.5.
    const float quiet[2] = {std::numeric_limits<float>::quiet_NaN(), -0.5f};
    const float* quietInputs[2] = {quiet, quiet};
    chain.inputPeak = 0.0f;
    chain.process(quietInputs, outputs, 2, 2);
    EXPECT_EQ(chain.inputPeak, 0.5f);
    for (float v : outL)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(MasterChain, CompareHearsTheDelayedInputAtTheFrozenMatchGain)
{
    const double fs = 48000.0;
    const Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(5 * fs), fs);
    for (bool valid : {false, true}) {
        MasterChain chain;
        chain.prepare(fs);
        if (valid)
            chain.profile = kelvora::testing::handMadeProfile();
        const size_t switchAt = static_cast<size_t>(3.5 * fs);
        Stereo out;
        out.left.resize(in.size());
        out.right.resize(in.size());
        // Without a valid profile compare plays the delayed input at unity gain, so 1 stays the
        // expectation for that pass.
        float expectedGain = 1.0f;
        for (size_t pos = 0; pos < in.size(); pos += 480) {
            // The meters have to be read before process(), which measures at the start of its call
            // and then feeds them this block. With 480-frame blocks the switch at frame 168000
            // falls exactly on a block boundary, so this condition is met once. A difference of 6
            // dB gives a gain of about 1.995; differences beyond 24 dB are limited.
            if (pos + 480 == switchAt && valid) {
                // Measured at the start of the last call with compare off, then frozen.
                const float diff = chain.outputMeter.read().integratedLufs - chain.inputMeter.read().integratedLufs;
                expectedGain = static_cast<float>(std::pow(10.0, std::clamp(diff, -24.0f, 24.0f) / 20.0));
            }
            if (pos == switchAt)
                chain.settingsTarget[kCompare] = 1.0f;
            const float* inputs[2] = {in.left.data() + pos, in.right.data() + pos};
            float* outputs[2] = {out.left.data() + pos, out.right.data() + pos};
            chain.process(inputs, outputs, 480, 2);
        }
        if (valid) {
            EXPECT_NEAR(chain.compareMatchGain, expectedGain, 1e-6f * expectedGain);
            // Guards against an empty pass: at a gain of 1 the test could not tell a matched input
            // from an unmatched one.
            EXPECT_NE(chain.compareMatchGain, 1.0f);
        } else {
            EXPECT_EQ(chain.compareMatchGain, 1.0f);
        }
        // 10 ms time constant: 0.3 s later the wet share is negligible.
        const uint32_t latency = chain.latencySamples();
        double worst = 0.0;
        for (size_t n = switchAt + static_cast<size_t>(0.3 * fs); n < in.size(); ++n) {
            worst = std::max(worst, double(std::fabs(out.left[n] - expectedGain * in.left[n - latency])));
            worst = std::max(worst, double(std::fabs(out.right[n] - expectedGain * in.right[n - latency])));
        }
        EXPECT_LT(worst, 1e-4) << "valid profile " << valid;
    }
}

TEST(MasterChain, MonoInputMatchesStereoWithEqualChannels)
{
    const double fs = 44100.0;
    const Stereo mix = kelvora::testing::musicLikeMix(static_cast<size_t>(fs), fs);
    Stereo twin{mix.left, mix.left};
    MasterChain stereo, mono;
    stereo.prepare(fs);
    mono.prepare(fs);
    for (MasterChain* c : {&stereo, &mono}) {
        c->settingsTarget[kCharacter] = 50.0f;
        c->settingsTarget[kInput] = 9.0f; // hard into clipper and limiter
    }
    const Stereo expected = kelvora::testing::runChain(stereo, twin, fixedBlocks(256));
    std::vector<float> out(mix.size());
    for (size_t pos = 0; pos < mix.size(); pos += 256) {
        const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(256, mix.size() - pos));
        // With one channel the arrays hold a single pointer each, so process() must not touch a
        // second entry. The last block is shorter than the rest, 68 frames out of 44100.
        const float* inputs[1] = {mix.left.data() + pos};
        float* outputs[1] = {out.data() + pos};
        mono.process(inputs, outputs, frames, 1);
    }
    for (size_t n = 0; n < mix.size(); ++n) {
        // The stereo chain must first keep equal channels equal; only then does the left one stand
        // for both in the comparison with mono.
        ASSERT_EQ(expected.left[n], expected.right[n]) << n;
        ASSERT_EQ(out[n], expected.left[n]) << n;
    }
    // Shows that the limiter really worked, so the equality above covers its gain path too.
    EXPECT_GT(mono.limiter.maxReductionDb, 0.0f);
}

TEST(MasterChain, ZeroFramesOnlyRunsThePerCallStepsAndAutoLevelSettlesOnce)
{
    const double fs = 48000.0;
    MasterChain chain;
    chain.prepare(fs);
    chain.profile = kelvora::testing::handMadeProfile();
    chain.settingsTarget[kStyle] = 2.0f;
    // With 4096-frame blocks the last call starts at frame 286720, just short of 6 s (288000), and
    // ends past it. The measurement is therefore due at the next call, which is the zero-frame one
    // below.
    const Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(6 * fs) + 1, fs);
    kelvora::testing::runChain(chain, in, fixedBlocks(4096));
    ASSERT_EQ(chain.autoLevelSettled, 0); // measured at the start of the call after 6 s

    // The same two values serve as input and output, so any sample written by a zero-frame call
    // would show up as something other than 7.
    float sentinel[2] = {7.0f, 7.0f};
    float* outputs[2] = {&sentinel[0], &sentinel[1]};
    const float* inputs[2] = {&sentinel[0], &sentinel[1]};
    const uint64_t position = chain.framePosition;
    const float outLufs = chain.outputMeter.read().integratedLufs;
    chain.process(inputs, outputs, 0, 2);
    EXPECT_EQ(sentinel[0], 7.0f);
    EXPECT_EQ(sentinel[1], 7.0f);
    EXPECT_EQ(chain.framePosition, position);
    ASSERT_EQ(chain.autoLevelSettled, 1);
    // The goal is the target of -12, which this test leaves unset, plus 1.5 dB for style 2. An
    // output at -12.5 LUFS would give an offset of 2 dB, one at -20 LUFS the limit of 3 dB.
    EXPECT_FLOAT_EQ(chain.autoLevelOffsetDb, std::clamp(1.5f - 12.0f - outLufs, -3.0f, 3.0f));

    // Never re-measured until the owner zeroes it.
    const float offset = chain.autoLevelOffsetDb;
    chain.settingsTarget[kTarget] = -8.0f;
    kelvora::testing::runChain(chain, in, fixedBlocks(4096));
    EXPECT_EQ(chain.autoLevelOffsetDb, offset);
}

TEST(MasterChain, LoudnessTrimTakesTheMeasuredLoudnessToTheGoalWithinMinus18To16Db)
{
    struct Row {
        bool valid;
        float measuredLufs, target, style, autoLevelOffsetDb, expectedDb;
    };
    // The expected trim is target plus style offset plus auto-level offset minus measured
    // loudness, where styles 0, 1 and 2 add -1.5, 0 and 1.5 dB. Third row: -12 - 1.5 + 2.5 + 20 =
    // 9. The fifth row would need 28 dB and stops at 16, the seventh -19.5 and stops at -18. An
    // invalid profile gives no trim at all.
    const Row rows[] = {
        {true, -20.0f, -12.0f, 1, 0.0f, 8.0f},      {true, -20.0f, -12.0f, 2, 0.0f, 9.5f},
        {true, -20.0f, -12.0f, 0, 2.5f, 9.0f},      {true, -27.5f, -12.0f, 1, 0.0f, 15.5f},
        {true, -40.0f, -12.0f, 1, 0.0f, 16.0f},     {true, -4.0f, -18.0f, 0, 0.0f, -15.5f},
        {true, 0.0f, -18.0f, 0, 0.0f, -18.0f},      {false, -40.0f, -12.0f, 1, 0.0f, 0.0f},
    };
    for (const Row& r : rows) {
        MasterChain chain;
        chain.prepare(48000.0);
        chain.profile = kelvora::testing::handMadeProfile();
        chain.profile.valid = r.valid;
        chain.profile.measuredLufs = r.measuredLufs;
        chain.settingsTarget[kTarget] = r.target;
        chain.settingsTarget[kStyle] = r.style;
        chain.autoLevelOffsetDb = r.autoLevelOffsetDb;
        // Marked as settled so that the chain keeps the offset given in the row instead of
        // measuring its own.
        chain.autoLevelSettled = 1;
        Stereo silence;
        silence.left.assign(24000, 0.0f);
        silence.right = silence.left;
        kelvora::testing::runChain(chain, silence, fixedBlocks(512));
        // The float glide stalls within a few thousandths of a dB of its goal.
        EXPECT_NEAR(chain.trimDb, r.expectedDb, 5e-3)
            << "measured " << r.measuredLufs << " target " << r.target << " style " << r.style;
    }
}

TEST(MasterChain, StereoStageWidthAndLowEndCentring)
{
    // A side-only sine through an otherwise linear chain (no glue, no clipping, no cuts):
    // the side gain is width/100 * |1 - bass_mono * H110(f)|.
    const double fs = 48000.0;
    // Coefficient of a one-pole low-pass at 110 Hz, about 0.0143 at 48 kHz.
    const double c = 1.0 - std::exp(-2.0 * 3.141592653589793 * 110.0 / fs);
    struct Row { float width, bassMono; double frequency; };
    const Row rows[] = {{100, 0, 50}, {100, 1, 50}, {130, 1, 1000}, {60, 1, 30}, {0, 1, 400}};
    for (const Row& r : rows) {
        MasterChain chain;
        chain.prepare(fs);
        ChainSettings& s = chain.settingsTarget;
        s[kWidth] = r.width;
        s[kBassMono] = r.bassMono;
        s[kGlue] = 0.0f;
        s[kMaximize] = 0.0f;
        s[kLowControl] = 0.0f;
        s[kHarshControl] = 0.0f;
        // Starting the smoothed settings at their targets skips the glide from the defaults. The
        // copy has to follow the assignments above, since s refers to settingsTarget.
        chain.settingsCurrent = s;
        Stereo in;
        for (size_t n = 0; n < static_cast<size_t>(fs); ++n) {
            const float x = static_cast<float>(0.2 * std::sin(2.0 * 3.141592653589793 * r.frequency * n / fs));
            in.left.push_back(x);
            in.right.push_back(-x);
        }
        const Stereo out = kelvora::testing::runChain(chain, in, fixedBlocks(512));
        double sideIn = 0.0, sideOut = 0.0;
        for (size_t n = in.size() / 2; n < in.size(); ++n) {
            // Pairs each output frame with the input frame that caused it. Only the second half is
            // summed, which leaves the filters half a second to settle.
            const size_t d = n - chain.latencySamples();
            sideIn += std::pow((in.left[d] - in.right[d]) * 0.5, 2);
            sideOut += std::pow((out.left[n] - out.right[n]) * 0.5, 2);
            // Width 0 must remove the side signal completely, so the channels are compared exactly
            // and not just within the tolerance below.
            if (r.width == 0) {
                ASSERT_EQ(out.left[n], out.right[n]);
            }
        }
        const std::complex<double> z1 = std::polar(1.0, -2.0 * 3.141592653589793 * r.frequency / fs);
        // The low-pass response is evaluated as a complex number because its phase matters when it
        // is subtracted from 1. At 50 Hz with full centring the side gain comes to about 0.41;
        // with bassMono at 0 the term vanishes and only the width remains.
        const double expected = r.width * 0.01 * std::abs(1.0 - r.bassMono * c / (1.0 - (1.0 - c) * z1));
        EXPECT_NEAR(std::sqrt(sideOut / sideIn), expected, 0.01) << r.width << " " << r.bassMono << " " << r.frequency;
    }
}

TEST(MasterChain, ImpulseStaysUnderTheCeiling)
{
    const double fs = 48000.0;
    for (float amplitude : {1.0f, 4.0f}) {
        MasterChain chain;
        chain.prepare(fs);
        const size_t at = 6000; // after the start-up crossfade has settled on the processed path
        Stereo in;
        in.left.assign(at + 24000, 0.0f);
        in.left[at] = amplitude;
        in.right = in.left;
        const Stereo out = kelvora::testing::runChain(chain, in, fixedBlocks(512));
        const float ceiling = std::pow(10.0f, -1.3f / 20.0f);
        float largest = 0.0f;
        size_t largestAt = 0;
        for (size_t n = 0; n < out.size(); ++n) {
            if (std::fabs(out.left[n]) > largest) {
                largest = std::fabs(out.left[n]);
                largestAt = n;
            }
        }
        EXPECT_LE(largest, ceiling * (1.0f + 1e-6f)) << amplitude;
        // The ceiling is about 0.861. Without this lower bound a silent or heavily reduced output
        // would pass as well.
        EXPECT_GT(largest, 0.5f * ceiling) << amplitude;
        // The loudest output sample must be the impulse itself, on time, not an earlier or later
        // side effect of the processing.
        EXPECT_EQ(largestAt, at + chain.latencySamples()) << amplitude;
        if (amplitude > 1.0f) {
            EXPECT_GT(chain.limiter.maxReductionDb, 0.0f);
        }
        EXPECT_GT(chain.limiter.gain, 0.9999f); // recovered with the release (float stalls just below 1)
    }
}

TEST(MasterChain, BlockSizesDoNotChangeTheOutput)
{
    const double fs = 48000.0;
    const Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(2 * fs), fs);
    for (bool valid : {false, true}) {
        // Builds both chains from the same starting state, so the block sizes are the only
        // difference between the two runs.
        auto prepared = [&] {
            MasterChain c;
            c.prepare(fs);
            if (valid) {
                c.profile = kelvora::testing::handMadeProfile();
                c.autoLevelSettled = 1; // as offline: no block-timed correction
            }
            c.settingsTarget[kCharacter] = 30.0f;
            c.settingsTarget[kInput] = 6.0f;
            return c;
        };
        MasterChain whole = prepared();
        const Stereo expected = kelvora::testing::runChain(whole, in, fixedBlocks(in.size()));
        MasterChain split = prepared();
        std::mt19937 rng(4);
        // The range includes 0, so empty calls are mixed in between the others. The fixed seed
        // repeats the same sequence of sizes on every run.
        std::uniform_int_distribution<size_t> size(0, 700);
        const Stereo got = kelvora::testing::runChain(split, in, [&] { return size(rng); });
        for (size_t n = 0; n < in.size(); ++n) {
            ASSERT_EQ(got.left[n], expected.left[n]) << n;
            ASSERT_EQ(got.right[n], expected.right[n]) << n;
        }
    }
}

TEST(MasterChain, InPlaceProcessingMatchesSeparateBuffers)
{
    const double fs = 48000.0;
    const Stereo in = kelvora::testing::musicLikeMix(20000, fs);
    MasterChain a, b;
    a.prepare(fs);
    b.prepare(fs);
    const Stereo expected = kelvora::testing::runChain(a, in, fixedBlocks(1000));
    Stereo buffer = in;
    for (size_t pos = 0; pos < buffer.size(); pos += 1000) {
        // Input and output are the same memory, so process() must have read a sample before it
        // writes over that position. The first chain ran on the untouched input to give the
        // reference.
        float* io[2] = {buffer.left.data() + pos, buffer.right.data() + pos};
        b.process(io, io, 1000, 2);
    }
    EXPECT_EQ(buffer.left, expected.left);
    EXPECT_EQ(buffer.right, expected.right);
}

TEST(MasterChain, FiltersFollowSettingsOnlyEvery64Samples)
{
    MasterChain chain;
    chain.prepare(48000.0);
    std::vector<float> silence(200, 0.0f), out(200);
    const float* inputs[2] = {silence.data(), silence.data()};
    float* outputs[2] = {out.data(), out.data()};
    // At 0 Hz a low shelf shows its full gain, so this reads the bass setting in dB that the
    // filter currently holds.
    auto lowShelfDb = [&] { return biquadMagnitudeDb(chain.toneEq.lowShelf.coefficients(), 48000.0, 0.0); };
    chain.process(inputs, outputs, 64, 2); // frames 0..63 at the defaults
    EXPECT_NEAR(lowShelfDb(), 0.0, 1e-9);
    chain.settingsTarget[kBass] = 6.0f;

    // Frame 64 updates with the first smoothed value, frames 65..127 leave the filters alone.
    chain.process(inputs, outputs, 1, 2);
    const double first = lowShelfDb();
    EXPECT_GT(first, 0.0);
    chain.process(inputs, outputs, 63, 2);
    // Exact equality, because the coefficients must not be recomputed at all, although the
    // smoothed setting keeps moving during these frames.
    EXPECT_EQ(lowShelfDb(), first);
    // Taken before the call, which advances the smoothing by one step for frame 128; the last
    // check repeats that step by hand.
    const float bassBefore128 = chain.settingsCurrent[kBass];
    chain.process(inputs, outputs, 1, 2); // frame 128
    EXPECT_GT(lowShelfDb(), first);
    // The update uses the value smoothed for frame 128 itself.
    EXPECT_NEAR(lowShelfDb(), bassBefore128 + (6.0f - bassBefore128) * chain.settingsCoeff, 1e-4);
}
