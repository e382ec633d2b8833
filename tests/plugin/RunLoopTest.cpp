// The live run loop through the framework's exporter: latency, meters published as output
// parameters, bypass timing, mono listening, empty blocks, the host notification flushes and
// the restart of the output measurement when the loudness goal changes.
#include "PluginHarness.hpp"
#include "RuntimeTestAccess.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using kelvora_test::PluginHarness;
using namespace kelvora;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> sine(double frequency, double amplitude, double sampleRate, size_t frames, size_t offset = 0)
{
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * double(i + offset) / sampleRate));
    return out;
}

// Runs `seconds` of a sine in blocks; `negateRight` sends the opposite polarity right.
void runSine(PluginHarness& h, double seconds, double amplitude, bool negateRight = false,
             uint32_t block = 512, double frequency = 997.0)
{
    const double sr = h.host().getSampleRate();
    const size_t total = static_cast<size_t>(seconds * sr);
    for (size_t pos = 0; pos < total; pos += block) {
        std::vector<float> left = sine(frequency, amplitude, sr, block, pos);
        std::vector<float> right = left;
        if (negateRight)
            for (float& v : right)
                v = -v;
        h.runBlock(left, right);
    }
}

} // namespace

TEST(RunLoop, ReportsLatencyOfLookAheadPlusClipperAtEachRate)
{
    struct Case { double rate; uint32_t latency; };
    for (const Case c : {Case{48000.0, 256u}, Case{44100.0, 237u}, Case{96000.0, 496u}}) {
        PluginHarness h(c.rate);
        EXPECT_EQ(h.host().getLatency(), c.latency) << "before activation at " << c.rate;
        h.host().activate();
        EXPECT_EQ(h.host().getLatency(), c.latency) << "after activation at " << c.rate;
    }
    // A new rate while active re-prepares the chain and reports the new latency.
    PluginHarness h(48000.0);
    h.host().activate();
    h.host().setSampleRate(44100.0, true);
    EXPECT_EQ(h.host().getLatency(), 237u);
    EXPECT_EQ(KelvoraPluginTestAccess::chain(h.plugin()).lookAheadSamples, 221u);
}

TEST(RunLoop, PublishesPeaksLoudnessAndCorrelation)
{
    PluginHarness h;
    h.host().activate();
    // A 997 Hz sine at -20 dBFS in both channels reads -20 LUFS by the loudness calibration
    // (K-weighting is ~0 dB there, and two equal channels add 3 dB to a sine's -3 dB mean square).
    runSine(h, 4.0, 0.1);
    EXPECT_NEAR(h.get(kInPeak), -20.0f, 0.02f);
    EXPECT_NEAR(h.get(kInLufs), -20.0f, 0.15f);
    EXPECT_GT(h.get(kOutPeak), -30.0f);
    EXPECT_LT(h.get(kOutPeak), 0.0f);
    EXPECT_GT(h.get(kOutLufs), -40.0f);
    EXPECT_NEAR(h.get(kCorrelation), 1.0f, 1e-3f);
    EXPECT_GE(h.get(kReduction), 0.0f);
    EXPECT_GE(h.get(kClipGr), 0.0f);

    // Opposite polarity left/right: the output averages move to -1 within a few 250 ms
    // time constants (width 100 keeps the side signal above the centred low end).
    PluginHarness anti;
    anti.host().activate();
    runSine(anti, 3.0, 0.1, true);
    EXPECT_LT(anti.get(kCorrelation), -0.95f);
}

TEST(RunLoop, EmptyBlockRefreshesMetersAndStillFlushesNotifications)
{
    PluginHarness h;
    h.host().activate();
    runSine(h, 0.5, 0.5);
    ASSERT_GT(h.get(kInPeak), -10.0f);

    h.set(kPlay, 1.0f);
    h.set(kStyle, 2.0f); // switches the proposal: play goes off and the host must hear it
    ASSERT_EQ(h.get(kPlay), 0.0f);
    h.requests.clear();
    h.runBlock({}, {});
    EXPECT_NEAR(h.get(kInPeak), -90.0f, 1e-4f);
    EXPECT_NEAR(h.get(kOutPeak), -90.0f, 1e-4f);
    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(h.requests[0].index, static_cast<uint32_t>(kPlay));
    EXPECT_EQ(h.requests[0].value, 0.0f);
}

TEST(RunLoop, BypassGivesTheInputDelayedByTheLatencyBitForBit)
{
    PluginHarness h;
    h.host().activate();
    h.set(kBypass, 1.0f);
    const double sr = 48000.0;
    const size_t block = 480, blocks = 20;
    std::vector<float> allIn, allOut;
    for (size_t b = 0; b < blocks; ++b) {
        std::vector<float> left = sine(441.0, 0.7, sr, block, b * block);
        std::vector<float> right = sine(1200.0, 0.3, sr, block, b * block);
        h.runBlock(left, right);
        allIn.insert(allIn.end(), left.begin(), left.end());
        allOut.insert(allOut.end(), h.outLeft.begin(), h.outLeft.end());
    }
    const size_t latency = h.host().getLatency();
    // After the 5 ms dry/wet crossfade has snapped, the output is the delayed input exactly.
    for (size_t i = 4800; i < allOut.size(); ++i)
        ASSERT_EQ(allOut[i], allIn[i - latency]) << "frame " << i;
}

TEST(RunLoop, MonoListeningSumsBothOutputs)
{
    PluginHarness h;
    h.host().activate();
    h.set(kMono, 1.0f);
    const std::vector<float> left = sine(300.0, 0.5, 48000.0, 4800);
    const std::vector<float> silent(4800, 0.0f);
    for (int b = 0; b < 4; ++b)
        h.runBlock(left, silent);
    double energy = 0.0;
    for (size_t i = 0; i < h.outLeft.size(); ++i) {
        ASSERT_EQ(h.outLeft[i], h.outRight[i]) << "frame " << i;
        energy += double(h.outLeft[i]) * h.outLeft[i];
    }
    EXPECT_GT(energy, 1.0);
}

TEST(RunLoop, NewLoudnessGoalRestartsOutputMeasurement)
{
    PluginHarness h;
    h.host().activate();
    runSine(h, 2.0, 0.1);
    ASSERT_GT(h.get(kOutLufs), -60.0f);
    const float inputBefore = h.get(kInLufs);

    h.set(kTarget, -16.0f);
    runSine(h, 0.1, 0.1); // shorter than one 400 ms gating block
    EXPECT_EQ(h.get(kOutLufs), -90.0f);
    EXPECT_NEAR(h.get(kInLufs), inputBefore, 0.1f); // the input meter keeps running
    EXPECT_EQ(KelvoraPluginTestAccess::chain(h.plugin()).settingsTarget[kTarget], -16.0f);
}

TEST(RunLoop, LiveSnapshotFeedsTheChannelReport)
{
    PluginHarness h;
    h.host().activate();
    const std::string fixedStart = "CANAL MASTER\nReproduce musica";
    EXPECT_EQ(h.plugin().readReport(false).rfind(fixedStart, 0), 0u);
    runSine(h, 3.5, 0.1);
    // Published four times a second: after 3.5 s the report measures at least 3.25 s.
    const std::string report = h.plugin().readReport(false);
    EXPECT_EQ(report.rfind("CANAL MASTER / MEDICION PARCIAL DE 3.", 0), 0u) << report;
    EXPECT_NE(report.find("Sonoridad entrada/salida: -2"), std::string::npos) << report;

    // Activation clears the snapshot again.
    h.host().deactivate();
    h.host().activate();
    EXPECT_EQ(h.plugin().readReport(false).rfind(fixedStart, 0), 0u);
}
