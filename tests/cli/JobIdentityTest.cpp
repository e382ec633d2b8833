// The `kelvora master` job's three proposals, however they are scheduled, against the
// straightforward engine run proposal by proposal: the same masters bit for bit and the
// same saved report.
#include "../offline/StraightforwardProposal.hpp"
#include "DemoMix.hpp"
#include "MasterJob.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvora {

// Renders one synthetic mix at two sample rates, first style by style through the straightforward
// engine, then through renderThreeProposals with its parallel flag on and off. Both sides pass
// through installProposals before their gains, recommendation and report text are compared, so the
// selection step is covered as well as the audio.
TEST(JobIdentity, ThreeProposalsAndReportMatchTheStraightforwardEngine)
{
    for (const uint32_t rate : {44100u, 96000u}) {
        auto source = std::make_shared<const ensemble::Audio>(synthesiseDemoMix(rate, 5.0));
        ChainSettings settings;
        settings[kTarget] = -10.0f;
        settings[kCharacter] = 30.0f;
        std::array<Proposal, kProposalCount> plain;
        for (int i = 0; i < kProposalCount; ++i) {
            ChainSettings s = settings;
            // The loop index doubles as the style, so plain[i] lines up with job[i] below.
            s[kStyle] = static_cast<float>(i);
            plain[i] = straightforward::build(source, s, nullptr);
        }
        // Must precede the report and gain checks: it takes the proposals by non-const reference
        // and may change them.
        const int plainRecommended = installProposals(plain[0], plain[1], plain[2], settings[kCeiling]);
        const std::string plainReport = masterReportText(plain, plainRecommended);

        for (const bool parallel : {true, false}) {
            auto job = renderThreeProposals(source, settings, nullptr, parallel);
            const int recommended = installProposals(job[0], job[1], job[2], settings[kCeiling]);
            EXPECT_EQ(recommended, plainRecommended);
            for (int i = 0; i < kProposalCount; ++i) {
                // Fatal on mismatch, because the memcmp below reads plain's byte count from both
                // buffers.
                ASSERT_EQ(job[i].master.samples.size(), plain[i].master.samples.size());
                // Compares bit patterns, so 0.0f against -0.0f fails although == would accept it.
                EXPECT_EQ(0, std::memcmp(job[i].master.samples.data(), plain[i].master.samples.data(),
                                         plain[i].master.samples.size() * sizeof(float)))
                    << rate << " " << proposalName(i) << (parallel ? " parallel" : " sequential");
                EXPECT_EQ(job[i].playbackGain, plain[i].playbackGain);
            }
            EXPECT_EQ(masterReportText(job, recommended), plainReport) << rate;
        }
    }
}

} // namespace kelvora
