// The run paths the mastering chain uses against the frame-by-frame ones, bit for bit:
// LoudnessMeter::pushRun against push() (sums and readings across sub-block boundaries, mono
// and stereo, non-finite and full-scale samples) and LookAheadLimiter::processRun against
// process() (delayed samples, gains, window maximum and largest reduction), whatever the run
// lengths.
#include "ChainTestSignals.hpp"
#include "LookAheadLimiter.hpp"
#include "LoudnessMeter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>

using namespace kelvora;

namespace {
// Feeds the same samples to two instances of a class, one taking single frames or single-meter
// runs and the other the path under test, then compares results and internal state. nextRun cuts
// the signal into irregular lengths, so run edges fall at varying places relative to the classes'
// own blocks. Where exact bits matter, doubles go through a memcmp, which tells 0.0 from -0.0 and
// accepts two NaNs of the same pattern, while == does neither.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Random run lengths of 1..64.
uint32_t nextRun(uint32_t& seed, size_t left)
{
    // The seed is the caller's and advances on each call, so a fixed start value repeats the same
    // cuts. The multiplication wraps modulo 2^32, and the shift by 8 skips the lowest bits, whose
    // cycles are short in such a generator. From seed 3 the next seed is 1018897798, shifted
    // 3980069, modulo 64 that is 37, so the first run has 38 frames. The cap at left ends the last
    // run on the final sample; left must be above zero or the caller's loop would not advance.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint32_t>(std::min<size_t>(1 + (seed >> 8) % 64, left));
}
} // namespace

TEST(LoudnessMeterRun, MatchesPushFrameByFrame)
{
    struct Row { uint32_t channels; double fs; };
    for (const Row row : {Row{2, 44100.0}, Row{1, 48000.0}, Row{2, 16000.0}}) {
        kelvora::testing::Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(2.5 * row.fs), row.fs, 9);
        // The shortest signal here has 40000 frames, so the three planted samples lie inside it at
        // each rate.
        in.left[1000] = std::numeric_limits<float>::infinity();
        in.right[2000] = std::numeric_limits<float>::quiet_NaN();
        in.left[3000] = 1.0f;
        auto single = std::make_unique<LoudnessMeter>();
        auto runs = std::make_unique<LoudnessMeter>();
        single->reset(row.fs);
        runs->reset(row.fs);
        for (size_t i = 0; i < in.size(); ++i)
            single->push(row.channels, in.left[i], in.right[i]);
        uint32_t seed = 3;
        for (size_t pos = 0; pos < in.size();) {
            const uint32_t n = nextRun(seed, in.size() - pos);
            runs->pushRun(row.channels, in.left.data() + pos, in.right.data() + pos, n);
            pos += n;
        }

        const LoudnessReading a = single->read(), b = runs->read();
        // EXPECT_EQ fails when both sides are NaN, so these readings must also come through the
        // planted NaN and infinity as ordinary comparable values.
        EXPECT_EQ(a.integratedLufs, b.integratedLufs) << row.fs;
        EXPECT_EQ(a.samplePeakDb, b.samplePeakDb);
        EXPECT_EQ(a.crestDb, b.crestDb);
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.nearFullScaleSamples, b.nearFullScaleSamples);
        EXPECT_TRUE(sameBits(a.correlation, b.correlation));
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(sameBits(a.bandEnergy[k], b.bandEnergy[k])) << k;
        for (int c = 0; c < 2; ++c) {
            EXPECT_TRUE(sameBits(a.dcOffset[c], b.dcOffset[c])) << c;
            // State is compared besides the readings, since a small drift here could exist without
            // having reached a reading yet.
            EXPECT_TRUE(sameBits(single->kStage2[c].s1, runs->kStage2[c].s1)) << c;
        }
        EXPECT_TRUE(sameBits(single->blockEnergy, runs->blockEnergy));
        EXPECT_EQ(single->blockFrames, runs->blockFrames);
        EXPECT_EQ(single->blocksDone, runs->blocksDone);
        EXPECT_EQ(0, std::memcmp(single->histogramEnergy, runs->histogramEnergy, sizeof single->histogramEnergy));
    }
}

TEST(LoudnessMeterRun, TwoMetersInOneLoopAndMetersWithoutBands)
{
    const double fs = 44100.0;
    const kelvora::testing::Stereo a = kelvora::testing::musicLikeMix(70000, fs, 4);
    const kelvora::testing::Stereo b = kelvora::testing::musicLikeMix(70000, fs, 5);
    for (const bool bands : {true, false}) {
        auto singleA = std::make_unique<LoudnessMeter>(), singleB = std::make_unique<LoudnessMeter>();
        auto pairA = std::make_unique<LoudnessMeter>(), pairB = std::make_unique<LoudnessMeter>();
        for (LoudnessMeter* m : {singleA.get(), singleB.get(), pairA.get(), pairB.get()}) {
            m->bandsAndDc = bands;
            m->reset(fs);
        }
        // The flag was set from the loop value above, so it is overridden and the meter reset
        // again before the first sample. singleB keeps the loop's value and is the like-for-like
        // partner of pairB.
        singleA->bandsAndDc = true; // the full meter the others are held to
        singleA->reset(fs);
        uint32_t seed = 11;
        for (size_t pos = 0; pos < a.size();) {
            const uint32_t n = nextRun(seed, a.size() - pos);
            singleA->pushRun(2, a.left.data() + pos, a.right.data() + pos, n);
            singleB->pushRun(2, b.left.data() + pos, b.right.data() + pos, n);
            // The two meters get different signals, so state or samples mixed up between them
            // would show in the comparisons below. The run lengths are the same as for the single
            // meters.
            LoudnessMeter::pushRuns(*pairA, a.left.data() + pos, a.right.data() + pos, *pairB, b.left.data() + pos,
                                    b.right.data() + pos, 2, n);
            pos += n;
        }
        const LoudnessReading full = singleA->read(), paired = pairA->read(), single = singleB->read(),
                              pairedB = pairB->read();
        // What the chain's meters are read for is the same with or without the bands.
        EXPECT_EQ(full.integratedLufs, paired.integratedLufs) << bands;
        EXPECT_EQ(full.samplePeakDb, paired.samplePeakDb);
        EXPECT_EQ(full.crestDb, paired.crestDb);
        EXPECT_TRUE(sameBits(full.correlation, paired.correlation));
        EXPECT_EQ(full.frames, paired.frames);
        EXPECT_EQ(full.nearFullScaleSamples, paired.nearFullScaleSamples);
        EXPECT_EQ(single.integratedLufs, pairedB.integratedLufs);
        EXPECT_TRUE(sameBits(single.correlation, pairedB.correlation));
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(sameBits(single.bandEnergy[k], pairedB.bandEnergy[k]));
            // Expects equality exactly when the bands are on. With them off the energies must
            // differ from the full meter's, which shows that the flag has an effect and that the
            // loop's second pass tests something else than the first.
            EXPECT_EQ(paired.bandEnergy[k] == full.bandEnergy[k], bands) << k;
        }
        EXPECT_EQ(paired.dcOffset[0] == full.dcOffset[0], bands);
    }
}

TEST(LookAheadLimiterRun, MatchesProcessFrameByFrame)
{
    for (const double fs : {48000.0, 16000.0}) {
        // 240 frames at 48 kHz and 80 at 16 kHz, so even the longest run of 64 is shorter than the
        // look-ahead.
        const uint32_t lookAhead = static_cast<uint32_t>(0.005 * fs);
        const kelvora::testing::Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(1.5 * fs), fs, 21);
        auto single = std::make_unique<LookAheadLimiter>();
        auto runs = std::make_unique<LookAheadLimiter>();
        single->prepare(fs, lookAhead);
        runs->prepare(fs, lookAhead);
        std::vector<float> ceiling(in.size()), envelope(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // The ceiling drops halfway through the signal, so both paths also have to follow a
            // sudden change of it.
            ceiling[i] = i < in.size() / 2 ? 0.861f : 0.5f;
            // Climbs from 0 to about 0.36 over 9000 frames, reaching 0.25 near frame 6250, then
            // falls back to 0 and starts again.
            envelope[i] = static_cast<float>((i % 9000) * 4e-5); // crosses the 0.25 release limit
        }
        uint32_t seed = 5;
        // Sized for the longest run nextRun can return; a larger maximum there needs larger arrays
        // here.
        float left[64], right[64], gain[64];
        for (size_t pos = 0; pos < in.size();) {
            const uint32_t n = nextRun(seed, in.size() - pos);
            // processRun overwrites left and right with its delayed output, so it works on copies
            // and the frame-by-frame limiter below still reads the untouched input.
            std::copy(in.left.begin() + pos, in.left.begin() + pos + n, left);
            std::copy(in.right.begin() + pos, in.right.begin() + pos + n, right);
            runs->processRun(pos, left, right, ceiling.data() + pos, envelope.data() + pos, gain, n);
            for (uint32_t i = 0; i < n; ++i) {
                float wL, wR;
                const float g = single->process(pos + i, in.left[pos + i], in.right[pos + i], ceiling[pos + i],
                                                envelope[pos + i], wL, wR);
                ASSERT_EQ(g, gain[i]) << fs << " frame " << pos + i;
                ASSERT_EQ(wL, left[i]);
                ASSERT_EQ(wR, right[i]);
            }
            // Only comparable at the end of a run: processRun has already advanced by n frames,
            // and the other limiter catches up in the loop above.
            ASSERT_EQ(single->blockStart, runs->blockStart);
            ASSERT_EQ(single->windowMaximum(), runs->windowMaximum());
            ASSERT_EQ(single->maxReductionDb, runs->maxReductionDb);
            pos += n;
        }
        // Without any reduction the gains could agree while the limiting itself went unexercised.
        EXPECT_GT(single->maxReductionDb, 1.0f); // the material is limited
    }
}
