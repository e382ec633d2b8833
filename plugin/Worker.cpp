// The offline worker: one thread per instance that takes one job at a time from the request
// flags set by the state-key commands, runs it without holding workerMutex and publishes the
// result under it. A result made obsolete while it was computed (cancellation, a change of
// settings or reference) is dropped without a message. Proposals are created and freed here
// only; a replaced one is freed once the audio thread neither plays nor announces it.
#include "KelvoraPlugin.hpp"

#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "Proposal.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>

namespace kelvora {

namespace {

int styleIndex(float value) noexcept
{
    const int index = std::isfinite(value) ? static_cast<int>(value) : 1;
    return std::min(std::max(index, 0), 2);
}

std::string proposalsReadyMessage(int recommended, const char* tail)
{
    return std::string("Tres propuestas listas. Recomendada: ") + proposalName(recommended) + tail;
}

} // namespace

bool KelvoraPlugin::hasWorkerRequest() const
{
    return stopRequested.load() != 0 || analysisRequested || reportExportRequested
           || generateRequested || exportRequested || referenceRequested
           || selectedStyle.load() >= 0;
}

void KelvoraPlugin::workerLoop()
{
    for (;;) {
        if (stopRequested.load() != 0)
            return;

        WorkerJob job;
        {
            std::unique_lock<std::mutex> lock(workerMutex);
            // The style selection is stored without a notification, so the wait is bounded.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            workerWake.wait_until(lock, deadline, [this] { return hasWorkerRequest(); });
            if (stopRequested.load() != 0)
                return;
            applyStyleSelection();
            job = takeJob();
        }

        sweepRetiredProposals();
        if (job.kind != JobKind::None)
            runJob(job);
    }
}

void KelvoraPlugin::runJob(const WorkerJob& job)
{
    try {
        switch (job.kind) {
        case JobKind::Analysis: runAnalysisJob(job); break;
        case JobKind::ReportExport: runReportExportJob(job); break;
        case JobKind::Generate: runGenerateJob(job); break;
        case JobKind::Export: runExportJob(job); break;
        case JobKind::Reference: runReferenceJob(job); break;
        case JobKind::None: break;
        }
    } catch (const std::exception& error) {
        {
            std::lock_guard<std::mutex> lock(workerMutex);
            if (job.kind == JobKind::Reference && requeueInterruptedReference(job))
                return;
            statusMessage = error.what();
            status.store(static_cast<int>(cancelRequested.load() != 0 ? StatusCode::Cancelled : StatusCode::Failed));
        }
        sweepRetiredProposals();
    }
}

bool KelvoraPlugin::requeueInterruptedReference(const WorkerJob& job)
{
    // A new source or a new command stops whatever runs, but it does not replace the
    // reference: measured again after the command's own job, the reference is not lost (a
    // project restore sets the reference and the source one after the other). Only a new
    // reference, or the end of the instance, makes this measurement obsolete.
    if (cancelRequested.load() == 0 || stopRequested.load() != 0 || referenceGeneration.load() != job.referenceGeneration)
        return false;
    referenceRequested = true;
    workerWake.notify_one();
    return true;
}

void KelvoraPlugin::applyStyleSelection()
{
    const int selected = selectedStyle.exchange(-1);
    // A selection made while the master is stale, or before any generation, is dropped.
    if (selected < 0 || selected > 2 || !proposals[selected] || dirty.load() != 0)
        return;
    activeProposal.store(proposals[selected].get());
    stopPlayback();
    statusMessage = proposalsReadyMessage(recommendedProposal, ". Compara al mismo volumen.");
}

KelvoraPlugin::WorkerJob KelvoraPlugin::takeJob()
{
    WorkerJob job;
    if (analysisRequested) {
        analysisRequested = false;
        cancelRequested.exchange(0);
        job.kind = JobKind::Analysis;
        job.sourcePath = sourcePath;
        // Counter first, then the values (see setState("generate")).
        job.settingsGeneration = settingsGeneration.load();
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            job.settings[i] = params[i].load();
    } else if (reportExportRequested) {
        reportExportRequested = false;
        job.kind = JobKind::ReportExport;
        job.destinationPath = reportExportPath;
        job.sourcePath = sourcePath;
        job.referencePath = referencePath;
    } else if (generateRequested) {
        generateRequested = false;
        cancelRequested.exchange(0);
        job.kind = JobKind::Generate;
        job.sourcePath = sourcePath;
        job.referencePath = referencePath;
        std::copy(std::begin(generateSnapshot), std::end(generateSnapshot), job.settings);
        job.settingsGeneration = generateGeneration;
    } else if (exportRequested) {
        exportRequested = false;
        job.kind = JobKind::Export;
        job.destinationPath = exportPath;
        job.sourcePath = sourcePath;
        job.referencePath = referencePath;
    } else if (referenceRequested) {
        referenceRequested = false;
        cancelRequested.exchange(0);
        job.kind = JobKind::Reference;
        job.referencePath = referencePath;
        job.referenceGeneration = referenceGeneration.load();
    }
    return job;
}

void KelvoraPlugin::sweepRetiredProposals()
{
    const Proposal* const announced = audioHazard.load();
    const Proposal* const active = activeProposal.load();
    retiredProposals.erase(
        std::remove_if(retiredProposals.begin(), retiredProposals.end(),
                       [&](const std::unique_ptr<Proposal>& p) {
                           return p.get() != announced && p.get() != active;
                       }),
        retiredProposals.end());
}

void KelvoraPlugin::runAnalysisJob(const WorkerJob& job)
{
    renderingIndex.store(-1);
    status.store(static_cast<int>(StatusCode::Working));

    const ensemble::Audio mix = readWavFile(job.sourcePath);
    const MixAnalysis analysis = analyseMix(mix, cancelRequested, progress);
    const int genre = static_cast<int>(job.settings[kGenre]);
    // The correction shown is the one a generation would apply: the reference's when it sets
    // the target, else the genre's.
    LoudnessReading target = genreTargetReading(genre);
    float shares[4];
    if (job.settings[kReferenceUse] > 0.5f && referenceReady.load() != 0 && readReferenceShares(shares))
        for (int b = 0; b < 4; ++b)
            target.bandEnergy[b] = shares[b];
    std::string text = formatDiagnosis(analysis, genre, computeSourceProfile(analysis.reading, target));

    std::lock_guard<std::mutex> lock(workerMutex);
    if (cancelRequested.load() != 0 || settingsGeneration.load() != job.settingsGeneration)
        return;
    diagnosisText = std::move(text);
    progress.store(100.0f);
    status.store(static_cast<int>(StatusCode::Ready));
    statusMessage = "Diagnostico listo. Revisa los avisos y genera tres propuestas.";
}

void KelvoraPlugin::runReportExportJob(const WorkerJob& job)
{
    if (isSameFile(job.destinationPath, job.sourcePath)
        || (!job.referencePath.empty() && isSameFile(job.destinationPath, job.referencePath)))
        throw OfflineError("El informe no puede sobrescribir la mezcla o referencia.");

    const std::string text = readReport(true);
    if (text.empty())
        throw OfflineError("Analiza o genera antes de guardar un informe.");
    saveReport(job.destinationPath, text);

    std::lock_guard<std::mutex> lock(workerMutex);
    statusMessage = "Informe guardado.";
}

void KelvoraPlugin::runGenerateJob(const WorkerJob& job)
{
    status.store(static_cast<int>(StatusCode::Working));

    const std::shared_ptr<const ensemble::Audio> source =
        std::make_shared<const ensemble::Audio>(readWavFile(job.sourcePath));

    LoudnessReading referenceReading;
    const LoudnessReading* reference = nullptr;
    if (!job.referencePath.empty()) {
        const ensemble::Audio referenceAudio = readWavFile(job.referencePath);
        referenceReading = measureBuffer(referenceAudio, cancelRequested, progress, 0.0f, 25.0f);
        if (referenceReading.integratedLufs < -65.0f)
            throw OfflineError("La referencia no contiene musica audible.");
        reference = &referenceReading;
    }

    // The job owns its proposals until they are installed; a failure frees them here.
    // The three proposals share one analysis of the source: the same result as analysing it
    // for each, made once, within the first proposal's progress.
    std::unique_ptr<Proposal> built[3];
    SourceAnalysis analysed;
    for (int i = 0; i < 3; ++i) {
        renderingIndex.store(i);
        {
            std::lock_guard<std::mutex> lock(workerMutex);
            statusMessage = "Generando propuesta " + std::to_string(i + 1)
                            + " de 3. El original se conserva.";
        }
        if (i == 0)
            analysed = analyseSource(*source, cancelRequested, progress);
        ChainSettings settings;
        for (uint32_t k = 0; k < kInputParameterCount; ++k)
            settings[k] = job.settings[k];
        settings[kStyle] = static_cast<float>(i);
        built[i] = std::make_unique<Proposal>(
            buildProposal(source, settings, reference, cancelRequested, progress, analysed));
        if (cancelRequested.load() != 0 || stopRequested.load() != 0)
            break;
    }

    std::lock_guard<std::mutex> lock(workerMutex);
    if (cancelRequested.load() != 0 || stopRequested.load() != 0 || !built[2]
        || settingsGeneration.load() != job.settingsGeneration)
        return;

    recommendedProposal = installProposals(*built[0], *built[1], *built[2], job.settings[kCeiling]);
    for (int i = 0; i < 3; ++i) {
        if (proposals[i])
            retiredProposals.push_back(std::move(proposals[i]));
        proposals[i] = std::move(built[i]);
    }
    activeProposal.store(proposals[styleIndex(params[kStyle].load())].get());
    diagnosisText = formatDiagnosis(proposals[0]->analysis, static_cast<int>(job.settings[kGenre]), proposals[0]->profile);
    // A parameter write does exchange, settingsGeneration++, dirty = 1, without the lock.
    // Clearing first and checking the counter again means such a write either shows in
    // the second check or sets dirty after this clear: it is never lost.
    dirty.store(0);
    if (settingsGeneration.load() != job.settingsGeneration)
        dirty.store(1);
    const ensemble::Audio& master = proposals[0]->master;
    params[kDuration].store(master.sampleRate > 0
                                ? static_cast<float>(static_cast<double>(master.frames())
                                                     / master.sampleRate)
                                : 0.0f);
    stopPlayback();
    status.store(static_cast<int>(StatusCode::ProposalsReady));
    statusMessage = proposalsReadyMessage(recommendedProposal, ". Escucha al mismo volumen.");
}

void KelvoraPlugin::runExportJob(const WorkerJob& job)
{
    // Only this thread frees proposals, so the active one stays valid for the whole write.
    const Proposal* const p = activeProposal.load();
    if (p == nullptr || dirty.load() != 0)
        throw OfflineError("Genera el WAV de nuevo antes de exportar.");
    if (isSameFile(job.destinationPath, job.sourcePath)
        || (!job.referencePath.empty() && isSameFile(job.destinationPath, job.referencePath)))
        throw OfflineError("Elige otro nombre: no sobrescribas la mezcla ni la referencia.");

    writeWavFile(job.destinationPath, p->master, 1.0f);

    status.store(static_cast<int>(StatusCode::Exported));
    std::lock_guard<std::mutex> lock(workerMutex);
    statusMessage = "WAV estereo PCM 24 bits exportado. Mismo sample rate de la fuente.";
}

void KelvoraPlugin::runReferenceJob(const WorkerJob& job)
{
    const ensemble::Audio audio = readWavFile(job.referencePath);
    const LoudnessReading reading = measureBuffer(audio, cancelRequested, progress, 0.0f, 25.0f);
    if (reading.integratedLufs < -65.0f)
        throw OfflineError("La referencia no contiene musica audible.");
    const double total =
        reading.bandEnergy[0] + reading.bandEnergy[1] + reading.bandEnergy[2] + reading.bandEnergy[3];

    std::lock_guard<std::mutex> lock(workerMutex);
    if (requeueInterruptedReference(job) || referenceGeneration.load() != job.referenceGeneration
        || cancelRequested.load() != 0)
        return;
    referenceSeq.fetch_add(1);
    for (int i = 0; i < 4; ++i)
        referenceShares[i].store(static_cast<float>(reading.bandEnergy[i] / std::max(total, 1e-20)));
    referenceReady.store(1);
    referenceSeq.fetch_add(1);
    status.store(static_cast<int>(StatusCode::Ready));
    statusMessage = "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz.";
}

} // namespace kelvora
