#pragma once
// The `kelvora master` job: read a mix (and an optional tonal reference), render the three
// proposals on one thread each from the shared read-only source, pick the recommendation
// and write three 24-bit masters and a report. Refusals and failures throw OfflineError
// with the engine's Spanish message; outputs appear all together or not at all.
#include "Audio.hpp"
#include "ChainSettings.hpp"
#include "Proposal.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace kelvora {

struct MasterRequest {
    std::string mixPath;
    std::string outputDir;        // empty: the mix's folder
    std::string referencePath;    // empty: no reference
    ChainSettings settings;       // the 25 inputs; style is set per proposal
};

struct MasterOutputs {
    std::array<std::string, kProposalCount> masterPaths;
    std::string reportPath;
};

struct MasterResult {
    std::array<Proposal, kProposalCount> proposals;
    int recommended = 0;
    MasterOutputs outputs;
};

// Called about every 100 ms from the calling thread while proposals render, with the
// overall progress in percent.
using ProgressCallback = std::function<void(float percent)>;

// Where the job writes for this request: DIR/<stem>-conservar.wav, -equilibrar.wav,
// -impactar.wav and DIR/<stem>-informe.txt.
MasterOutputs masterOutputsFor(const MasterRequest& request);

// Builds the three proposals (style 0, 1, 2) from one shared source. `parallel` renders
// them on three threads; the result is the same either way. The failure that stopped the
// others (not their resulting cancellations) is rethrown after every thread has stopped.
std::array<Proposal, kProposalCount> renderThreeProposals(std::shared_ptr<const ensemble::Audio> source,
                                                          const ChainSettings& settings,
                                                          const LoudnessReading* reference, bool parallel,
                                                          const ProgressCallback& onProgress = {});

// The saved report: the diagnosis once, each proposal's verification under its name, and
// the recommendation.
std::string masterReportText(const std::array<Proposal, kProposalCount>& proposals, int recommended);

// The whole job.
MasterResult runMasterJob(const MasterRequest& request, const ProgressCallback& onProgress = {});

} // namespace kelvora
