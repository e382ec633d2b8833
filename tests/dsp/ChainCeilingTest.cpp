// Nothing the chain outputs while neither bypass nor compare is asked for exceeds the
// ceiling: not the first frames after prepare (no fade from the unlimited dry signal, no
// glide from the default ceiling), not the fades after bypass or compare is switched off.
#include "ChainTestSignals.hpp"
#include "MasterChain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace kelvora;
using kelvora::testing::Stereo;

namespace {

Stereo hotMix(size_t frames, double fs, float gain)
{
    Stereo in = kelvora::testing::musicLikeMix(frames, fs, 5);
    for (size_t i = 0; i < frames; ++i) {
        in.left[i] *= gain;
        in.right[i] *= gain;
    }
    return in;
}

} // namespace

TEST(ChainCeiling, HotInputNeverLeavesAboveTheCeiling)
{
    // +12 dB material; the switch is flipped at `switchAt` (0: straight after prepare).
    enum Start { kFresh, kBypassOff, kCompareOff };
    struct Row { const char* name; double fs; Start start; float ceilingDb; bool valid; };
    const Row rows[] = {
        {"fresh 48k", 48000, kFresh, -1.3f, true},      {"fresh 44.1k, -3 dB", 44100, kFresh, -3.0f, false},
        {"fresh 96k", 96000, kFresh, -0.1f, true},      {"bypass off 48k", 48000, kBypassOff, -1.3f, true},
        {"bypass off 44.1k", 44100, kBypassOff, -1.0f, false}, {"compare off 48k", 48000, kCompareOff, -1.3f, true},
    };
    for (const Row& r : rows) {
        auto chain = std::make_unique<MasterChain>();
        chain->prepare(r.fs);
        if (r.valid)
            chain->profile = kelvora::testing::handMadeProfile();
        chain->settingsTarget[kCeiling] = r.ceilingDb;
        chain->settingsTarget[kBypass] = r.start == kBypassOff ? 1.0f : 0.0f;
        chain->settingsTarget[kCompare] = r.start == kCompareOff ? 1.0f : 0.0f;
        const Stereo in = hotMix(static_cast<size_t>(1.5 * r.fs), r.fs, 4.0f);
        const size_t switchAt = r.start == kFresh ? 0 : static_cast<size_t>(0.6 * r.fs);
        // The limiter's guarantee is exact at the sample points: compare as float.
        const float ceiling = static_cast<float>(std::pow(10.0, r.ceilingDb / 20.0));
        float loudestBefore = 0.0f, loudestAfter = 0.0f;
        std::vector<float> left(512), right(512);
        for (size_t pos = 0; pos < in.size(); pos += 512) {
            if (pos >= switchAt) {
                chain->settingsTarget[kBypass] = 0.0f;
                chain->settingsTarget[kCompare] = 0.0f;
            }
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(512, in.size() - pos));
            const float* inputs[2] = {in.left.data() + pos, in.right.data() + pos};
            float* outputs[2] = {left.data(), right.data()};
            chain->process(inputs, outputs, n, 2);
            for (uint32_t i = 0; i < n; ++i) {
                float& loudest = pos >= switchAt ? loudestAfter : loudestBefore;
                loudest = std::max({loudest, std::fabs(left[i]), std::fabs(right[i])});
            }
        }
        EXPECT_LE(loudestAfter, ceiling) << r.name;
        EXPECT_GT(loudestAfter, 0.9f * ceiling) << r.name; // the limiter is working, not silence
        if (r.start != kFresh) {
            EXPECT_GT(loudestBefore, 2.0f) << r.name; // bypass and compare still hear the input
        }
    }
}

TEST(ChainCeiling, FirstFrameStartsAtTheTargets)
{
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(48000.0);
    chain->profile = kelvora::testing::handMadeProfile();
    chain->settingsTarget[kInput] = -6.0f;
    chain->settingsTarget[kCeiling] = -2.0f;
    chain->settingsTarget[kBypass] = 1.0f;
    chain->settingsTarget[kTarget] = -9.0f;
    std::vector<float> silence(64, 0.0f), out(64);
    const float* inputs[2] = {silence.data(), silence.data()};
    float* outputs[2] = {out.data(), out.data()};
    chain->process(inputs, outputs, 0, 2); // a call without frames starts nothing
    EXPECT_EQ(chain->settingsCurrent[kInput], 0.0f);
    chain->process(inputs, outputs, 1, 2);
    EXPECT_EQ(chain->settingsCurrent[kInput], -6.0f);
    EXPECT_EQ(chain->settingsCurrent[kCeiling], -2.0f);
    EXPECT_EQ(chain->mixState, 0.0f);
    EXPECT_EQ(chain->compareState, 0.0f);
    // style 1: the goal minus the profile's measured loudness (-17 LUFS).
    EXPECT_FLOAT_EQ(chain->trimDb, 8.0f);

    // Later changes glide again.
    chain->settingsTarget[kInput] = 0.0f;
    chain->process(inputs, outputs, 1, 2);
    EXPECT_GT(chain->settingsCurrent[kInput], -6.0f);
    EXPECT_LT(chain->settingsCurrent[kInput], -5.0f);
}
