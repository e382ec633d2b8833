// The optimised chain against the plain transcription kept in ReferenceMasterChain.hpp:
// same input, same settings moves, outputs within 1e-6 of full scale and the same
// per-block readouts and decisions.
#include "ChainTestSignals.hpp"
#include "MasterChain.hpp"
#include "ReferenceMasterChain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace kelvora;

// Each row builds a fresh pair of chains, prepares them at the row's rate and feeds both the same
// signal in 300-frame blocks. Before a block both get identical settings and zeroed readouts;
// after it, the outputs and the state left in the two objects are compared. The checks inside the
// loop are fatal, so a mismatch ends the test at the block where it first shows, and the message
// names that block.
TEST(ReferenceMatch, FastChainFollowsThePlainOne)
{
    struct Row { double fs; float character, maximize, style; bool valid; };
    const Row rows[] = {
        {48000, 30, 65, 1, true}, {44100, 0, 0, 0, false}, {96000, 100, 100, 2, true}, {16000, 60, 40, 2, false},
    };
    for (const Row& r : rows) {
        auto fast = std::make_unique<MasterChain>();
        auto plain = std::make_unique<reference::MasterChain>();
        fast->prepare(r.fs);
        plain->prepare(r.fs);
        if (r.valid) {
            fast->profile = kelvora::testing::handMadeProfile();
            plain->profile = kelvora::testing::handMadeProfile();
        }
        const kelvora::testing::Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(7.5 * r.fs), r.fs, 77);
        std::vector<float> fl(in.size()), fr(in.size()), pl(in.size()), pr(in.size());
        double worst = 0.0;
        const size_t block = 300;
        // Whole blocks only: 7.5 s makes 1200 blocks at 48 kHz and 400 at 16 kHz, while 44.1 kHz
        // gives 1102 and leaves the last 150 frames unprocessed.
        for (size_t pos = 0, b = 0; pos + block <= in.size(); pos += block, ++b) {
            // Move settings now and then so the glides, caches and coefficient updates work.
            for (auto* s : {&fast->settingsTarget, &plain->settingsTarget}) {
                ChainSettings& t = *s;
                t[kCharacter] = r.character;
                t[kMaximize] = r.maximize;
                t[kStyle] = (b / 200) % 2 ? r.style : 1.0f;
                t[kInput] = (b / 150) % 2 ? 8.0f : 0.0f;
                t[kCeiling] = (b / 300) % 2 ? -0.5f : -1.3f;
                // Steps through -1, 0 and 1, 90 blocks each. The float 1.0f keeps the subtraction
                // out of unsigned arithmetic, where 0 - 1 would wrap.
                t[kTone] = (b / 90) % 3 - 1.0f;
                // First turns on at block 1500, which only the 96 kHz row reaches with its 2400
                // blocks.
                t[kCompare] = (b / 500) % 4 == 3 ? 1.0f : 0.0f;
            }
            // Both chains enter the block with these at zero, so a peak from an earlier block
            // can't stand in for this one.
            for (auto* c : {&fast->clipper.maxClipDb, &fast->limiter.maxReductionDb, &plain->clipper.maxClipDb,
                            &plain->limiter.maxReductionDb, &fast->inputPeak, &fast->outputPeak, &plain->inputPeak,
                            &plain->outputPeak})
                *c = 0.0f;
            const float* inputs[2] = {in.left.data() + pos, in.right.data() + pos};
            float* fastOut[2] = {fl.data() + pos, fr.data() + pos};
            float* plainOut[2] = {pl.data() + pos, pr.data() + pos};
            fast->process(inputs, fastOut, block, 2);
            plain->process(inputs, plainOut, block, 2);
            for (size_t i = pos; i < pos + block; ++i)
                worst = std::max({worst, std::fabs(double(fl[i]) - pl[i]), std::fabs(double(fr[i]) - pr[i])});
            ASSERT_LT(worst, 1e-6) << "fs " << r.fs << " block " << b;
            ASSERT_NEAR(fast->clipper.maxClipDb, plain->clipper.maxClipDb, 1e-4) << b;
            ASSERT_NEAR(fast->limiter.maxReductionDb, plain->limiter.maxReductionDb, 1e-4) << b;
            ASSERT_NEAR(fast->dynamicTone.lowReductionDb, plain->dynamicTone.lowReductionDb, 1e-5) << b;
            ASSERT_NEAR(fast->dynamicTone.harshReductionDb, plain->dynamicTone.harshReductionDb, 1e-5) << b;
            ASSERT_NEAR(fast->outputPeak, plain->outputPeak, 1e-6) << b;
            ASSERT_EQ(fast->inputPeak, plain->inputPeak) << b;
            ASSERT_EQ(fast->autoLevelSettled, plain->autoLevelSettled) << b;
            ASSERT_NEAR(fast->autoLevelOffsetDb, plain->autoLevelOffsetDb, 1e-4) << b;
            ASSERT_NEAR(fast->compareMatchGain, plain->compareMatchGain, 1e-5) << b;
        }
        std::printf("reference match at %.0f Hz: largest difference %.3g\n", r.fs, worst);
        // Two chains that both failed to settle would still agree, so the rows with a profile must
        // also end up settled.
        if (r.valid) {
            EXPECT_EQ(fast->autoLevelSettled, 1);
        }
    }
}
