// Channel learning through the run loop: a 20 s analysis of the unprocessed input publishes
// the profile that an independent meter and computeProfile make of the same frames, `learn`
// goes off with the host told in the completing block, and each block the published profile
// (with reference corrections when asked) is installed into the live chain.
#include "PluginHarness.hpp"
#include "RuntimeTestAccess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using kelvora_test::PluginHarness;
using namespace kelvora;

namespace {

constexpr double kPi = 3.14159265358979323846;
using Signal = std::function<float(size_t frame, int channel)>;

// Four partials, one per band, with slightly different right channel.
float music(size_t n, int channel)
{
    const double t = double(n) / 48000.0;
    return static_cast<float>(0.12 * std::sin(2 * kPi * 70 * t) + 0.08 * std::sin(2 * kPi * 330 * t + channel)
                              + 0.06 * std::sin(2 * kPi * 1800 * t) + 0.02 * std::sin(2 * kPi * 7000 * t + 0.5 * channel));
}

// Runs `frames` frames in blocks of `block`, starting at frame `start` of the signal, and
// feeds the same frames to `mirror` when given.
void feed(PluginHarness& h, const Signal& signal, size_t start, size_t frames, uint32_t block,
          LoudnessMeter* mirror = nullptr)
{
    std::vector<float> left(block), right(block);
    for (size_t done = 0; done < frames; done += block) {
        for (uint32_t i = 0; i < block; ++i) {
            left[i] = signal(start + done + i, 0);
            right[i] = signal(start + done + i, 1);
            if (mirror != nullptr)
                mirror->push(2, left[i], right[i]);
        }
        h.runBlock(left, right);
    }
}

bool requested(const PluginHarness& h, uint32_t index, float value)
{
    return std::any_of(h.requests.begin(), h.requests.end(),
                       [&](const kelvora_test::HostRequest& r) { return r.index == index && r.value == value; });
}

std::string profileText(float lufs, const float shares[4], const float corrections[4])
{
    std::string text = "1 " + std::to_string(lufs) + " 9 0.8";
    for (int i = 0; i < 4; ++i)
        text += " " + std::to_string(corrections[i]);
    for (int i = 0; i < 4; ++i)
        text += " " + std::to_string(shares[i]);
    return text + " 0 0 -16";
}

} // namespace

TEST(Learning, CompletesAfterTwentySecondsAndTellsTheHostInTheSameBlock)
{
    PluginHarness h;
    h.host().activate();
    h.set(kLearn, 1.0f);

    LoudnessMeter mirror;
    mirror.reset(48000.0);
    const uint32_t block = 1000; // 960 blocks make 20 s at 48 kHz
    feed(h, music, 0, 480 * block, block, &mirror);
    h.set(kGenre, 3.0f); // the genre is read when the analysis completes
    feed(h, music, 480 * block, 479 * block, block, &mirror);
    EXPECT_EQ(h.get(kLearn), 1.0f);
    EXPECT_NEAR(h.get(kProgress), 959.0f / 960.0f * 100.0f, 1e-3f);
    EXPECT_EQ(h.state("profile").rfind("0 ", 0), 0u) << "nothing published before completion";

    h.requests.clear();
    feed(h, music, 959 * block, block, block, &mirror);
    EXPECT_TRUE(requested(h, kLearn, 0.0f)) << "the completing block must tell the host";
    EXPECT_EQ(h.get(kLearn), 0.0f);
    EXPECT_EQ(h.get(kProgress), 100.0f);

    const ChannelProfile expected = computeProfile(mirror.read(), genreTargetReading(3));
    ASSERT_TRUE(expected.valid);
    EXPECT_EQ(h.state("profile"), formatProfileText(expected, true));

    // The next block installs it in the live chain.
    feed(h, music, 960 * block, block, block);
    const ChannelProfile& installed = KelvoraPluginTestAccess::chain(h.plugin()).profile;
    EXPECT_TRUE(installed.valid);
    EXPECT_EQ(installed.measuredLufs, expected.measuredLufs);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(installed.bandCorrectionDb[b], expected.bandCorrectionDb[b]);
}

TEST(Learning, SilencePublishesNothingButStillEnds)
{
    PluginHarness h;
    h.host().activate();
    h.set(kLearn, 1.0f);
    feed(h, [](size_t, int) { return 0.0f; }, 0, 960000, 4000);
    EXPECT_EQ(h.get(kLearn), 0.0f);
    EXPECT_EQ(h.get(kProgress), 100.0f);
    EXPECT_EQ(h.state("profile").rfind("0 -90 ", 0), 0u) << h.state("profile");
    EXPECT_FALSE(KelvoraPluginTestAccess::chain(h.plugin()).profile.valid);
}

TEST(Learning, SwitchingOffAbandonsTheAnalysis)
{
    PluginHarness h;
    h.host().activate();
    h.set(kLearn, 1.0f);
    feed(h, music, 0, 15 * 48000, 960);
    h.set(kLearn, 0.0f);
    feed(h, music, 0, 960, 960);
    EXPECT_FALSE(KelvoraPluginTestAccess::learning(h.plugin()));
    h.set(kLearn, 1.0f);
    feed(h, music, 0, 15 * 48000, 960);
    EXPECT_EQ(h.get(kLearn), 1.0f) << "15 s + 15 s with a restart in between is not 20 s";
    EXPECT_NEAR(h.get(kProgress), 75.0f, 1e-3f);
    feed(h, music, 0, 5 * 48000, 960);
    EXPECT_EQ(h.get(kLearn), 0.0f);
}

// A host that cannot take the plug-in's request to switch `learn` off keeps it on after an
// analysis and saves it that way. Reopening such a project must keep the learned profile.
TEST(Learning, ARestoredLearnStartsNoAnalysisThatWouldReplaceTheRestoredProfile)
{
    PluginHarness saved;
    saved.host().activate();
    saved.set(kLearn, 1.0f);
    feed(saved, music, 0, 960 * 1000, 1000);
    const std::string profile = saved.state("profile");
    ASSERT_EQ(profile.rfind("1 ", 0), 0u) << profile;

    // The restore as the framework does it: state keys, then the parameters with `learn` on.
    PluginHarness restored;
    restored.host().activate();
    restored.setState("profile", profile.c_str());
    restored.set(kLearn, 1.0f);
    restored.requests.clear();
    // 25 s of the music 6 dB louder: an analysis of it would publish another loudness.
    const Signal louder = [](size_t n, int c) { return 2.0f * music(n, c); };
    feed(restored, louder, 0, 25 * 48000, 960);
    EXPECT_EQ(restored.get(kLearn), 0.0f);
    EXPECT_TRUE(requested(restored, kLearn, 0.0f)) << "the host is asked to show it off";
    EXPECT_EQ(restored.state("profile"), profile);

    // Switching it on again is an analysis like any other.
    restored.set(kLearn, 1.0f);
    feed(restored, music, 0, 48000, 960);
    EXPECT_TRUE(KelvoraPluginTestAccess::learning(restored.plugin()));
    EXPECT_NEAR(restored.get(kProgress), 5.0f, 1e-3f);
}

TEST(Learning, DenseLoudChannelGetsGentlerCorrections)
{
    // A 3 kHz square wave has a crest of 0 dB; loud it is dense, quiet it is not. Its lows lie
    // far below any target, so a correction reaches whichever limit applies.
    struct Case { float amplitude; float limit; };
    for (const Case c : {Case{0.5f, 1.5f}, Case{0.05f, 2.5f}}) {
        PluginHarness h;
        h.host().activate();
        h.set(kLearn, 1.0f);
        feed(h, [&](size_t n, int) { return (n / 8) % 2 == 0 ? c.amplitude : -c.amplitude; },
             0, 960000, 4800);
        ASSERT_EQ(h.get(kLearn), 0.0f);
        feed(h, [](size_t, int) { return 0.0f; }, 0, 480, 480);
        const ChannelProfile& p = KelvoraPluginTestAccess::chain(h.plugin()).profile;
        ASSERT_TRUE(p.valid) << c.amplitude;
        float largest = 0.0f;
        for (float v : p.bandCorrectionDb)
            largest = std::max(largest, std::fabs(v));
        EXPECT_FLOAT_EQ(largest, c.limit) << "amplitude " << c.amplitude;
    }
}

TEST(Learning, ReferenceSharesReplaceTheBandCorrections)
{
    const float own[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    const float published[4] = {1.0f, -1.0f, 0.5f, -0.5f};
    auto replaced = [&](const float ref[4], int i) {
        return std::min(std::max(5.0f * std::log10(std::max(ref[i], 1e-6f) / own[i]), -2.5f), 2.5f);
    };
    const float reference[4] = {0.4f, 0.3f, 0.2f, 0.1f};
    const float silentReference[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    struct Case { const char* name; float referenceUse; const float* shares; bool expectReplaced; };
    for (const Case c : {Case{"reference on", 1.0f, reference, true},
                         Case{"reference shares all zero", 1.0f, silentReference, true},
                         Case{"reference off", 0.0f, reference, false}}) {
        PluginHarness h;
        h.host().activate();
        h.setState("profile", profileText(-14.0f, own, published).c_str());
        h.set(kReferenceUse, c.referenceUse);
        KelvoraPluginTestAccess::setReference(h.plugin(), c.shares);
        feed(h, music, 0, 512, 512);
        const ChannelProfile& p = KelvoraPluginTestAccess::chain(h.plugin()).profile;
        ASSERT_TRUE(p.valid) << c.name;
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(p.bandCorrectionDb[i], c.expectReplaced ? replaced(c.shares, i) : published[i])
                << c.name << " band " << i;
    }

    // Own shares summing to 0.5 or less keep the published corrections.
    PluginHarness h;
    h.host().activate();
    const float tiny[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    h.setState("profile", profileText(-14.0f, tiny, published).c_str());
    KelvoraPluginTestAccess::setReference(h.plugin(), reference);
    feed(h, music, 0, 512, 512);
    EXPECT_FLOAT_EQ(KelvoraPluginTestAccess::chain(h.plugin()).profile.bandCorrectionDb[0], published[0]);
}

// A project saved before the genre targets were measured stores the corrections it learned; the
// restore plays them as stored, whatever the genre, rather than computing new ones from the
// stored shares against today's targets.
TEST(Learning, ARestoredProfileKeepsTheCorrectionsItStored)
{
    // Shares exactly at the first genre targets: those gave no correction at all then, and give
    // large ones against today's rows.
    const float oldGeneral[4] = {0.24f, 0.26f, 0.35f, 0.15f};
    const float stored[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float learnedElsewhere[4] = {1.25f, -0.5f, 0.75f, 2.5f};
    for (const float* corrections : {stored, learnedElsewhere})
        for (float genre : {0.0f, 3.0f}) {
            PluginHarness h;
            h.host().activate();
            h.set(kGenre, genre);
            const std::string text = profileText(-14.0f, oldGeneral, corrections);
            h.setState("profile", text.c_str());
            feed(h, music, 0, 2048, 512);
            const ChannelProfile& p = KelvoraPluginTestAccess::chain(h.plugin()).profile;
            ASSERT_TRUE(p.valid);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(p.bandCorrectionDb[i], corrections[i]) << "genre " << genre << " band " << i;
            PluginHarness saved;
            saved.setState("profile", h.state("profile").c_str());
            EXPECT_EQ(saved.state("profile"), h.state("profile"));
        }
}

TEST(Learning, AProfileOfOtherLoudnessRestartsTheChainMeters)
{
    PluginHarness h;
    h.host().activate();
    const float shares[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    const float corrections[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    feed(h, music, 0, 96000, 480);
    ASSERT_GT(h.get(kInLufs), -40.0f);

    h.setState("profile", profileText(-14.0f, shares, corrections).c_str());
    feed(h, music, 0, 480, 480);
    EXPECT_EQ(h.get(kInLufs), -90.0f) << "first installation resets the meters";

    feed(h, music, 0, 96000, 480);
    ASSERT_GT(h.get(kInLufs), -40.0f);
    const float corrections2[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    h.setState("profile", profileText(-14.0f, shares, corrections2).c_str());
    feed(h, music, 0, 480, 480);
    EXPECT_GT(h.get(kInLufs), -40.0f) << "same loudness: the measurement goes on";

    h.setState("profile", profileText(-11.0f, shares, corrections2).c_str());
    feed(h, music, 0, 480, 480);
    EXPECT_EQ(h.get(kInLufs), -90.0f) << "another loudness: the measurement restarts";
}
