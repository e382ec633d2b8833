#include "MasterJob.hpp"

#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace kelvora {

namespace {

const char* const kOverwriteMix = "Elige otro nombre: no sobrescribas la mezcla ni la referencia.";
const char* const kReportOverMix = "El informe no puede sobrescribir la mezcla o referencia.";
const char* const kQuietReference = "La referencia no contiene musica audible.";
const char* const kCannotWrite = "No se pudo escribir el WAV en esa carpeta.";
const char* const kIncomplete = "No se completo la exportacion; el archivo anterior se ha conservado.";

const char* const kFileSuffixes[kProposalCount] = {"-conservar.wav", "-equilibrar.wav", "-impactar.wav"};

bool overwritesInput(const std::string& path, const MasterRequest& request)
{
    return isSameFile(path, request.mixPath)
           || (!request.referencePath.empty() && isSameFile(path, request.referencePath));
}

// Name for an output written but not yet moved into place; unique per process and file.
std::string stagingPathFor(const std::string& path, unsigned serial)
{
    return path + ".kelvora-" + std::to_string(static_cast<long long>(::getpid())) + "-"
           + std::to_string(serial) + ".part";
}

} // namespace

MasterOutputs masterOutputsFor(const MasterRequest& request)
{
    namespace fs = std::filesystem;
    const fs::path mix(request.mixPath);
    fs::path dir = request.outputDir.empty() ? mix.parent_path() : fs::path(request.outputDir);
    if (dir.empty())
        dir = ".";
    const std::string stem = mix.stem().string();
    MasterOutputs out;
    for (int i = 0; i < kProposalCount; ++i)
        out.masterPaths[i] = (dir / (stem + kFileSuffixes[i])).string();
    out.reportPath = (dir / (stem + "-informe.txt")).string();
    return out;
}

std::array<Proposal, kProposalCount> renderThreeProposals(std::shared_ptr<const ensemble::Audio> source,
                                                          const ChainSettings& settings,
                                                          const LoudnessReading* reference, bool parallel,
                                                          const ProgressCallback& onProgress)
{
    std::array<Proposal, kProposalCount> proposals;
    std::array<std::exception_ptr, kProposalCount> errors;
    std::array<ProgressValue, kProposalCount> progress{};
    CancelFlag cancel{0};
    // The proposal whose own failure stopped the others; their "cancelled" errors are only
    // its consequence, so this one is reported.
    std::atomic<int> cause{-1};

    auto build = [&](int i) {
        ChainSettings s = settings;
        s[kStyle] = static_cast<float>(i);
        try {
            proposals[i] = buildProposal(source, s, reference, cancel, progress[i]);
        } catch (...) {
            errors[i] = std::current_exception();
            if (cancel.exchange(1) == 0) // the others cannot be used without this one
                cause.store(i);
        }
    };

    if (parallel) {
        // Each proposal owns its chain and output; only the source is shared, read-only.
        std::vector<std::thread> threads;
        threads.reserve(kProposalCount);
        std::atomic<int> running{kProposalCount};
        for (int i = 0; i < kProposalCount; ++i)
            threads.emplace_back([&, i] {
                build(i);
                running.fetch_sub(1);
            });
        for (int tick = 0; running.load() > 0; ++tick) {
            if (onProgress && tick % 10 == 0)
                onProgress((progress[0].load() + progress[1].load() + progress[2].load()) / 3.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (std::thread& t : threads)
            t.join();
    } else {
        for (int i = 0; i < kProposalCount && !cancel.load(); ++i) {
            build(i);
            if (onProgress)
                onProgress(100.0f * (i + 1) / kProposalCount);
        }
    }
    if (cause.load() >= 0)
        std::rethrow_exception(errors[cause.load()]);
    return proposals;
}

std::string masterReportText(const std::array<Proposal, kProposalCount>& proposals, int recommended)
{
    std::string text = formatDiagnosis(proposals[0].analysis, proposals[0].genre);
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
    MasterResult result;
    result.outputs = masterOutputsFor(request);
    const MasterOutputs& out = result.outputs;

    // Refuse before reading anything, so a refusal leaves no trace.
    for (const std::string& path : out.masterPaths)
        if (overwritesInput(path, request))
            throw OfflineError(kOverwriteMix);
    if (overwritesInput(out.reportPath, request))
        throw OfflineError(kReportOverMix);
    // A missing output folder would only show up when writing; say so before the render.
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(out.reportPath).parent_path(), ec))
        throw OfflineError(kCannotWrite);

    ensemble::Audio mix = readWavFile(request.mixPath);
    LoudnessReading referenceReading;
    const bool haveReference = !request.referencePath.empty();
    if (haveReference) {
        const ensemble::Audio reference = readWavFile(request.referencePath);
        CancelFlag never{0};
        ProgressValue progress{0.0f};
        referenceReading = measureBuffer(reference, never, progress, 0.0f, 25.0f);
        if (referenceReading.integratedLufs < -65.0f)
            throw OfflineError(kQuietReference);
    }

    auto source = std::make_shared<const ensemble::Audio>(std::move(mix));
    result.proposals = renderThreeProposals(source, request.settings, haveReference ? &referenceReading : nullptr,
                                            true, onProgress);
    std::array<Proposal, kProposalCount>& p = result.proposals;
    result.recommended = installProposals(p[0], p[1], p[2], request.settings[kCeiling]);

    // Every output is first written complete under a staging name; only when all four
    // exist are they moved into place, so a failure leaves the folder as it was.
    std::vector<std::string> finals(out.masterPaths.begin(), out.masterPaths.end());
    finals.push_back(out.reportPath);
    std::vector<std::string> staged;
    auto discardStaged = [&] {
        for (const std::string& path : staged)
            std::remove(path.c_str());
    };
    try {
        for (int i = 0; i < kProposalCount; ++i) {
            const std::string path = stagingPathFor(finals[i], static_cast<unsigned>(i));
            writeWavFile(path, p[i].master, 1.0f);
            staged.push_back(path);
        }
        const std::string reportPath = stagingPathFor(out.reportPath, kProposalCount);
        saveReport(reportPath, masterReportText(p, result.recommended));
        staged.push_back(reportPath);
    } catch (...) {
        discardStaged();
        throw;
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (std::rename(staged[i].c_str(), finals[i].c_str()) != 0) {
            for (std::size_t j = i; j < staged.size(); ++j)
                std::remove(staged[j].c_str());
            throw OfflineError(kIncomplete);
        }
    }
    return result;
}

} // namespace kelvora
