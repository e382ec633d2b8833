#pragma once
// Private state of the plug-in object for the tests of parameters, state keys and reports.
// stopWorker() ends the worker thread first, so commands can be inspected exactly as
// setState left them, without the worker taking them meanwhile.
#include "KelvoraPlugin.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelvora {

struct PluginCoreTestAccess {
    static void stopWorker(KelvoraPlugin& p)
    {
        p.stopRequested.store(1);
        p.workerWake.notify_all();
        if (p.worker.joinable())
            p.worker.join();
    }

    // After stopWorker: takes the next job as the worker would and runs it on this thread.
    // `whileRunning` is called between the take and the run, as if it happened on another
    // thread while the job ran (a command's cancellation is then seen at the job's first
    // cancellation point). Returns false when no job was pending.
    static bool runNextJob(KelvoraPlugin& p, const std::function<void()>& whileRunning = {})
    {
        KelvoraPlugin::WorkerJob job;
        {
            std::lock_guard<std::mutex> lock(p.workerMutex);
            p.stopRequested.store(0);
            job = p.takeJob();
        }
        if (job.kind == JobKind::None)
            return false;
        if (whileRunning)
            whileRunning();
        p.runJob(job);
        return true;
    }

    struct Requests {
        bool analysis, generate, exportWav, reportExport, reference;
        std::string sourcePath, referencePath, exportPath, reportExportPath, diagnosis, message;
    };
    static Requests requests(KelvoraPlugin& p)
    {
        std::lock_guard<std::mutex> lock(p.workerMutex);
        return {p.analysisRequested, p.generateRequested, p.exportRequested,
                p.reportExportRequested, p.referenceRequested, p.sourcePath, p.referencePath,
                p.exportPath, p.reportExportPath, p.diagnosisText, p.statusMessage};
    }
    static float snapshotSetting(KelvoraPlugin& p, int i)
    {
        std::lock_guard<std::mutex> lock(p.workerMutex);
        return p.generateSnapshot[i];
    }
    static bool referenceReady(KelvoraPlugin& p) { return p.referenceReady.load() != 0; }
    static void setReferenceReady(KelvoraPlugin& p) { p.referenceReady.store(1); }
    static void clearCancel(KelvoraPlugin& p) { p.cancelRequested.store(0); }
    static void setDirty(KelvoraPlugin& p, bool d) { p.dirty.store(d ? 1 : 0); }
    static void setJob(KelvoraPlugin& p, StatusCode status, int rendering, float progress)
    {
        p.status.store(static_cast<int>(status));
        p.renderingIndex.store(rendering);
        p.progress.store(progress);
    }
    static void setDiagnosis(KelvoraPlugin& p, const std::string& text, int recommended)
    {
        std::lock_guard<std::mutex> lock(p.workerMutex);
        p.diagnosisText = text;
        p.recommendedProposal = recommended;
    }
    // Installs `proposal` as slot `slot` and makes it the active one.
    static const Proposal* installActive(KelvoraPlugin& p, int slot, std::unique_ptr<Proposal> proposal)
    {
        std::lock_guard<std::mutex> lock(p.workerMutex);
        p.proposals[slot] = std::move(proposal);
        p.activeProposal.store(p.proposals[slot].get());
        return p.proposals[slot].get();
    }
    static void setRawParameter(KelvoraPlugin& p, uint32_t index, float value)
    {
        p.params[index].store(value);
    }
    // Writes the live snapshot as the run loop does; `oddSequence` leaves it mid-write.
    static void setSnapshot(KelvoraPlugin& p, const float (&values)[12], bool oddSequence = false)
    {
        p.liveSnapshotSeq.fetch_add(1);
        for (int i = 0; i < 12; ++i)
            p.liveSnapshot[i].store(values[i]);
        if (!oddSequence)
            p.liveSnapshotSeq.fetch_add(1);
    }
    // One step of the published profile's sequence counter: odd means a write is under way.
    static void stepProfileSequence(KelvoraPlugin& p) { p.profileSeq.fetch_add(1); }
};

} // namespace kelvora
