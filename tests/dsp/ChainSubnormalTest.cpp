// No subnormal number leaves the chain, and every decaying state reaches exactly 0: a state
// that settles among the subnormals (after a compare, a dynamic cut, or silence) slows
// every later sample down. The floating-point mode is never changed, so the flushes alone
// must do it.
#include "ChainTestSignals.hpp"
#include "MasterChain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace kelvora;
using kelvora::testing::Stereo;

namespace {

// Zero has its own class, FP_ZERO, so exact silence passes; what counts is a non-zero value
// smaller in magnitude than about 1.18e-38, the smallest normal float.
bool subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }

size_t countSubnormals(const Stereo& s)
{
    size_t count = 0;
    // Each bool adds 0 or 1, so a frame with subnormals in both channels counts twice.
    for (size_t i = 0; i < s.size(); ++i)
        count += subnormal(s.left[i]) + subnormal(s.right[i]);
    return count;
}

// Besides being the input for the long decay, this serves as a blank canvas: the tests write an
// impulse, a sine or a burst into it and leave the rest at 0.
Stereo silence(size_t frames)
{
    Stereo s;
    s.left.assign(frames, 0.0f);
    s.right.assign(frames, 0.0f);
    return s;
}

auto blocksOf(size_t n)
{
    // Captured by value, because the lambda is called after this function has returned and its
    // parameter is gone.
    return [n] { return n; };
}

// Every recursive state of the chain that is meant to decay in silence, with its name.
template <typename Visit>
void forEachDecayingState(const MasterChain& c, Visit visit)
{
    // The states are read without being changed, and each one reaches the visitor under a label,
    // so a failed check can name the state that got stuck.
    for (const StereoBiquad* b : {&c.toneEq.lowShelf, &c.toneEq.lowMidPeak, &c.toneEq.presencePeak, &c.toneEq.highShelf,
                                  &c.dynamicEq.lowShelf, &c.dynamicEq.harshPeak})
        for (int lane = 0; lane < 2; ++lane) {
            visit("biquad s1", b->s1[lane]);
            visit("biquad s2", b->s2[lane]);
        }
    for (int lane = 0; lane < 2; ++lane) {
        visit("low split", c.dynamicTone.lowSplit.y[lane]);
        visit("harsh low split", c.dynamicTone.harshLowSplit.y[lane]);
        visit("harsh high split", c.dynamicTone.harshHighSplit.y[lane]);
        visit("glue detector split", c.glue.detectorSplit.y[lane]);
        visit("dc state", c.dcState[lane]);
        visit("dc mean", c.dcMean[lane]);
        visit("dc level", c.dcLevel[lane]);
    }
    visit("power total", c.dynamicTone.powerTotal);
    visit("power low", c.dynamicTone.powerLow);
    visit("power harsh", c.dynamicTone.powerHarsh);
    visit("low reduction", c.dynamicTone.lowReductionDb);
    visit("harsh reduction", c.dynamicTone.harshReductionDb);
    visit("glue envelope", c.glue.envelope);
    visit("side low", c.sideLow.y);
    visit("compare state", c.compareState);
    visit("average LR", c.avgLR);
    visit("average LL", c.avgLL);
    visit("average RR", c.avgRR);
    for (const LoudnessMeter* m : {&c.inputMeter, &c.outputMeter})
        for (int ch = 0; ch < 2; ++ch) {
            for (double s : m->bandSplit[ch])
                visit("meter band split", s);
            visit("meter K stage 1", m->kStage1[ch].s1);
            visit("meter K stage 2", m->kStage2[ch].s1);
        }
    // A setting that glides to a non-zero target comes to rest there, so it is skipped. In the
    // decay test kBass goes from 4 back to 0 and is visited, while kLowControl stays at 100 and is
    // not.
    for (int k = 0; k < static_cast<int>(kChainSettingCount); ++k)
        if (c.settingsTarget[static_cast<uint32_t>(k)] == 0.0f)
            visit("setting gliding to 0", c.settingsCurrent[static_cast<uint32_t>(k)]);
}

} // namespace

TEST(ChainSubnormals, NoneInTheOutputAtAnyRate)
{
    for (const double fs : {16000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        struct Signal { const char* name; Stereo in; };
        std::vector<Signal> signals;
        Stereo impulse = silence(static_cast<size_t>(fs));
        impulse.left[100] = impulse.right[100] = 0.1f;
        signals.push_back({"impulse", impulse});
        // Material from the very first frame: the clipper's kernel ends reach the output first.
        Stereo sine = silence(static_cast<size_t>(fs));
        // The sine fills half of the buffer, e.g. 24000 of 48000 frames at 48 kHz, so the run also
        // covers its abrupt stop and the tail after it.
        for (size_t i = 0; i < sine.size() / 2; ++i)
            sine.left[i] = sine.right[i] = static_cast<float>(0.1 * std::sin(0.13 * static_cast<double>(i)));
        signals.push_back({"sine from the first frame", sine});
        Stereo burst = silence(static_cast<size_t>(1.5 * fs));
        const Stereo noise = kelvora::testing::musicLikeMix(static_cast<size_t>(0.05 * fs), fs, 3);
        // The noise starts 1000 frames in and lasts 0.05 s. Even at 16 kHz that ends at frame 1800
        // of 24000, so the copy stays inside the buffer and a long silence follows.
        std::copy(noise.left.begin(), noise.left.end(), burst.left.begin() + 1000);
        std::copy(noise.right.begin(), noise.right.end(), burst.right.begin() + 1000);
        signals.push_back({"burst", burst});
        Stereo tail = kelvora::testing::musicLikeMix(static_cast<size_t>(1.0 * fs), fs, 4);
        // One second of music is padded to four, leaving three seconds of zeros in which the
        // states decay.
        tail.left.resize(static_cast<size_t>(4.0 * fs), 0.0f);
        tail.right.resize(static_cast<size_t>(4.0 * fs), 0.0f);
        signals.push_back({"silence after music", tail});
        Stereo tiny = silence(4096);
        for (size_t i = 0; i < tiny.size(); ++i)
            tiny.left[i] = tiny.right[i] = (i % 2 ? 1e-39f : -3e-40f); // subnormal input
        signals.push_back({"subnormal input", tiny});

        for (const Signal& s : signals)
            for (bool valid : {false, true}) {
                // A fresh chain for each combination keeps the decaying states of one signal out
                // of the next: five rates, five signals, with and without a profile, make 50 runs.
                auto chain = std::make_unique<MasterChain>();
                chain->prepare(fs);
                if (valid) {
                    chain->profile = kelvora::testing::handMadeProfile();
                    chain->settingsTarget[kCharacter] = 50.0f;
                }
                const Stereo out = kelvora::testing::runChain(*chain, s.in, blocksOf(480));
                EXPECT_EQ(countSubnormals(out), 0u) << s.name << " at " << fs << (valid ? " with profile" : "");
            }
    }
}

TEST(ChainSubnormals, EveryStateReachesZeroAfterCompareCutsAndSilence)
{
    for (const double fs : {44100.0, 96000.0}) {
        auto chain = std::make_unique<MasterChain>();
        chain->prepare(fs);
        chain->profile = kelvora::testing::handMadeProfile();
        // Both controls are turned up so that the dynamic cuts really engage; the check on their
        // summed reduction further down depends on it.
        chain->settingsTarget[kLowControl] = 100.0f;
        chain->settingsTarget[kHarshControl] = 100.0f;
        chain->settingsTarget[kBass] = 4.0f;
        // Music with compare switched on and off, the cuts working on it.
        const Stereo music = kelvora::testing::musicLikeMix(static_cast<size_t>(2.0 * fs), fs, 8);
        chain->settingsTarget[kCompare] = 1.0f;
        // The output is dropped here: what matters is the state left in the chain, which carries
        // over into the next runs.
        kelvora::testing::runChain(*chain, music, blocksOf(256));
        EXPECT_GT(chain->compareState, 0.99f);
        chain->settingsTarget[kCompare] = 0.0f;
        chain->settingsTarget[kBass] = 0.0f;
        kelvora::testing::runChain(*chain, music, blocksOf(256));
        // Shows that at least one cut is active when the silence begins; otherwise finding both at
        // 0 afterwards would prove nothing.
        EXPECT_GT(chain->dynamicTone.lowReductionDb + chain->dynamicTone.harshReductionDb, 0.1f);
        // Still in the music: the compare fade is over for good, not lingering near 0.
        EXPECT_EQ(chain->compareState, 0.0f) << fs;

        // A long silence: everything decays to exactly 0.
        kelvora::testing::runChain(*chain, silence(static_cast<size_t>(20.0 * fs)), blocksOf(1024));
        // The comparison is exact on purpose. A float widened to double keeps its value, so even a
        // leftover subnormal fails.
        forEachDecayingState(*chain, [&](const char* name, double v) { EXPECT_EQ(v, 0.0) << name << " at " << fs; });
        // The gain rests at 1 rather than 0, so it is checked apart from the decaying states.
        EXPECT_EQ(chain->limiter.gain, 1.0f);
    }
}

TEST(ChainSubnormals, LimiterGainRecoversToExactlyOne)
{
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(48000.0);
    Stereo loud = kelvora::testing::musicLikeMix(48000, 48000.0, 6);
    // A factor of 4 is about +12 dB, enough to push the limiter past the 6 dB of reduction
    // expected below.
    for (size_t i = 0; i < loud.size(); ++i) {
        loud.left[i] *= 4.0f;
        loud.right[i] *= 4.0f;
    }
    kelvora::testing::runChain(*chain, loud, blocksOf(512));
    EXPECT_GT(chain->limiter.maxReductionDb, 6.0f);
    // Quiet material after the limiting: the gain returns to 1 and the reduction reads 0.
    Stereo quiet = kelvora::testing::musicLikeMix(96000, 48000.0, 7);
    for (size_t i = 0; i < quiet.size(); ++i) {
        quiet.left[i] *= 0.05f;
        quiet.right[i] *= 0.05f;
    }
    kelvora::testing::runChain(*chain, quiet, blocksOf(512));
    // Cleared by hand after the first quiet pass, which still contains the recovery from the loud
    // part. The second pass then starts from a recovered gain, and any reduction read at the end
    // arose in that pass.
    chain->limiter.maxReductionDb = 0.0f;
    kelvora::testing::runChain(*chain, quiet, blocksOf(512));
    EXPECT_EQ(chain->limiter.gain, 1.0f);
    EXPECT_EQ(chain->limiter.maxReductionDb, 0.0f);
}
