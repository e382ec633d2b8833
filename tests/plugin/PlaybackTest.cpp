// Playback of a rendered master through the run loop, with hand-made proposals whose master
// and source are constants or ramps, so every output sample has a closed form: the 5 ms
// crossfade, seeking with interpolation, the rate step, loop and end, the compare and
// bypass gains, the stale master, mono, the playback meters and a switch of proposal.
#include "PluginHarness.hpp"
#include "RuntimeTestAccess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using kelvora_test::PluginHarness;
using namespace kelvora;

namespace {

// A settled single-precision fade: (1 - gain) x 0.004 stops changing gain below ~7e-6.
constexpr float kSettled = 2e-5f;

using Fill = std::function<float(size_t frame, int channel)>;

std::unique_ptr<Proposal> makeProposal(size_t frames, uint32_t rate, const Fill& master, const Fill& source,
                                       float compareGain = 1.0f, float playbackGain = 1.0f)
{
    auto p = std::make_unique<Proposal>();
    auto src = std::make_shared<ensemble::Audio>();
    src->sampleRate = rate;
    p->master.sampleRate = rate;
    for (size_t j = 0; j < frames; ++j)
        for (int c = 0; c < 2; ++c) {
            p->master.samples.push_back(master(j, c));
            src->samples.push_back(source(j, c));
        }
    p->source = src;
    p->compareGain = compareGain;
    p->playbackGain = playbackGain;
    return p;
}

Fill constant(float v) { return [v](size_t, int) { return v; }; }
Fill ramp(size_t frames) { return [frames](size_t j, int) { return float(j) / float(frames); }; }

// Runs `frames` frames of silence in one block.
void silence(PluginHarness& h, size_t frames)
{
    const std::vector<float> zero(frames, 0.0f);
    h.runBlock(zero, zero);
}

double fadeCoefficient(double sampleRate) { return 1.0 - std::exp(-1.0 / (0.005 * sampleRate)); }

struct Fixture {
    PluginHarness h;
    Fixture() { h.host().activate(); }
    const Proposal* install(std::unique_ptr<Proposal> p, int slot = 1)
    {
        return KelvoraPluginTestAccess::install(h.plugin(), std::move(p), slot);
    }
};

} // namespace

TEST(Playback, FadesInOverFiveMillisecondsAndOutWhenStopped)
{
    Fixture f;
    f.install(makeProposal(48000, 48000, constant(0.5f), constant(0.0f)));
    f.h.set(kPlay, 1.0f);
    silence(f.h, 480);
    const double k = fadeCoefficient(48000.0);
    for (size_t i : {0u, 1u, 10u, 100u, 479u}) {
        const double gain = 1.0 - std::pow(1.0 - k, double(i + 1));
        EXPECT_NEAR(f.h.outLeft[i], 0.5 * gain, 2e-6) << "frame " << i;
        EXPECT_NEAR(f.h.outRight[i], 0.5 * gain, 2e-6) << "frame " << i;
    }
    silence(f.h, 4800);
    // In single precision the fade stalls a few ulps short of 1.
    EXPECT_NEAR(f.h.outLeft.back(), 0.5f, kSettled);

    f.h.set(kPlay, 0.0f);
    silence(f.h, 240);
    EXPECT_NEAR(f.h.outLeft[239], 0.5 * std::pow(1.0 - k, 240.0), 1e-5) << "one time constant later";
    const double position = KelvoraPluginTestAccess::playhead(f.h.plugin());
    silence(f.h, 240);
    EXPECT_EQ(KelvoraPluginTestAccess::playhead(f.h.plugin()), position) << "a stopped playhead holds";
}

TEST(Playback, SeekInterpolatesBetweenFramesAndTheRateSetsTheStep)
{
    Fixture f;
    f.install(makeProposal(1000, 48000, ramp(1000), constant(0.0f)));
    f.h.set(kPlay, 1.0f);
    f.h.set(kLoop, 1.0f);
    silence(f.h, 4800); // the fade has settled to within 1e-8

    f.h.setState("seek", "0.50000000");
    silence(f.h, 1);
    // 0.5 x 999 frames = 499.5: halfway between 0.499 and 0.500.
    EXPECT_NEAR(f.h.outLeft[0], 0.4995f, kSettled);
    EXPECT_NEAR(f.h.get(kPosition), 500.5f / 1000.0f * 100.0f, 1e-4f);

    // A master at 44.1 kHz in a 48 kHz host advances 0.91875 frames per output frame.
    Fixture g;
    g.install(makeProposal(48000, 44100, ramp(48000), constant(0.0f)));
    g.h.set(kPlay, 1.0f);
    silence(g.h, 100);
    EXPECT_NEAR(KelvoraPluginTestAccess::playhead(g.h.plugin()), 100 * 0.91875, 1e-9);
    // A seek arriving with no proposal is dropped, not kept for the next one.
    Fixture none;
    none.h.setState("seek", "0.25");
    silence(none.h, 10);
    EXPECT_EQ(none.h.plugin().peekSeekRequest(), -1.0f);
    EXPECT_EQ(none.h.get(kPosition), 0.0f);
}

TEST(Playback, EndStopsPlayAndTellsTheHostUnlessLooping)
{
    Fixture f;
    f.install(makeProposal(1000, 48000, constant(0.5f), constant(0.0f)));
    f.h.set(kPlay, 1.0f);
    f.h.requests.clear();
    silence(f.h, 1200);
    EXPECT_EQ(f.h.get(kPlay), 0.0f);
    ASSERT_FALSE(f.h.requests.empty()) << "the host hears of it in the same block";
    EXPECT_EQ(f.h.requests.back().index, static_cast<uint32_t>(kPlay));
    EXPECT_EQ(f.h.get(kPosition), 100.0f);
    EXPECT_LT(std::fabs(f.h.outLeft[1199]), 0.5f * 0.5f) << "fading out after the end";

    // Play again: restarts from frame 0.
    f.h.set(kPlay, 1.0f);
    silence(f.h, 100);
    EXPECT_DOUBLE_EQ(KelvoraPluginTestAccess::playhead(f.h.plugin()), 100.0);

    Fixture looped;
    looped.install(makeProposal(1000, 48000, constant(0.5f), constant(0.0f)));
    looped.h.set(kPlay, 1.0f);
    looped.h.set(kLoop, 1.0f);
    silence(looped.h, 2500);
    EXPECT_EQ(looped.h.get(kPlay), 1.0f);
    EXPECT_DOUBLE_EQ(KelvoraPluginTestAccess::playhead(looped.h.plugin()), 500.0);
    EXPECT_NEAR(looped.h.outLeft[2499], 0.5f, kSettled);
}

TEST(Playback, CompareAndBypassChooseWhatIsHeardAtWhichGain)
{
    // Master 0.9, source 0.4, compareGain 0.5, playbackGain 0.8.
    struct Case { const char* name; float compare; float bypass; float expected; };
    for (const Case c : {Case{"master", 0.0f, 0.0f, 0.9f * 0.8f},
                         Case{"matched source", 1.0f, 0.0f, 0.4f * 0.5f * 0.8f},
                         Case{"bypassed source", 0.0f, 1.0f, 0.4f * 0.8f},
                         Case{"bypass wins over compare", 1.0f, 1.0f, 0.4f * 0.8f}}) {
        Fixture f;
        f.install(makeProposal(48000, 48000, constant(0.9f), constant(0.4f), 0.5f, 0.8f));
        f.h.set(kCompare, c.compare);
        f.h.set(kBypass, c.bypass);
        f.h.set(kPlay, 1.0f);
        silence(f.h, 9600);
        EXPECT_NEAR(f.h.outLeft.back(), c.expected, kSettled) << c.name;
        EXPECT_NEAR(f.h.outRight.back(), c.expected, kSettled) << c.name;
    }
}

TEST(Playback, StaleMasterIsNotHeardButPlayStaysOn)
{
    Fixture f;
    f.install(makeProposal(48000, 48000, constant(0.5f), constant(0.0f)));
    f.h.set(kTarget, -10.0f); // marks the master stale (and stops play)
    f.h.set(kPlay, 1.0f);
    silence(f.h, 4800);
    EXPECT_EQ(f.h.get(kPlay), 1.0f);
    EXPECT_EQ(*std::max_element(f.h.outLeft.begin(), f.h.outLeft.end()), 0.0f);
    EXPECT_EQ(KelvoraPluginTestAccess::playhead(f.h.plugin()), 0.0);
}

TEST(Playback, MonoAppliesToPlaybackToo)
{
    Fixture f;
    f.install(makeProposal(48000, 48000, [](size_t, int c) { return c == 0 ? 0.9f : 0.1f; }, constant(0.0f)));
    f.h.set(kMono, 1.0f);
    f.h.set(kPlay, 1.0f);
    silence(f.h, 4800);
    EXPECT_NEAR(f.h.outLeft.back(), 0.5f, kSettled);
    EXPECT_EQ(f.h.outLeft.back(), f.h.outRight.back());
}

TEST(Playback, MetersShowTheProposalWhileAudible)
{
    Fixture f;
    auto p = makeProposal(48000, 48000, constant(0.25f), constant(0.1f));
    p->sourceReading.integratedLufs = -17.5f;
    p->sourceReading.samplePeakDb = -3.25f;
    p->masterReading.integratedLufs = -11.5f;
    p->largestLimiterDb = 4.5f;
    f.install(std::move(p));
    f.h.set(kPlay, 1.0f);
    silence(f.h, 4800);
    EXPECT_EQ(f.h.get(kInLufs), -17.5f);
    EXPECT_EQ(f.h.get(kOutLufs), -11.5f);
    EXPECT_EQ(f.h.get(kInPeak), -3.25f);
    EXPECT_NEAR(f.h.get(kOutPeak), 20.0f * std::log10(0.25f), 1e-4f);
    EXPECT_EQ(f.h.get(kReduction), 4.5f);
    EXPECT_NEAR(f.h.get(kPosition), 10.0f, 1e-4f);

    // Faded out completely: the live meters are back.
    f.h.set(kPlay, 0.0f);
    silence(f.h, 48000);
    EXPECT_NEAR(f.h.get(kInPeak), -90.0f, 1e-4f);
    EXPECT_NEAR(f.h.get(kPosition), 10.0f, 1e-4f) << "the position stays where playback stopped";
}

TEST(Playback, AnotherActiveProposalStartsFromTheBeginningWithAFadeIn)
{
    Fixture f;
    f.install(makeProposal(48000, 48000, constant(0.5f), constant(0.0f)), 1);
    f.h.set(kPlay, 1.0f);
    silence(f.h, 4800);
    ASSERT_NEAR(f.h.outLeft.back(), 0.5f, kSettled);

    f.install(makeProposal(48000, 48000, constant(-0.5f), constant(0.0f)), 2);
    silence(f.h, 1);
    const double k = fadeCoefficient(48000.0);
    // playGain restarts at 0, so the first frame carries one step of the new proposal only.
    EXPECT_NEAR(f.h.outLeft[0], -0.5 * k, 1e-6);
    EXPECT_DOUBLE_EQ(KelvoraPluginTestAccess::playhead(f.h.plugin()), 1.0);
}
