// The DC stage never adds an offset where the input had little: on a recording whose
// offset drifts it follows the drift instead of subtracting the whole-file mean everywhere,
// and a trailing stretch of digital silence stays silent. A large offset is removed only up
// to 0.05.
#include "ChainTestSignals.hpp"
#include "ChannelProfile.hpp"
#include "MasterChain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace kelvora;
using kelvora::testing::Stereo;

namespace {

// Offset of the left channel at t seconds (the right one carries -0.5 times it): none for
// the first second, up to 0.02 by 3 s, down to 0.001 between 4 and 5 s, held until 7 s.
double offsetAt(double t)
{
    if (t < 1.0) return 0.0;
    if (t < 3.0) return 0.01 * (t - 1.0);
    if (t < 4.0) return 0.02;
    if (t < 5.0) return 0.02 - 0.019 * (t - 4.0);
    return 0.001;
}

double meanOf(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += x[i];
    return sum / static_cast<double>(to - from);
}

// Runs `in` through a chain with neutral settings and the profile of the whole input (as the
// offline engine and channel learning make it), so the output is the input at unity gain apart
// from the DC stage; the latency is taken off. Unless `centreLowEnd`, the low end is not
// centred either: that would also take the two channels' DC to their mean.
Stereo throughDcStage(const Stereo& in, double fs, ChannelProfile& profile, bool centreLowEnd = false)
{
    LoudnessMeter meter;
    meter.reset(fs);
    meter.pushRun(2, in.left.data(), in.right.data(), static_cast<uint32_t>(in.left.size()));
    profile = computeProfile(meter.read(), std::nullopt);

    auto chain = std::make_unique<MasterChain>();
    chain->prepare(fs);
    chain->profile = profile;
    ChainSettings& s = chain->settingsTarget;
    s[kAmount] = 0.0f;
    s[kGlue] = 0.0f;
    s[kMaximize] = 0.0f;
    s[kLowControl] = 0.0f;
    s[kHarshControl] = 0.0f;
    s[kCeiling] = 0.0f;
    s[kTarget] = profile.measuredLufs; // trim 0 dB
    s[kBassMono] = centreLowEnd ? 1.0f : 0.0f;
    Stereo padded = in;
    padded.left.resize(in.left.size() + chain->latencySamples(), 0.0f);
    padded.right.resize(in.right.size() + chain->latencySamples(), 0.0f);
    Stereo out = kelvora::testing::runChain(*chain, padded, [] { return size_t{512}; });
    out.left.erase(out.left.begin(), out.left.begin() + chain->latencySamples());
    out.right.erase(out.right.begin(), out.right.begin() + chain->latencySamples());
    return out;
}

} // namespace

TEST(ChainDc, ALargeOffsetIsRemovedOnlyUpToTheCap)
{
    // Offsets of +0.08 and -0.12 on quiet music: the profile holds 0.05 and -0.05, and the
    // stage takes exactly that much off, leaving +0.03 and -0.07 once it has settled.
    const double fs = 48000.0;
    const size_t total = static_cast<size_t>(6.0 * fs);
    Stereo in = kelvora::testing::musicLikeMix(total, fs, 7);
    const double offset[2] = {0.08, -0.12};
    for (size_t i = 0; i < total; ++i) {
        in.left[i] = static_cast<float>(0.2 * in.left[i] + offset[0]);
        in.right[i] = static_cast<float>(0.2 * in.right[i] + offset[1]);
    }
    ChannelProfile profile;
    const Stereo out = throughDcStage(in, fs, profile);
    ASSERT_TRUE(profile.valid);
    EXPECT_FLOAT_EQ(profile.dcOffset[0], 0.05f);
    EXPECT_FLOAT_EQ(profile.dcOffset[1], -0.05f);
    const auto at = [fs](double t) { return static_cast<size_t>(t * fs); };
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& x = c == 0 ? in.left : in.right;
        const std::vector<float>& y = c == 0 ? out.left : out.right;
        const double removed = meanOf(x, at(2.0), at(6.0)) - meanOf(y, at(2.0), at(6.0));
        EXPECT_NEAR(removed, c == 0 ? 0.05 : -0.05, 0.002) << "channel " << c;
    }
}

TEST(ChainDc, FollowsADriftingOffsetAndLeavesSilenceSilent)
{
    const double fs = 48000.0;
    const size_t music = static_cast<size_t>(7.0 * fs), total = static_cast<size_t>(8.0 * fs);
    Stereo in = kelvora::testing::musicLikeMix(music, fs, 31);
    for (size_t i = 0; i < music; ++i) {
        const double d = offsetAt(i / fs);
        in.left[i] = static_cast<float>(0.3 * in.left[i] + d);
        in.right[i] = static_cast<float>(0.3 * in.right[i] - 0.5 * d);
    }
    in.left.resize(total, 0.0f); // the last second is digital silence
    in.right.resize(total, 0.0f);

    ChannelProfile profile;
    const Stereo out = throughDcStage(in, fs, profile, true);
    ASSERT_TRUE(profile.valid);
    ASSERT_GT(profile.dcOffset[0], 0.005f); // the whole-file mean, larger than intro and outro
    ASSERT_LT(profile.dcOffset[1], -0.002f);

    const auto at = [fs](double t) { return static_cast<size_t>(t * fs); };
    struct Window { const char* name; double from, to; };
    for (const Window w : {Window{"intro", 0.2, 1.0}, Window{"outro", 6.0, 7.0}}) {
        for (int c = 0; c < 2; ++c) {
            const std::vector<float>& x = c == 0 ? in.left : in.right;
            const std::vector<float>& y = c == 0 ? out.left : out.right;
            const double had = meanOf(x, at(w.from), at(w.to)), has = meanOf(y, at(w.from), at(w.to));
            EXPECT_LE(std::fabs(has), std::fabs(had) + 3e-4) << w.name << " channel " << c << " had " << had;
        }
    }
    // Where the offset is large, the stage removes it.
    EXPECT_LT(std::fabs(meanOf(out.left, at(3.3), at(4.0))), 0.002);
    EXPECT_LT(std::fabs(meanOf(out.right, at(3.3), at(4.0))), 0.001);

    // The last second: the correction fades out with the signal, and the master ends in silence.
    for (const std::vector<float>* y : {&out.left, &out.right}) {
        double energy = 0.0, latePeak = 0.0;
        for (size_t i = at(7.0); i < total; ++i) {
            energy += double((*y)[i]) * (*y)[i];
            if (i >= at(7.5))
                latePeak = std::max(latePeak, std::fabs(double((*y)[i])));
        }
        EXPECT_LT(10.0 * std::log10(energy / static_cast<double>(at(1.0)) + 1e-30), -60.0);
        EXPECT_LT(latePeak, 1e-6);
    }
}
