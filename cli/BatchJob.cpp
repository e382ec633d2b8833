/*
 * Turns files and folders into a list of mixes, refuses those whose outputs would collide, and
 * masters the rest one at a time. Each mix has one slot in the result, filled in by index through
 * every stage, so the tracks keep input order even when album mode works in another. All output
 * paths are checked before the first job starts, and a failure stays in its own slot. Album mode
 * adds a measuring pass, masters from loudest to quietest with a level fixed by the first success,
 * and ends by writing a page.
 */
#include "BatchJob.hpp"

#include "AlbumPage.hpp"
#include "NumberText.hpp"
#include "OfflineError.hpp"
#include "ParameterTable.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

namespace kelvora {

namespace {

namespace fs = std::filesystem;

// These texts end up in a track's error, which batchSummaryLine prints after "FALLO".
const char* const kNoMixes = "No hay mezclas WAV, FLAC o AIFF en esa carpeta.";
const char* const kOverwriteMix = "Elige otro nombre: no sobrescribas la mezcla ni la referencia.";
const char* const kCancelled = "Trabajo cancelado.";
const char* const kSharedOutputs = "Otra mezcla del lote escribiria los mismos archivos.";

bool isFolder(const std::string& path)
{
    // The error_code overload answers false instead of throwing, so a path that does not exist
    // counts as a file and goes on as a mix.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// One spelling per file, whether it exists yet or not, to compare paths of the batch.
std::string pathKey(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        p = fs::absolute(path, ec).lexically_normal();
    return p.string();
}

// The cancel pointer is shared, so one flag reaches every job. Album mode changes the target and
// sets adjustProposal on the returned copy.
MasterRequest requestFor(const BatchRequest& batch, const std::string& mixPath)
{
    MasterRequest r;
    r.mixPath = mixPath;
    r.outputDir = batch.outputDir;
    r.referencePath = batch.referencePath;
    r.settings = batch.settings;
    r.visualReport = batch.visualReport;
    r.output = batch.output;
    r.codecCheck = batch.codecCheck;
    r.cancel = batch.cancel;
    return r;
}

// An empty report path is left out because it would give the same key for every mix, and the
// second mix would be refused as sharing outputs.
std::vector<std::string> outputsOf(const MasterOutputs& out)
{
    std::vector<std::string> paths(out.masterPaths.begin(), out.masterPaths.end());
    paths.push_back(out.reportPath);
    if (!out.visualReportPath.empty())
        paths.push_back(out.visualReportPath);
    return paths;
}

// Called only once runMasterJob has returned, so a job that throws leaves the track's earlier
// values alone. In album mode this mixLufs replaces the one from the measuring pass.
void summarise(BatchTrack& t, const MasterResult& r)
{
    t.ok = true;
    t.error.clear();
    t.mixLufs = r.proposals[0].sourceReading.integratedLufs;
    for (int k = 0; k < kProposalCount; ++k) {
        t.masterLufs[k] = r.proposals[k].masterReading.integratedLufs;
        t.targetLufs[k] = r.proposals[k].targetLufs;
        t.truePeakDb[k] = r.proposals[k].truePeakDb;
    }
    t.recommended = r.recommended;
}

} // namespace

// Tracks start with ok false, so refused and cancelled mixes count here as well as those whose job
// threw.
std::size_t BatchResult::failures() const noexcept
{
    return static_cast<std::size_t>(std::count_if(tracks.begin(), tracks.end(), [](const BatchTrack& t) { return !t.ok; }));
}

std::vector<std::string> expandMixInputs(const std::vector<std::string>& inputs)
{
    // Files are taken as given, unchecked and with duplicates kept; runBatch refuses the second
    // copy because its outputs are already claimed.
    std::vector<std::string> mixes;
    for (const std::string& input : inputs) {
        if (!isFolder(input)) {
            mixes.push_back(input);
            continue;
        }
        std::vector<fs::path> wavs;
        std::error_code ec;
        for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
            // A separate error code, since the loop condition tests ec: an entry whose type can't
            // be read is skipped without ending the walk.
            std::error_code typeError;
            if (it->is_regular_file(typeError) && isMasterableAudioName(it->path().string()))
                wavs.push_back(it->path());
        }
        // Directory iteration has no defined order; sorting makes the batch order repeatable.
        std::sort(wavs.begin(), wavs.end());
        // A master written by an earlier run sits next to its mix: <stem>-conservar.wav (or
        // .flac, .aiff) beside <stem>.wav. It is not a mix of this record.
        std::set<std::string> stems;
        for (const fs::path& w : wavs)
            stems.insert(w.stem().string());
        const std::size_t before = mixes.size();
        for (const fs::path& w : wavs) {
            const std::string stem = w.stem().string();
            bool isMaster = false;
            for (int i = 0; i < kProposalCount; ++i) {
                // With "-conservar", the stem "tema-conservar" leaves "tema": it is dropped if
                // some "tema" file is in the folder, whatever its extension, and kept as a mix
                // otherwise.
                const std::string s = masterStemSuffix(i);
                if (stem.size() > s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0
                    && stems.count(stem.substr(0, stem.size() - s.size())) > 0)
                    isMaster = true;
            }
            if (!isMaster)
                mixes.push_back(w.string());
        }
        // Dropping a file needs a shorter stem beside it, so a folder with any suitable file keeps
        // at least one. Nothing added means nothing was found.
        if (mixes.size() == before)
            mixes.push_back(input); // fails as a folder without mixes
    }
    return mixes;
}

BatchResult runBatch(const BatchRequest& request, const BatchCallbacks& callbacks)
{
    BatchResult result;
    const std::vector<std::string> mixes = expandMixInputs(request.inputs);
    const std::size_t count = mixes.size();
    result.tracks.resize(count);
    // Records the failure and reports it at once. Cancelled mixes don't pass through here, so
    // onFailure is not called for them.
    auto fail = [&](BatchTrack& t, const std::string& message) {
        t.ok = false;
        t.error = message;
        if (callbacks.onFailure)
            callbacks.onFailure(t);
    };

    // No mix's outputs may land on another mix of the batch or on another mix's outputs.
    std::set<std::string> inputs, outputs;
    // Every input is registered before any output is checked, so a mix is protected even from one
    // listed ahead of it.
    for (const std::string& mix : mixes)
        inputs.insert(pathKey(mix));
    if (request.album) {
        // The output folder, or else the folder given first, or else the first mix's folder.
        fs::path dir = request.outputDir;
        if (dir.empty() && !request.inputs.empty())
            dir = isFolder(request.inputs.front()) ? fs::path(request.inputs.front())
                                                   : fs::path(request.inputs.front()).parent_path();
        // For a first input "disc/a.wav" and no output folder this gives
        // "disc/album-informe.html". The path is claimed now so that no mix can write over the
        // page.
        result.albumPagePath = ((dir.empty() ? fs::path(".") : dir) / "album-informe.html").string();
        outputs.insert(pathKey(result.albumPagePath));
    }
    std::vector<bool> usable(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        BatchTrack& t = result.tracks[i];
        t.mixPath = mixes[i];
        if (isFolder(mixes[i])) {
            fail(t, kNoMixes);
            continue;
        }
        t.outputs = masterOutputsFor(requestFor(request, mixes[i]));
        const std::vector<std::string> paths = outputsOf(t.outputs);
        std::string refusal;
        for (const std::string& p : paths) {
            const std::string key = pathKey(p);
            // Overwriting an input takes precedence over a shared output, whichever path shows it
            // first.
            if (inputs.count(key) > 0)
                refusal = kOverwriteMix;
            else if (refusal.empty() && outputs.count(key) > 0)
                refusal = kSharedOutputs;
        }
        if (!refusal.empty()) {
            fail(t, refusal);
            continue;
        }
        // Only an accepted mix claims its paths; a refused one blocks nobody.
        for (const std::string& p : paths)
            outputs.insert(pathKey(p));
        usable[i] = true;
    }

    auto stopped = [&] { return request.cancel != nullptr && request.cancel->load() != 0; };
    auto master = [&](std::size_t i, const MasterRequest& r, std::size_t position) {
        BatchTrack& t = result.tracks[i];
        // Checked before each job, so after a stop the remaining mixes are marked without being
        // announced through onTrack.
        if (stopped()) {
            t.ok = false;
            t.error = kCancelled;
            return false;
        }
        if (callbacks.onTrack)
            callbacks.onTrack(position, count, t.mixPath);
        try {
            summarise(t, runMasterJob(r, callbacks.onProgress));
            return true;
        } catch (const std::exception& e) {
            fail(t, e.what());
            return false;
        }
    };

    if (!request.album) {
        for (std::size_t i = 0; i < count; ++i)
            if (usable[i])
                master(i, requestFor(request, mixes[i]), i + 1);
        return result;
    }

    // Album: measure every mix first, then master from the loudest down. The first track
    // mastered sets each proposal's album level; every other track is trimmed to that level
    // minus its offset.
    std::vector<std::size_t> order;
    std::vector<bool> measured(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        // A mix that was refused or can't be measured stays out of order: it is neither mastered
        // nor counted in the loudest value.
        if (!usable[i])
            continue;
        BatchTrack& t = result.tracks[i];
        try {
            const AudioSource mix = AudioSource::open(t.mixPath, kStreamFileLimits, {});
            CancelFlag never{0};
            ProgressValue progress{0.0f};
            t.mixLufs = measureSource(mix, request.cancel ? *request.cancel : never, progress, 0.0f, 100.0f).integratedLufs;
            measured[i] = true;
            order.push_back(i);
        } catch (const std::exception& e) {
            fail(t, e.what());
        }
    }
    float loudest = -90.0f;
    for (std::size_t i : order)
        loudest = std::max(loudest, result.tracks[i].mixLufs);
    // Stable, so equally loud mixes keep input order and the same one sets the level on each run.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return result.tracks[a].mixLufs > result.tracks[b].mixLufs; });

    std::array<float, kProposalCount> level{};
    bool haveLevel = false;
    const ParameterInfo& targetRange = kParameterTable[kTarget];
    std::size_t position = 0;
    for (std::size_t i : order) {
        BatchTrack& t = result.tracks[i];
        const float offset = albumOffsetLu(loudest - t.mixLufs);
        t.albumOffsetLu = offset;
        MasterRequest r = requestFor(request, t.mixPath);
        const float intended = request.settings[kTarget] - offset;
        r.settings[kTarget] = std::clamp(intended + kAlbumRenderMarginLu, targetRange.minimum, targetRange.maximum);
        // Taken after the clamp, so it is the margin really applied. With target -14 and offset 2,
        // intended is -16; if the range stopped the request at -15.5, margin would be 0.5, and
        // subtracting it gets back to -16.
        const float margin = r.settings[kTarget] - intended;
        std::array<float, kProposalCount> reached{};
        // Captures this iteration's locals by reference, so it is valid only while master runs
        // below. Adding the offset to the reading gives an album level: a first track with offset
        // 1.5 that reads -15.6 sets -14.1, and a later one with offset 3 then aims at -17.1.
        r.adjustProposal = [&](int k, Proposal& p) {
            // The first track's own target sets the level; the others follow it.
            const float aim = haveLevel ? level[k] - offset : p.targetLufs - margin;
            CancelFlag never{0};
            ProgressValue progress{0.0f};
            trimToLoudness(p, aim, never, progress);
            reached[k] = p.masterReading.integratedLufs + offset;
        };
        // master must stay on the left of the &&, or no track would be mastered once the level is
        // known. If the loudest mix fails, the next success sets the level.
        if (master(i, r, ++position) && !haveLevel) {
            level = reached;
            haveLevel = true;
        }
    }

    // The page shows the record against its level: with no track mastered (or a stop from
    // outside) there is nothing to show, and no page is written.
    if (stopped() || !haveLevel) {
        result.albumPagePath.clear();
        return result;
    }
    AlbumSummary album;
    album.targetLufs = request.settings[kTarget];
    album.ceilingDb = request.settings[kCeiling];
    album.levelLufs = level;
    album.haveLevels = haveLevel;
    // Failed tracks are listed too, some with default numbers such as -90 LUFS; measured and
    // mastered tell the page which values are real.
    for (std::size_t i = 0; i < count; ++i) {
        const BatchTrack& t = result.tracks[i];
        AlbumTrack a;
        a.name = fs::path(t.mixPath).filename().string();
        a.measured = measured[i];
        a.mastered = t.ok;
        a.error = t.error;
        a.mixLufs = t.mixLufs;
        a.belowLoudestLu = loudest - t.mixLufs;
        a.offsetLu = t.albumOffsetLu;
        a.aimLufs = t.targetLufs;
        a.masterLufs = t.masterLufs;
        a.truePeakDb = t.truePeakDb;
        a.recommended = t.recommended;
        album.tracks.push_back(a);
    }
    try {
        saveReport(result.albumPagePath, albumPageHtml(album));
    } catch (const std::exception& e) {
        // The masters are already written, so a page failure is only noted. albumPagePath stays
        // set, so callers need to look at albumPageError as well.
        result.albumPageError = e.what();
    }
    return result;
}

// The name a summary line shows: the file's or the folder's own name, also for a folder given
// as "d/" (whose path has an empty file name).
std::string shownName(const std::string& path)
{
    std::string trimmed = path;
    // "disc/" becomes "disc". A lone "/" is kept, has no file name, and is returned as it stands.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string name = fs::path(trimmed).filename().string();
    return name.empty() ? path : name;
}

std::string batchSummaryLine(const BatchTrack& t)
{
    const std::string name = shownName(t.mixPath);
    // A failed track may hold no real readings, so only its error is shown.
    if (!t.ok)
        return "FALLO " + name + " | " + t.error;
    std::string line = "OK    " + name + " | mezcla " + formatFixed(t.mixLufs, 1) + " LUFS";
    for (int k = 0; k < kProposalCount; ++k)
        line += std::string(" | ") + proposalName(k) + " " + formatFixed(t.masterLufs[k], 1);
    line += std::string(" LUFS | recomendada ") + proposalName(t.recommended);
    return line;
}

} // namespace kelvora
