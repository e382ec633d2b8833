// State keys: commands from the editor and the host, persistent texts (source, reference,
// profile) and the texts the editor polls (info, report). Numbers in state texts use the
// stream's default formatting, six significant digits, "." as decimal point.
#include "KelvoraPlugin.hpp"

#include "NumberText.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

namespace kelvora {

const char* const kStateKeys[kStateCount] = {
    "source", "reference", "generate", "export", "info",
    "profile", "seek", "analysis", "report", "report_export",
};

namespace {

float clampf(float v, float lo, float hi) noexcept
{
    return std::fmin(std::fmax(v, lo), hi);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Profile text

std::string formatProfileText(const ChannelProfile& p, bool valid)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << (valid ? 1 : 0) << ' ' << p.measuredLufs << ' ' << p.crestDb << ' ' << p.correlation;
    for (float v : p.bandCorrectionDb)
        out << ' ' << v;
    for (float v : p.bandShare)
        out << ' ' << v;
    for (float v : p.dcOffset)
        out << ' ' << v;
    out << ' ' << p.glueReferenceDb;
    return out.str();
}

bool parseProfileText(const char* text, ChannelProfile& profile)
{
    if (text == nullptr)
        return false;
    std::istringstream in(text);
    in.imbue(std::locale::classic());

    int flag = 0;
    float lufs = 0.0f, crest = 0.0f, correlation = 0.0f;
    float corrections[4] = {};
    in >> flag >> lufs >> crest >> correlation;
    for (float& c : corrections)
        in >> c;
    if (in.fail() || !std::isfinite(lufs) || lufs < -90.0f || lufs > 6.0f)
        return false;

    ChannelProfile p;
    bool correctionsFinite = true;
    for (int b = 0; b < 4; ++b) {
        correctionsFinite = correctionsFinite && std::isfinite(corrections[b]);
        p.bandCorrectionDb[b] = clampf(corrections[b], -2.5f, 2.5f);
    }
    p.valid = flag != 0 && correctionsFinite;
    p.measuredLufs = lufs;
    p.crestDb = crest;
    p.correlation = correlation;

    // Optional trailing values: once one read fails the stream stays failed, so texts of
    // older versions that end after the corrections take the defaults.
    for (float& share : p.bandShare) {
        float v = 0.0f;
        share = (in >> v) && std::isfinite(v) ? clampf(v, 0.0f, 1.0f) : 0.0f;
    }
    for (float& dc : p.dcOffset) {
        float v = 0.0f;
        dc = (in >> v) && std::isfinite(v) ? clampf(v, -0.05f, 0.05f) : 0.0f;
    }
    float glue = 0.0f;
    p.glueReferenceDb = (in >> glue) && std::isfinite(glue) ? clampf(glue, -32.0f, -10.0f)
                                                            : clampf(lufs - 2.0f, -32.0f, -10.0f);
    profile = p;
    return true;
}

// ---------------------------------------------------------------------------------------
// Published profile: one writer wins by compare-and-swap, readers never block it.

bool KelvoraPlugin::publishProfile(const ChannelProfile& p) noexcept
{
    uint32_t seq = profileSeq.load();
    if ((seq & 1u) != 0)
        return false;
    if (!profileSeq.compare_exchange_strong(seq, seq + 1))
        return false;
    for (int b = 0; b < 4; ++b) {
        published.bandShare[b].store(p.bandShare[b]);
        published.bandCorrectionDb[b].store(p.bandCorrectionDb[b]);
    }
    published.dcOffset[0].store(p.dcOffset[0]);
    published.dcOffset[1].store(p.dcOffset[1]);
    published.glueReferenceDb.store(p.glueReferenceDb);
    published.measuredLufs.store(p.measuredLufs);
    published.crestDb.store(p.crestDb);
    published.correlation.store(p.correlation);
    published.valid.store(p.valid);
    profileSeq.store(seq + 2);
    return true;
}

ProfileRead KelvoraPlugin::readPublishedProfile(ChannelProfile& out) const noexcept
{
    const uint32_t seq = profileSeq.load();
    if ((seq & 1u) != 0)
        return ProfileRead::Unavailable;
    for (int b = 0; b < 4; ++b) {
        out.bandShare[b] = published.bandShare[b].load();
        out.bandCorrectionDb[b] = published.bandCorrectionDb[b].load();
    }
    out.dcOffset[0] = published.dcOffset[0].load();
    out.dcOffset[1] = published.dcOffset[1].load();
    out.glueReferenceDb = published.glueReferenceDb.load();
    out.measuredLufs = published.measuredLufs.load();
    out.crestDb = published.crestDb.load();
    out.correlation = published.correlation.load();
    out.valid = published.valid.load();
    return profileSeq.load() == seq ? ProfileRead::Consistent : ProfileRead::Torn;
}

// ---------------------------------------------------------------------------------------
// Info text

std::string KelvoraPlugin::infoText() const
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    const bool isDirty = dirty.load() != 0;
    out << status.load() << ' '
        << progress.load() << ' '
        << params[kPosition].load() << ' '
        << params[kDuration].load() << ' '
        << (isDirty ? 1 : 0) << ' '
        << params[kPlay].load() << ' '
        << (published.valid.load() ? 1 : 0) << ' '
        << recommendedProposal << ' '
        << (activeProposal.load() != nullptr && !isDirty ? 1 : 0) << ' '
        << statusMessage;
    return out.str();
}

// ---------------------------------------------------------------------------------------
// getState / setState

String KelvoraPlugin::getState(const char* key) const
{
    if (key == nullptr)
        return String();

    if (std::strcmp(key, "profile") == 0) {
        ChannelProfile p;
        switch (readPublishedProfile(p)) {
        case ProfileRead::Unavailable:
            return String(formatProfileText(ChannelProfile{}, false).c_str());
        case ProfileRead::Torn:
            return String(formatProfileText(p, false).c_str());
        case ProfileRead::Consistent:
            return String(formatProfileText(p, p.valid).c_str());
        }
    }
    if (std::strcmp(key, "report") == 0)
        return String(readReport(true).c_str());

    std::lock_guard<std::mutex> lock(workerMutex);
    if (std::strcmp(key, "info") == 0)
        return String(infoText().c_str());
    if (std::strcmp(key, "source") == 0)
        return String(sourcePath.c_str());
    if (std::strcmp(key, "reference") == 0)
        return String(referencePath.c_str());
    return String();
}

void KelvoraPlugin::setState(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr)
        return;

    if (std::strcmp(key, "profile") == 0) {
        // Only a host restoring a project writes this key. A `learn` that the project brings
        // back switched on must not start an analysis that would replace this profile.
        learnRestoreGuard.store(1);
        ChannelProfile p;
        if (parseProfileText(value, p))
            publishProfile(p);
        return;
    }
    if (std::strcmp(key, "seek") == 0) {
        // The editor writes "." whatever locale the host has set.
        double number = 0.0;
        if (parseNumber(value, number) == value)
            return;
        const float v = static_cast<float>(number);
        if (!std::isfinite(v))
            return;
        seekRequest.exchange(clampf(v, 0.0f, 1.0f));
        return;
    }

    static const char* const kSourceReadyMessage =
        "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.";

    const bool isSource = std::strcmp(key, "source") == 0;
    const bool isReference = std::strcmp(key, "reference") == 0;
    const bool isAnalysis = std::strcmp(key, "analysis") == 0;
    const bool isGenerate = std::strcmp(key, "generate") == 0;
    const bool isExport = std::strcmp(key, "export") == 0;
    const bool isReportExport = std::strcmp(key, "report_export") == 0;

    // A project restore replays every key, the commands with the empty value they were saved
    // with, in the framework's own order. The editor always sends a value, so an empty command
    // is a replay: it starts no job and leaves status and message alone.
    const bool empty = value[0] == '\0';
    if (empty && (isExport || isReportExport || isAnalysis || isGenerate))
        return;

    std::lock_guard<std::mutex> lock(workerMutex);
    // Clearing a path that is already clear (a restored project without source or reference)
    // changes nothing, so it must not mark the master stale or replace the status.
    if (empty && ((isSource && sourcePath.empty()) || (isReference && referencePath.empty())))
        return;
    if (isSource || isReference) {
        cancelRequested.store(1);
        settingsGeneration.fetch_add(1);
        dirty.store(1);
        stopPlayback();
        if (isSource) {
            sourcePath = value;
            diagnosisText.clear();
        } else {
            referencePath = value;
            referenceGeneration.fetch_add(1);
            referenceReady.store(0);
            referenceRequested = value[0] != '\0';
            workerWake.notify_one();
        }
        status.store(static_cast<int>(StatusCode::Ready));
        statusMessage = kSourceReadyMessage;
    } else if (isAnalysis) {
        cancelRequested.store(1);
        analysisRequested = true;
        status.store(static_cast<int>(StatusCode::Working));
        progress.store(0.0f);
        stopPlayback();
        workerWake.notify_one();
    } else if (isReportExport) {
        reportExportPath = value;
        reportExportRequested = true;
        workerWake.notify_one();
    } else if (isGenerate) {
        cancelRequested.store(1);
        // The generation is taken before the parameters are copied: a lock-free write whose
        // value the copy missed bumps the counter after this, so the job's result is
        // recognised as stale when it is installed.
        generateGeneration = settingsGeneration.fetch_add(1) + 1;
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            generateSnapshot[i] = params[i].load();
        generateRequested = true;
        dirty.store(1);
        stopPlayback();
        status.store(static_cast<int>(StatusCode::Working));
        statusMessage.clear();
        progress.store(0.0f);
        workerWake.notify_one();
    } else if (isExport) {
        exportPath = value;
        exportRequested = true;
        status.store(static_cast<int>(StatusCode::Exporting));
        workerWake.notify_one();
    }
    // "info", "report" and unknown keys carry nothing to store.
}

} // namespace kelvora
