#pragma once
// One rendered master ("CONSERVAR", "EQUILIBRAR" or "IMPACTAR") with the source it came
// from, its measurements and its audition gains, plus the routines that build, verify and
// rank the three. Levels ending in Db/Lufs are dB/LUFS, other gains are linear. Building
// runs on any thread on private data; a finished proposal is read-only and may be shared.
#include "Audio.hpp"
#include "ChannelProfile.hpp"
#include "LoudnessMeter.hpp"
#include "MixAnalysis.hpp"
#include "ChainSettings.hpp"
#include "GainTrace.hpp"
#include "TruePeak.hpp"
#include "AudioSource.hpp"
#include "ScratchFile.hpp"

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace kelvora {

constexpr int kProposalCount = 3;

// "CONSERVAR", "EQUILIBRAR", "IMPACTAR" for indexes 0, 1, 2 (clamped).
const char* proposalName(int index) noexcept;

struct Proposal {
    std::shared_ptr<const ensemble::Audio> source;  // the mix in memory, shared by the three
                                                    // proposals; null when read from a file
    ensemble::Audio master{44100, {}};              // same rate and frame count as the source;
                                                    // only the rate when the master is on disk
    // The master kept on disk instead (the tool's jobs, any length): the last render as it
    // came out of the chain, and the gains applied to it since, in order (masterSource).
    std::shared_ptr<ScratchFile> masterFile;
    std::vector<double> masterGains;
    LoudnessReading sourceReading;                  // the source as a whole
    LoudnessReading masterReading;                  // the final master as a whole
    ChannelProfile profile;                         // the profile this render used
    MixAnalysis analysis;                           // the source's analysis
    int32_t genre = 0;                              // integer part of setting 24
    float ceilingDb = 0.0f;                         // setting 7
    float targetLufs = -12.0f;                      // loudness target actually applied
    float largestClipDb = 0.0f;                     // largest clipper reduction, last render
    float compareGain = 1.0f;                       // brings the source to this master's loudness
    float playbackGain = 1.0f;                      // applied to whatever is auditioned from here
    float truePeakDb = -90.0f;                      // estimated reconstructed peak, dBFS
    float largestLimiterDb = 0.0f;                  // largest limiter reduction, last render
    std::string notes;                              // warnings for the verification report
    ChainSettings settings;                         // as requested (style included), before
                                                    // the dense-source limits
    GainTrace gainTrace;                            // the final render's, when asked for
    uint32_t renders = 0;                           // renders made (1 to 3)
};

// What the three proposals of one source share and may compute once: the source's analysis
// and the correlation of its low band (which decides whether the bass is centred).
struct SourceAnalysis {
    MixAnalysis analysis;
    double lowBandCorrelation = 1.0;
};

// One scan of the source (its two passes handed to `runBoth` when given, see analyseMix),
// progress 0..20; throws "Analisis cancelado." on cancellation.
SourceAnalysis analyseSource(const ensemble::Audio& source, const CancelFlag& cancel, ProgressValue& progress,
                             const RunBoth& runBoth = {});

// The same on any source, read in blocks of `ioFrames` frames (the result does not depend
// on it).
SourceAnalysis analyseSource(const AudioSource& source, const CancelFlag& cancel, ProgressValue& progress,
                             const RunBoth& runBoth = {}, std::size_t ioFrames = AudioSource::kIoFrames);

// Renders, ceiling-scales, measures and (up to twice) re-renders one proposal; the style is
// settings[kStyle]. Progress runs 0..100. Throws OfflineError with the user's message on a
// mix without audible music, a mix shorter than 3 s, or a cancellation.
Proposal buildProposal(std::shared_ptr<const ensemble::Audio> source, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress);

// Same, with the source's analysis already made (by analyseSource on the same source);
// progress then starts at 20. `traceGain` keeps the final render's gain trace in the
// proposal (for the visual report).
Proposal buildProposal(std::shared_ptr<const ensemble::Audio> source, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress,
                       const SourceAnalysis& analysed, bool traceGain = false);

// Same, from any source (a file read as it goes), with the source's analysis already made.
// With `masterFile` the master is kept there (masterFile, masterGains) instead of in memory;
// every render is read from the source again. The result is the same either way, and the
// same whatever `ioFrames`.
Proposal buildProposal(const AudioSource& source, std::shared_ptr<ScratchFile> masterFile,
                       const ChainSettings& settings, const LoudnessReading* reference, const CancelFlag& cancel,
                       ProgressValue& progress, const SourceAnalysis& analysed, bool traceGain = false,
                       std::size_t ioFrames = AudioSource::kIoFrames);

// Same, for a buffer not yet shared: it is copied into a new shared source.
Proposal buildProposal(const ensemble::Audio& source, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress);

// Appends to p.notes the warnings that follow from the finished renders (source at 0 dBFS,
// heavy limiting, target missed by more than 1 LU, negative source correlation, a low end in
// antiphase left uncentred) and the closing reminder to compare at equal loudness.
void appendRenderNotes(Proposal& p, bool sideBassKept);

// One pass of the source through a fresh MasterChain with `profile` installed and no
// automatic level correction. The result is time-aligned with the source and exactly as
// long. Progress runs from `fromPercent` to `toPercent`; throws "Trabajo cancelado.".
// `trace`, when given, receives each block's largest limiter and clipper reductions; the
// render itself is the same with or without it.
ensemble::Audio renderProposal(const ensemble::Audio& source, const ChainSettings& settings,
                               const ChannelProfile& profile, const CancelFlag& cancel,
                               ProgressValue& progress, float fromPercent, float toPercent,
                               float& largestLimiterDb, float& largestClipDb, GainTrace* trace = nullptr);

// Receives a render's output in order, a stretch of interleaved stereo frames at a time.
using MasterSink = std::function<void(const float* frames, std::size_t count)>;

// One pass of any source through a fresh MasterChain, as renderProposal, handing the master's
// frames to `sink` as they come out.
void renderSource(const AudioSource& source, const ChainSettings& settings, const ChannelProfile& profile,
                  const CancelFlag& cancel, ProgressValue& progress, float fromPercent, float toPercent,
                  float& largestLimiterDb, float& largestClipDb, GainTrace* trace, const MasterSink& sink,
                  std::size_t ioFrames = AudioSource::kIoFrames);

// A finished proposal's master as a source: from memory, or from its file with its gains.
AudioSource masterSource(const Proposal& proposal);

// Multiplies every sample of the master by `gain`, each rounded to float (in place in
// memory; on disk the gain is applied as it is read).
void scaleMaster(Proposal& proposal, double gain);

// Sets the three playbackGains to one common loudness under the ceiling and returns the
// recommended index (1 or 0; 2 is never recommended).
int installProposals(Proposal& conservar, Proposal& equilibrar, Proposal& impactar, float ceilingDb);

// The verification's measured goals for one master, as the report states them.
struct MasterChecks {
    bool level = false;     // loudness within 1 LU of the applied target
    bool truePeak = false;  // estimated true peak at most 0.05 dB over the ceiling
    bool dynamics = false;  // limiter <= 6 dB, clipper <= 4 dB, crest >= 6 dB and at most 5 dB lost
    bool stereo = false;    // correlation not negative
    bool all() const noexcept { return level && truePeak && dynamics && stereo; }
};
MasterChecks checkMaster(const Proposal& proposal);

// The verification of one master after its source's diagnosis.
std::string formatVerification(const Proposal& proposal);

// The verification alone, from "VERIFICACION DEL MASTER" on (for reports that print the
// diagnosis once for several proposals).
std::string formatMasterChecks(const Proposal& proposal);

} // namespace kelvora
