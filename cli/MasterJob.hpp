#pragma once
// The `kelvora master` job: read a mix (and an optional tonal reference), render the three
// proposals on one thread each from the shared read-only source, each thread writing its
// master under a staged name as soon as it is rendered, pick the recommendation, write the
// report and move the four files into place together. Refusals and failures throw
// OfflineError with the engine's Spanish message; outputs appear all together or not at all.
#include "Audio.hpp"
#include "ChainSettings.hpp"
#include "Delivery.hpp"
#include "MasterOutput.hpp"
#include "MixAnalysis.hpp"
#include "Proposal.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace kelvora {

struct MasterRequest {
    std::string mixPath;
    std::string outputDir;        // empty: the mix's folder; otherwise created if missing
    std::string referencePath;    // empty: no reference
    ChainSettings settings;       // the 25 inputs; style is set per proposal
    CancelFlag* cancel = nullptr; // set from outside (an interrupt) to stop the job
    bool visualReport = true;     // also write the HTML visual report
    OutputFormat output;          // the masters' format (default: 24-bit WAV at the mix's rate)
    bool codecCheck = false;      // encode each master to AAC, MP3 and Opus and measure it
    // Called for each built proposal before its master is written (album trimming), on the
    // proposal's own thread.
    std::function<void(int index, Proposal& proposal)> adjustProposal;
};

struct MasterOutputs {
    std::array<std::string, kProposalCount> masterPaths;
    std::string reportPath;
    std::string visualReportPath; // empty when the request asks for no visual report
};

struct MasterResult {
    std::array<Proposal, kProposalCount> proposals;
    int recommended = 0;
    MasterOutputs outputs;
    Delivery delivery;
};

// How far the job is, in percent of all its work (reading, rendering, writing), and what it
// is doing: "lectura", "analisis", "render 2/3", "escritura", or per proposal, for example
// "CONSERVAR 2/3 | EQUILIBRAR analisis | IMPACTAR escritura" while they differ.
struct MasterProgress {
    float percent = 0.0f;
    std::string text;
};

// Called from the calling thread about every 100 ms and at every change of phase.
using ProgressCallback = std::function<void(const MasterProgress&)>;

// Where one proposal's work stands: its build (0-100, as buildProposal reports it), then
// its WAV being written (0-100).
struct ProposalStage {
    float buildPercent = 0.0f;
    float writePercent = 0.0f;
    bool writing = false;
    bool finished = false;
};

// The overall progress of the three proposals: 4 % for reading come before, 80 % are the
// builds, 15 % the writes and the last 1 % the report and the move into place.
MasterProgress describeProgress(const std::array<ProposalStage, kProposalCount>& stages);

// The time a job still needs at the pace it has kept so far, for the progress line:
// "quedan 0:42", "quedan 1:05:10"; empty until the estimate means something (2 s and 2 %
// in) and once the job is done.
std::string timeLeftText(double elapsedSeconds, float percent);

// What follows the mix's stem in the name of a proposal's master (0 to 2): "-conservar",
// "-equilibrar" or "-impactar".
const char* masterStemSuffix(int proposal) noexcept;

// Where the job writes for this request: DIR/<stem>-conservar.wav, -equilibrar.wav,
// -impactar.wav (.flac or .aiff in those formats), DIR/<stem>-informe.txt and
// DIR/<stem>-informe.html.
MasterOutputs masterOutputsFor(const MasterRequest& request);

// Builds the three proposals (style 0, 1, 2) from one shared source. `parallel` renders
// them on three threads; the result is the same either way. The failure that stopped the
// others (not their resulting cancellations) is rethrown after every thread has stopped.
std::array<Proposal, kProposalCount> renderThreeProposals(std::shared_ptr<const ensemble::Audio> source,
                                                          const ChainSettings& settings,
                                                          const LoudnessReading* reference, bool parallel,
                                                          const ProgressCallback& onProgress = {});

// The engine's report: the diagnosis once, each proposal's verification under its name, and
// the recommendation. The job's saved report adds the delivery section (deliveryText).
std::string masterReportText(const std::array<Proposal, kProposalCount>& proposals, int recommended);

// The whole job. Before reading anything it refuses outputs that would overwrite the mix
// or the reference, creates the output folder if needed and checks that it can be written,
// and clears what earlier runs that died left in it.
MasterResult runMasterJob(const MasterRequest& request, const ProgressCallback& onProgress = {});

} // namespace kelvora
