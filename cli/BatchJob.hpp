#pragma once
// `kelvora master` on several mixes: files and folders (a folder gives its WAV, FLAC, AIFF, W64
// and RF64 files in name order, leaving out the masters an earlier run wrote next to their mix), mastered one after
// the other, each as its own all-or-nothing job. A mix that fails does not stop the others.
// With `album`, the masters keep the record's relative loudness by the rule of
// AlbumLoudness.hpp, and DIR/album-informe.html shows every track against the album level.
#include "AlbumLoudness.hpp"
#include "ChainSettings.hpp"
#include "MasterJob.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kelvora {

struct BatchRequest {
    std::vector<std::string> inputs;  // files and folders, as given
    std::string outputDir;            // empty: each mix's own folder
    std::string referencePath;
    ChainSettings settings;
    bool visualReport = true;
    OutputFormat output;
    bool codecCheck = false;
    bool album = false;
    CancelFlag* cancel = nullptr;     // set from outside (an interrupt): stops the batch
};

struct BatchTrack {
    std::string mixPath;
    bool ok = false;
    std::string error;                               // when not ok
    float mixLufs = -90.0f;
    float albumOffsetLu = 0.0f;                      // album only: distance below the album level
    std::array<float, kProposalCount> masterLufs{};
    std::array<float, kProposalCount> targetLufs{};  // the applied target (album: the track's level)
    std::array<float, kProposalCount> truePeakDb{};
    int recommended = 0;
    MasterOutputs outputs;
};

struct BatchResult {
    std::vector<BatchTrack> tracks;  // in the order the inputs gave them
    std::string albumPagePath;       // album only, and only once a track was mastered
    std::string albumPageError;      // why the album page could not be written
    std::size_t failures() const noexcept;
};

struct BatchCallbacks {
    // A mix starts: its position (from 1), the number of mixes, its path.
    std::function<void(std::size_t position, std::size_t count, const std::string& path)> onTrack;
    ProgressCallback onProgress;
    // A mix failed (its error is set); the batch goes on.
    std::function<void(const BatchTrack& track)> onFailure;
};

// The mixes the inputs stand for. A folder without such files yields an entry that fails
// with "No hay mezclas WAV, FLAC o AIFF en esa carpeta.".
std::vector<std::string> expandMixInputs(const std::vector<std::string>& inputs);

// The whole batch. Refusals of single mixes are in the result, never thrown. After a stop
// from outside, the mixes not yet begun are left out (failed with "Trabajo cancelado.") and
// no album page is written; nor is one when no track could be mastered.
BatchResult runBatch(const BatchRequest& request, const BatchCallbacks& callbacks = {});

// "OK    tema.wav | mezcla -18.2 LUFS | CONSERVAR -15.5 | EQUILIBRAR -14.0 | IMPACTAR -12.5 LUFS | recomendada EQUILIBRAR"
// or "FALLO tema.wav | <message>".
std::string batchSummaryLine(const BatchTrack& track);

} // namespace kelvora
