#include "MasterJob.hpp"

#include "CodecCheck.hpp"
#include "OfflineError.hpp"
#include "VisualReport.hpp"
#include "StagedOutputs.hpp"
#include "WavWriter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kelvora {

namespace {

namespace fs = std::filesystem;

const char* const kOverwriteMix = "Elige otro nombre: no sobrescribas la mezcla ni la referencia.";
const char* const kReportOverMix = "El informe no puede sobrescribir la mezcla o referencia.";
const char* const kQuietReference = "La referencia no contiene musica audible.";
const char* const kCannotWrite = "No se pudo escribir el WAV en esa carpeta.";
const char* const kCancelled = "Trabajo cancelado.";
const char* const kFolderAsOutput = "Ya existe una carpeta con el nombre de una de las salidas; no se ha escrito nada.";

const char* const kStemSuffixes[kProposalCount] = {"-conservar", "-equilibrar", "-impactar"};

// Shares of the whole job's progress, in percent.
constexpr float kReadShare = 4.0f;
constexpr float kBuildShare = 80.0f;
constexpr float kWriteShare = 15.0f;

bool overwritesInput(const std::string& path, const MasterRequest& request)
{
    return isSameFile(path, request.mixPath)
           || (!request.referencePath.empty() && isSameFile(path, request.referencePath));
}

// What one proposal's thread shares with the job's thread.
struct ProposalWork {
    ProgressValue build{0.0f};
    ProgressValue write{0.0f};
    ProgressValue codecs{0.0f};
    bool checkingCodecs = false; // then the write is a quarter of the writing stage
    std::atomic<bool> writing{false};
    std::atomic<bool> finished{false};
};

std::array<ProposalStage, kProposalCount> stagesOf(const std::array<ProposalWork, kProposalCount>& work)
{
    std::array<ProposalStage, kProposalCount> stages;
    for (int i = 0; i < kProposalCount; ++i) {
        stages[i].buildPercent = work[i].build.load();
        stages[i].writePercent = work[i].checkingCodecs ? 0.25f * work[i].write.load() + 0.75f * work[i].codecs.load()
                                                        : work[i].write.load();
        stages[i].writing = work[i].writing.load();
        stages[i].finished = work[i].finished.load();
    }
    return stages;
}

// Runs `second` on a thread of its own while `first` runs here; passes on an exception
// from either once both have finished.
void runBothOnTwoThreads(const std::function<void()>& first, const std::function<void()>& second)
{
    std::exception_ptr secondError;
    std::thread helper([&] {
        try {
            second();
        } catch (...) {
            secondError = std::current_exception();
        }
    });
    try {
        first();
    } catch (...) {
        helper.join();
        throw;
    }
    helper.join();
    if (secondError)
        std::rethrow_exception(secondError);
}

// Builds the three proposals, on three threads or one after the other, each master kept in
// a scratch file in `scratchFolder` (in memory when it is empty), and calls `afterBuild` in
// a proposal's own thread as soon as it is built. `report` runs on the
// calling thread about every 100 ms and whenever a proposal starts writing or ends. The
// failure that stopped the others is rethrown; a stop from outside throws "Trabajo
// cancelado.".
void runThreeProposals(const AudioSource& source, const std::string& scratchFolder, const ChainSettings& settings,
                       const LoudnessReading* reference, bool parallel, bool traceGain, CancelFlag& cancel,
                       std::array<Proposal, kProposalCount>& proposals, std::array<ProposalWork, kProposalCount>& work,
                       const std::function<void(int, Proposal&)>& afterBuild,
                       const std::function<void()>& report, const std::function<void()>& alongside = {})
{
    // The three builds, then `alongside` (a task of the caller's run beside them once the
    // source is analysed, whose failure counts like a proposal's).
    constexpr int kTasks = kProposalCount + 1;
    std::array<std::exception_ptr, kTasks> errors;
    std::array<bool, kTasks> done{};
    done[kProposalCount] = !alongside;
    // The proposal whose own failure stopped the others; their "cancelled" errors are only
    // its consequence, so this one is reported.
    std::atomic<int> cause{-1};
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;

    // The three share one analysis of the source, made before they start.
    SourceAnalysis analysed;
    {
        ProgressValue analysing{0.0f};
        try {
            analysed = analyseSource(source, cancel, analysing, parallel ? runBothOnTwoThreads : RunBoth{});
        } catch (const OfflineError&) {
            // A stop reads as one; a file found damaged as it is read keeps its own message.
            if (cancel.load() != 0)
                throw OfflineError(kCancelled);
            throw;
        }
        for (ProposalWork& w : work)
            w.build.store(20.0f);
    }
    auto buildOne = [&](int i) {
        ChainSettings s = settings;
        s[kStyle] = static_cast<float>(i);
        // Without a scratch folder the master stays in memory.
        std::shared_ptr<ScratchFile> masterFile;
        if (!scratchFolder.empty())
            masterFile = std::make_shared<ScratchFile>(scratchFolder);
        proposals[i] =
            buildProposal(source, std::move(masterFile), s, reference, cancel, work[i].build, analysed, traceGain);
        proposals[i].source = source.sharedBuffer();
        if (afterBuild) {
            work[i].writing.store(true);
            changed.notify_all();
            afterBuild(i, proposals[i]);
        }
    };
    auto build = [&](int i) {
        try {
            if (i < kProposalCount)
                buildOne(i);
            else
                alongside();
            done[i] = true;
        } catch (...) {
            errors[i] = std::current_exception();
            if (cancel.exchange(1) == 0) // the others cannot be used without this one
                cause.store(i);
        }
        if (i < kProposalCount) {
            work[i].writing.store(false);
            work[i].finished.store(true);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
        }
        changed.notify_all();
    };

    if (parallel) {
        // Each proposal owns its chain and output; only the source is shared, read-only.
        const int tasks = alongside ? kTasks : kProposalCount;
        running = tasks;
        std::vector<std::thread> threads;
        threads.reserve(tasks);
        for (int i = 0; i < tasks; ++i)
            threads.emplace_back(build, i);
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (running > 0) {
                if (report) {
                    lock.unlock();
                    report();
                    lock.lock();
                }
                changed.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
        for (std::thread& t : threads)
            t.join();
    } else {
        for (int i = 0; i < (alongside ? kTasks : kProposalCount) && cancel.load() == 0; ++i) {
            running = 1;
            build(i);
            if (report)
                report();
        }
    }
    if (cause.load() >= 0)
        std::rethrow_exception(errors[cause.load()]);
    for (bool d : done)
        if (!d)
            throw OfflineError(kCancelled);
}

// An output whose name a folder takes could never be moved into place: refused before any
// work is done, not after the render.
void refuseFolderOutputs(const MasterOutputs& out)
{
    std::vector<std::string> paths(out.masterPaths.begin(), out.masterPaths.end());
    paths.push_back(out.reportPath);
    paths.push_back(out.visualReportPath);
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!path.empty() && fs::symlink_status(path, ec).type() == fs::file_type::directory)
            throw OfflineError(kFolderAsOutput);
    }
}

// The folders that creating `folder` would add, deepest first.
std::vector<fs::path> missingFolders(const fs::path& folder)
{
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    return missing;
}

// Whether a file can be created next to `path`: a probe under the staged-name pattern, so
// that one a crash leaves behind is cleared by the next run like any other.
bool canCreateNextTo(const std::string& path)
{
    const std::string probe = path + ".kelvora-" + std::to_string(static_cast<long>(::getpid())) + "-9.part";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

} // namespace

MasterProgress describeProgress(const std::array<ProposalStage, kProposalCount>& stages)
{
    MasterProgress progress;
    float sum = 0.0f;
    std::string phases[kProposalCount];
    for (int i = 0; i < kProposalCount; ++i) {
        const ProposalStage& s = stages[i];
        const float build = std::clamp(s.buildPercent, 0.0f, 100.0f);
        const float write = s.finished ? 100.0f : std::clamp(s.writePercent, 0.0f, 100.0f);
        sum += kBuildShare * build / 100.0f + kWriteShare * write / 100.0f;
        if (s.finished) {
            phases[i] = "lista";
        } else if (s.writing || build >= 100.0f) {
            phases[i] = "escritura";
        } else if (build < 20.0f) {
            phases[i] = "analisis";
        } else {
            // Renders k = 1, 2, 3 run from 20 + 24 (k - 1) percent (Proposal.cpp).
            const int render = std::min(3, 1 + static_cast<int>((build - 20.0f) / 24.0f));
            phases[i] = std::to_string(render) + "/3";
        }
    }
    progress.percent = kReadShare + sum / kProposalCount;
    if (phases[0] == phases[1] && phases[1] == phases[2]) {
        progress.text = phases[0].find('/') != std::string::npos ? "render " + phases[0] : phases[0];
    } else {
        for (int i = 0; i < kProposalCount; ++i)
            progress.text += std::string(i > 0 ? " | " : "") + proposalName(i) + " " + phases[i];
    }
    return progress;
}

std::string timeLeftText(double elapsedSeconds, float percent)
{
    if (!(elapsedSeconds >= 2.0) || !(percent >= 2.0f) || percent >= 100.0f)
        return {};
    const long left = std::lround(elapsedSeconds * (100.0 - percent) / percent);
    const long hours = left / 3600, minutes = left / 60 % 60, seconds = left % 60;
    char text[48];
    if (hours > 0)
        std::snprintf(text, sizeof text, "quedan %ld:%02ld:%02ld", hours, minutes, seconds);
    else
        std::snprintf(text, sizeof text, "quedan %ld:%02ld", minutes, seconds);
    return text;
}

const char* masterStemSuffix(int proposal) noexcept
{
    return kStemSuffixes[std::clamp(proposal, 0, kProposalCount - 1)];
}

MasterOutputs masterOutputsFor(const MasterRequest& request)
{
    const fs::path mix(request.mixPath);
    fs::path dir = request.outputDir.empty() ? mix.parent_path() : fs::path(request.outputDir);
    if (dir.empty())
        dir = ".";
    const std::string stem = mix.stem().string();
    MasterOutputs out;
    const std::string extension = std::string(".") + outputExtension(request.output.container);
    for (int i = 0; i < kProposalCount; ++i)
        out.masterPaths[i] = (dir / (stem + kStemSuffixes[i] + extension)).string();
    out.reportPath = (dir / (stem + "-informe.txt")).string();
    if (request.visualReport)
        out.visualReportPath = (dir / (stem + "-informe.html")).string();
    return out;
}

std::array<Proposal, kProposalCount> renderThreeProposals(std::shared_ptr<const ensemble::Audio> source,
                                                          const ChainSettings& settings,
                                                          const LoudnessReading* reference, bool parallel,
                                                          const ProgressCallback& onProgress)
{
    std::array<Proposal, kProposalCount> proposals;
    std::array<ProposalWork, kProposalCount> work;
    CancelFlag cancel{0};
    runThreeProposals(AudioSource(source), {}, settings, reference, parallel, false, cancel, proposals, work, {}, [&] {
        if (onProgress)
            onProgress(describeProgress(stagesOf(work)));
    });
    return proposals;
}

std::string masterReportText(const std::array<Proposal, kProposalCount>& proposals, int recommended)
{
    std::string text = formatDiagnosis(proposals[0].analysis, proposals[0].genre, proposals[0].profile);
    for (int i = 0; i < kProposalCount; ++i) {
        text += "\nPROPUESTA: ";
        text += proposalName(i);
        text += formatMasterChecks(proposals[i]);
    }
    text += "\nRECOMENDADA: ";
    text += proposalName(recommended);
    text += "\n";
    return text;
}

MasterResult runMasterJob(const MasterRequest& request, const ProgressCallback& onProgress)
{
    CancelFlag ownCancel{0};
    CancelFlag& cancel = request.cancel != nullptr ? *request.cancel : ownCancel;
    auto report = [&](float percent, const char* text) {
        if (onProgress)
            onProgress(MasterProgress{percent, text});
    };

    MasterResult result;
    result.outputs = masterOutputsFor(request);
    const MasterOutputs& out = result.outputs;

    // Refuse before reading anything, so a refusal leaves no trace.
    for (const std::string& path : out.masterPaths)
        if (overwritesInput(path, request))
            throw OfflineError(kOverwriteMix);
    if (overwritesInput(out.reportPath, request)
        || (!out.visualReportPath.empty() && overwritesInput(out.visualReportPath, request)))
        throw OfflineError(kReportOverMix);
    refuseFolderOutputs(out);

    // The output folder is created like "mkdir -p" and must take new files before any
    // rendering starts. Folders created here are removed again if the job fails.
    const fs::path folder = fs::path(out.reportPath).parent_path();
    std::vector<fs::path> created;
    if (!request.outputDir.empty()) {
        created = missingFolders(folder);
        std::error_code ec;
        fs::create_directories(folder, ec);
    }
    struct RemoveCreatedFolders {
        std::vector<fs::path>* folders;
        ~RemoveCreatedFolders()
        {
            for (const fs::path& f : *folders)
                ::rmdir(f.c_str());
        }
    } removeOnFailure{&created};
    if (!canCreateNextTo(out.reportPath))
        throw OfflineError(kCannotWrite);
    recoverAbandonedOutputs(folder.string());

    report(0.0f, "lectura");
    // The mix is read from its file by every pass that needs it (a compressed one is decoded
    // once into a scratch file next to the outputs), and every master is kept in a scratch
    // file there until it is written: memory does not grow with the mix's length.
    const std::string scratchFolder = folder.empty() ? std::string(".") : folder.string();
    ProgressValue decoding{0.0f};
    const AudioSource source = AudioSource::open(request.mixPath, kStreamFileLimits, scratchFolder, &cancel, &decoding);
    LoudnessReading referenceReading;
    const bool haveReference = !request.referencePath.empty();
    if (haveReference) {
        const AudioSource reference =
            AudioSource::open(request.referencePath, kStreamFileLimits, scratchFolder, &cancel, &decoding);
        ProgressValue progress{0.0f};
        referenceReading = measureSource(reference, cancel, progress, 0.0f, 25.0f);
        if (referenceReading.integratedLufs < -65.0f)
            throw OfflineError(kQuietReference);
    }
    if (cancel.load() != 0)
        throw OfflineError(kCancelled);

    // Each master is written under its staged name by its own thread as soon as it is
    // rendered; the four files (five with the visual report) are moved into place together
    // at the end.
    std::vector<std::string> destinations{out.masterPaths[0], out.masterPaths[1], out.masterPaths[2], out.reportPath};
    if (!out.visualReportPath.empty())
        destinations.push_back(out.visualReportPath);
    StagedOutputs staged(destinations);
    std::array<ProposalWork, kProposalCount> work;
    for (ProposalWork& w : work)
        w.checkingCodecs = request.codecCheck;
    // A proposal that fails raises this flag to stop the other two. It is the job's own, so
    // that a failure never reads as a stop request to the caller (a batch goes on with its
    // next mix); a stop from outside is passed into it whenever progress is reported.
    CancelFlag proposalsCancel{cancel.load()};

    // The visual report's series: the mix's measured on a thread of its own while the
    // proposals render, each master's as its file is written.
    std::array<SignalSeries, kReportSignals> series;
    std::function<void()> measureMix;
    if (request.visualReport)
        measureMix = [&] { series[0] = measureSignalSeries(source, true, &proposalsCancel); };

    runThreeProposals(
        source, scratchFolder, request.settings, haveReference ? &referenceReading : nullptr, true,
        request.visualReport, proposalsCancel, result.proposals, work,
        [&](int i, Proposal& p) {
            if (request.adjustProposal)
                request.adjustProposal(i, p);
            std::unique_ptr<SignalSeriesMeter> meter;
            if (request.visualReport)
                meter = std::make_unique<SignalSeriesMeter>(p.master.sampleRate, source.frames(), false);
            const WrittenMaster w = writeMaster(staged.stagedPath(i), masterSource(p), request.output, p.ceilingDb,
                                                &proposalsCancel, &work[i].write,
                                                [&](const float* frames, std::size_t count) {
                                                    if (meter)
                                                        meter->push(frames, count);
                                                });
            result.delivery.written[i] = w;
            // A converted master is reported as written: its loudness and true peak as a
            // player decodes them.
            if (w.measured) {
                p.masterReading = w.reading;
                p.truePeakDb = w.truePeakDb;
            }
            if (meter)
                series[i + 1] = meter->finish();
            if (request.codecCheck) {
                // What the codecs make of the file as written.
                const AudioSource written = AudioSource::open(staged.stagedPath(i), kStreamFileLimits, {});
                result.delivery.codecs[i] = checkCodecs(written, p.ceilingDb, &proposalsCancel, &work[i].codecs);
                noteCodecOvers(p, result.delivery.codecs[i]);
            }
            // The master lives on in its staged file; the scratch copy is not needed again.
            p.masterFile.reset();
            p.masterGains.clear();
        },
        [&] {
            if (cancel.load() != 0)
                proposalsCancel.store(1);
            if (onProgress)
                onProgress(describeProgress(stagesOf(work)));
        },
        measureMix);

    std::array<Proposal, kProposalCount>& p = result.proposals;
    result.recommended = installProposals(p[0], p[1], p[2], request.settings[kCeiling]);
    report(kReadShare + kBuildShare + kWriteShare, "informe");
    result.delivery.format = request.output;
    result.delivery.codecsChecked = request.codecCheck;
    const std::string reportText = masterReportText(p, result.recommended) + deliveryText(result.delivery, p);
    saveReport(staged.stagedPath(kProposalCount), reportText);
    if (!out.visualReportPath.empty()) {
        report(kReadShare + kBuildShare + kWriteShare, "informe visual");
        VisualReport visual = buildVisualReport(p, result.recommended, fs::path(request.mixPath).filename().string(),
                                                reportText, std::move(series));
        visual.delivery = result.delivery;
        saveReport(staged.stagedPath(kProposalCount + 1), visualReportHtml(visual));
    }
    if (cancel.load() != 0)
        throw OfflineError(kCancelled);
    staged.commit();
    created.clear();
    report(100.0f, "listo");
    return result;
}

} // namespace kelvora
