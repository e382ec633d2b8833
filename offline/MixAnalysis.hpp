#pragma once
// Whole-file measurement of a loaded mix and its Spanish diagnosis text. The scans run on
// any thread on a buffer nobody else writes; they poll the shared cancel flag and publish
// progress (percent) every 16384 frames, and report a cancellation by throwing
// OfflineError with the user's message. Durations are seconds, levels dB/LUFS/LU.
#include "Audio.hpp"
#include "AudioSource.hpp"
#include "ChannelProfile.hpp"
#include "LoudnessMeter.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvora {

// The cancel request shared with the caller (set = stop at the next check) and the
// progress value (percent, written by exchange) every offline routine takes.
using CancelFlag = std::atomic<std::uint8_t>;
using ProgressValue = std::atomic<float>;

struct MixAnalysis {
    LoudnessReading reading;          // the whole file measured in stereo
    double durationSeconds = 0.0;     // frames / sample rate
    double dcLeft = 0.0;              // mean of the left samples
    double dcRight = 0.0;             // mean of the right samples
    double balanceDb = 0.0;           // 10*log10(left energy / right energy)
    float sectionVariationLu = 0.0f;  // spread of the audible 3 s sections
    uint32_t audibleSections = 0;     // 3 s sections louder than -60 LUFS
};

// One pass over the mix: whole-file reading, DC, balance and 3 s section statistics.
// Progress runs from 0 to 20. Throws "Analisis cancelado." when `cancel` is seen set.
MixAnalysis analyseMix(const ensemble::Audio& mix, const CancelFlag& cancel, ProgressValue& progress);

// Runs two tasks, possibly at the same time on different threads, and returns when both
// have finished; an exception from either is passed on (after both have finished).
using RunBoth = std::function<void(const std::function<void()>&, const std::function<void()>&)>;

// The same, also writing the correlation of the two channels' low band (a 110 Hz one-pole
// low-pass of each) to `lowBandCorrelation` when it is given: the proposals' bass centring
// needs it. The scan is two independent passes, handed to `runBoth` when it is given (so a
// caller with threads can run them side by side), else run one after the other.
MixAnalysis analyseMix(const ensemble::Audio& mix, const CancelFlag& cancel, ProgressValue& progress,
                       double* lowBandCorrelation, const RunBoth& runBoth);

// The same on any source (a file read as it goes); the passes read with blocks of
// `ioFrames` frames, which changes nothing in the result.
MixAnalysis analyseMix(const AudioSource& mix, const CancelFlag& cancel, ProgressValue& progress,
                       double* lowBandCorrelation, const RunBoth& runBoth,
                       std::size_t ioFrames = AudioSource::kIoFrames);

// The diagnosis text with its warnings and the tonal correction the masters get from the
// genre's target (what a render without a reference applies).
std::string formatDiagnosis(const MixAnalysis& analysis, int genre);

// The same with the tonal correction of `profile`, the one the masters were steered by (a
// reference's, when one set the target).
std::string formatDiagnosis(const MixAnalysis& analysis, int genre, const ChannelProfile& profile);

// "Correccion tonal (graves/medios bajos/medios/agudos): -1.2 / +0.4 / +0.8 / +2.5 dB" (no line
// break): the four band corrections, signed, one decimal; a value that rounds to zero is +0.0.
std::string formatToneCorrection(const float correctionDb[4]);

// One correction as the line prints it.
std::string formatCorrectionDb(float correctionDb);

// A plain whole-buffer reading with progress from `fromPercent` to `toPercent`.
// Throws "Trabajo cancelado." when `cancel` is seen set.
LoudnessReading measureBuffer(const ensemble::Audio& audio, const CancelFlag& cancel,
                              ProgressValue& progress, float fromPercent, float toPercent);

// The same reading of any source, read in blocks of `ioFrames` frames. `tap`, if given, also
// receives every frame read, in order (interleaved stereo), so one pass can feed another
// measurement.
LoudnessReading measureSource(const AudioSource& source, const CancelFlag& cancel, ProgressValue& progress,
                              float fromPercent, float toPercent, std::size_t ioFrames = AudioSource::kIoFrames,
                              const std::function<void(const float*, std::size_t)>& tap = {});

} // namespace kelvora
