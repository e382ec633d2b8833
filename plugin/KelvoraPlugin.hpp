#pragma once
// The DSP object of one plug-in instance. It owns everything shared by the host's control
// thread, the audio thread, the offline worker and the editor. Parameters are lock-free
// atomics; texts, paths, request flags and the generation snapshot are guarded by
// workerMutex; multi-value publications (live snapshot, reference shares, published profile)
// use a sequence counter that is odd while written. The audio thread never locks or allocates.
#include "MasterAccess.hpp"

#include "ChannelProfile.hpp"
#include "LoudnessMeter.hpp"
#include "MasterChain.hpp"
#include "ParameterTable.hpp"
#include "Proposal.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora {

// Value of the `status` output parameter. 7, 8 and 10 are never produced.
enum class StatusCode : int {
    Idle = 0,
    Ready = 1,
    Working = 2,
    ProposalsReady = 3,
    Exporting = 4,
    Exported = 5,
    Failed = 6,
    Cancelled = 9,
};

// The worker's jobs, in the order in which pending requests are served.
enum class JobKind : int {
    None = -1,
    Analysis = 0,
    ReportExport,
    Generate,
    Export,
    Reference,
};

// Result of reading the published profile under its sequence counter.
enum class ProfileRead : int {
    Unavailable, // a write was in progress when the read started
    Torn,        // the counter changed while reading: the values may be mixed
    Consistent,
};

// Names of the three programs, which are also the names of the three proposals.
extern const char* const kProgramNames[3];

// The state keys, index 0..9, in the order the host sees them.
enum StateIndex : uint32_t {
    kStateSource = 0, kStateReference, kStateGenerate, kStateExport, kStateInfo,
    kStateProfile, kStateSeek, kStateAnalysis, kStateReport, kStateReportExport,
    kStateCount
};
extern const char* const kStateKeys[kStateCount];

// Profile text of the state key "profile": fifteen blank-separated values.
std::string formatProfileText(const ChannelProfile& profile, bool valid);
// Parses a profile text. Returns false when the text must be ignored as a whole; otherwise
// fills `profile`, whose `valid` may still be false.
bool parseProfileText(const char* text, ChannelProfile& profile);

class KelvoraPlugin : public MasterAccess
{
public:
    static constexpr uint32_t kProgramCount = 3;
    static constexpr uint32_t kSnapshotSize = 12;

    KelvoraPlugin();
    ~KelvoraPlugin() override;

    // ---- descriptor
    const char* getLabel() const override;
    const char* getDescription() const override;
    const char* getMaker() const override;
    const char* getHomePage() const override;
    const char* getLicense() const override;
    uint32_t getVersion() const override;
    int64_t getUniqueId() const override;

    // ---- initialisation
    void initAudioPort(bool input, uint32_t index, AudioPort& port) override;
    void initParameter(uint32_t index, Parameter& parameter) override;
    void initProgramName(uint32_t index, String& programName) override;
    void initState(uint32_t index, State& state) override;

    // ---- parameters, programs, state
    float getParameterValue(uint32_t index) const override;
    void setParameterValue(uint32_t index, float value) override;
    void loadProgram(uint32_t index) override;
    String getState(const char* key) const override;
    void setState(const char* key, const char* value) override;

    // ---- processing (run loop)
    void activate() override;
    void run(const float** inputs, float** outputs, uint32_t frames) override;
    void sampleRateChanged(double newSampleRate) override;
    // This framework version never calls it; kept for bindings that report their channel count.
    void ioChanged(uint16_t numInputs, uint16_t numOutputs);

    // ---- direct editor access
    std::string readReport(bool fileReport) const override;
    std::string readInfo() const override;
    float readParameter(uint32_t index) const override;

    // Test access: values that are not parameters. Safe from any thread.
    uint32_t getSettingsGeneration() const noexcept { return settingsGeneration.load(); }
    uint32_t getReferenceGeneration() const noexcept { return referenceGeneration.load(); }
    uint64_t peekHostNotifyMask() const noexcept { return hostNotifyMask.load(); }
    float peekSeekRequest() const noexcept { return seekRequest.load(); }
    bool isCancelRequested() const noexcept { return cancelRequested.load() != 0; }

private:
    // Stops playback of the rendered master: `play` to 0 and the host told if it was on.
    void stopPlayback() noexcept;
    void notifyHost(uint32_t index) noexcept;

    std::string infoText() const;                 // caller holds workerMutex
    std::string fileReportText() const;           // caller holds workerMutex
    std::string liveChannelReport() const;

    // Published-profile protocol, shared by setState("profile") and the channel analysis
    // (defined with the state keys). A write is dropped (returns false) while another runs.
    bool publishProfile(const ChannelProfile& profile) noexcept;
    ProfileRead readPublishedProfile(ChannelProfile& out) const noexcept;

    // Host-less tests of parameters, state keys and reports set private state through this.
    friend struct PluginCoreTestAccess;

    // ---- parameters and change notification
    std::atomic<float> params[kParameterCount];
    std::atomic<uint64_t> hostNotifyMask{0};

    // ---- worker control
    std::atomic<uint8_t> stopRequested{0};
    std::atomic<uint8_t> cancelRequested{0};
    std::atomic<uint8_t> dirty{1};
    std::thread worker;
    mutable std::mutex workerMutex;
    std::condition_variable workerWake;

    // ---- guarded by workerMutex
    std::string sourcePath;
    std::string referencePath;
    std::string statusMessage;
    bool generateRequested = false;
    bool analysisRequested = false;
    bool reportExportRequested = false;
    bool exportRequested = false;
    bool referenceRequested = false;
    std::string diagnosisText;
    std::string reportExportPath;
    std::string exportPath;
    float generateSnapshot[kInputParameterCount] = {};
    uint32_t generateGeneration = 0; // settingsGeneration as generateSnapshot was taken
    int recommendedProposal = 1;

    // ---- proposals: created and freed by the worker only
    std::unique_ptr<Proposal> proposals[3];
    std::atomic<Proposal*> activeProposal{nullptr};
    std::atomic<Proposal*> audioHazard{nullptr};
    std::vector<std::unique_ptr<Proposal>> retiredProposals;

    std::atomic<int> selectedStyle{-1};
    std::atomic<int> renderingIndex{-1};

    // ---- live snapshot, written by the audio thread four times a second
    std::atomic<float> liveSnapshot[kSnapshotSize];
    std::atomic<uint32_t> liveSnapshotSeq{0};
    uint64_t framesSinceSnapshot = 0;

    // ---- change counters
    std::atomic<uint32_t> referenceGeneration{0};
    std::atomic<uint32_t> settingsGeneration{0};

    // ---- reference shares, written by the worker
    std::atomic<uint32_t> referenceSeq{0};
    std::atomic<float> referenceShares[4];
    std::atomic<uint8_t> referenceReady{0};

    // ---- job progress and status
    std::atomic<float> progress{0.0f};
    std::atomic<int> status{static_cast<int>(StatusCode::Idle)};

    // ---- audio thread only
    MasterChain chain;
    LoudnessMeter learnMeter;
    bool learning = false;
    uint64_t learnedFrames = 0;
    // Set when a project restore writes the profile; the next block keeps a restored `learn`
    // from starting an analysis (see advanceLearning).
    std::atomic<uint8_t> learnRestoreGuard{0};
    int channelCount = 2;

    // Playback state (audio thread only).
    double playhead = 0.0;
    const Proposal* lastPlayed = nullptr;
    float playGain = 0.0f;
    float compareMix = 0.0f;
    bool playing = false;

    // ---- published channel profile (audio thread and setState("profile") write)
    struct PublishedProfile {
        std::atomic<float> bandShare[4];
        std::atomic<float> bandCorrectionDb[4];
        std::atomic<float> dcOffset[2];
        std::atomic<float> glueReferenceDb;
        std::atomic<float> measuredLufs;
        std::atomic<float> crestDb;
        std::atomic<float> correlation;
        std::atomic<bool> valid;
    };
    PublishedProfile published;
    std::atomic<uint32_t> profileSeq{0};

    std::atomic<float> seekRequest{-1.0f};

    // --- run loop, learning, playback, worker ---
    // Declarations of the real-time run loop, channel learning, playback and the worker.
    // Their owners may add private members and helpers here.

    // Run loop helpers (audio thread).
    void flushHostNotifications() noexcept;
    void advanceLearning(const float** inputs, uint32_t frames) noexcept;
    void installPublishedProfile() noexcept;
    // Reads the worker's reference shares under referenceSeq; false when torn or mid-write.
    bool readReferenceShares(float shares[4]) const noexcept;

    // Playback: acquire (announce and re-check), play into the outputs, meters, release.
    const Proposal* acquireProposal() noexcept;
    void playProposal(const Proposal* p, float** outputs, uint32_t frames) noexcept;
    void publishPlaybackMeters(const Proposal* p, float** outputs, uint32_t frames) noexcept;
    void releaseProposal() noexcept;

    // Worker thread: body, sweep of retired proposals, and the jobs.
    void workerLoop();
    void sweepRetiredProposals();
    struct WorkerJob {
        JobKind kind = JobKind::None;
        std::string sourcePath;
        std::string referencePath;
        std::string destinationPath;
        float settings[kInputParameterCount] = {};
        uint32_t settingsGeneration = 0;
        uint32_t referenceGeneration = 0;
    };
    void runAnalysisJob(const WorkerJob& job);
    void runReportExportJob(const WorkerJob& job);
    void runGenerateJob(const WorkerJob& job);
    void runExportJob(const WorkerJob& job);
    void runReferenceJob(const WorkerJob& job);
    void runJob(const WorkerJob& job);   // one job, its failure reported as status and message
    bool requeueInterruptedReference(const WorkerJob& job); // caller holds workerMutex
    void applyStyleSelection();          // caller holds workerMutex
    WorkerJob takeJob();                 // caller holds workerMutex
    bool hasWorkerRequest() const;       // caller holds workerMutex

    // Host-less tests and the run-loop benchmark reach private state through this.
    friend struct KelvoraPluginTestAccess;
    // --- end of run loop, learning, playback, worker ---

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(KelvoraPlugin)
};

} // namespace kelvora
