// Channel learning on the audio thread: 20 s of the unprocessed input measured by
// learnMeter become a ChannelProfile against the genre's target, published for every thread
// under profileSeq. Each block the run loop installs the published profile into the live
// chain, taking the band corrections from a loaded reference when the user asks for it.
// Corrections are dB; shares are fractions of the total band energy.
#include "KelvoraPlugin.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

namespace {

constexpr double kLearnSeconds = 20.0;

} // namespace

void KelvoraPlugin::advanceLearning(const float** inputs, uint32_t frames) noexcept
{
    // A restored project may bring `learn` back switched on: hosts that cannot take the
    // plug-in's request to switch it off keep it on after an analysis and save it that way.
    // Starting an analysis then would replace the profile the project just restored, so the
    // first block after a restore switches such a `learn` off instead; switching it on again
    // starts an analysis as usual.
    if (learnRestoreGuard.exchange(0) != 0 && params[kLearn].load() > 0.5f) {
        if (params[kLearn].exchange(0.0f) != 0.0f)
            notifyHost(kLearn);
        learning = false;
        return;
    }
    // Switching `learn` off abandons a running analysis; the next one starts over.
    if (params[kLearn].load() <= 0.5f) {
        learning = false;
        return;
    }
    const double sampleRate = getSampleRate();
    if (!learning) {
        learnMeter.reset(sampleRate);
        learnedFrames = 0;
    }
    learning = true;

    const uint32_t ch = channelCount < 2 ? 1u : 2u;
    const float* const left = inputs[0];
    const float* const right = inputs[ch - 1];
    for (uint32_t i = 0; i < frames; ++i)
        learnMeter.push(ch, left[i], right[i]);

    learnedFrames += frames;
    const double needed = sampleRate * kLearnSeconds;
    progress.store(static_cast<float>(
        std::min(static_cast<double>(learnedFrames) * 100.0 / needed, 100.0)));
    if (static_cast<double>(learnedFrames) < needed)
        return;

    const LoudnessReading reading = learnMeter.read();
    const float genreValue = params[kGenre].load();
    const int genre = std::isfinite(genreValue)
                          ? std::min(std::max(static_cast<int>(genreValue), 0), kGenreCount - 1)
                          : 0;
    // Dense, loud material takes gentler tone corrections, as in the offline engine.
    const ChannelProfile profile = computeSourceProfile(reading, genreTargetReading(genre));
    if (profile.valid)
        publishProfile(profile);

    if (params[kLearn].exchange(0.0f) != 0.0f)
        notifyHost(kLearn);
    learning = false;
    progress.store(100.0f);
}

bool KelvoraPlugin::readReferenceShares(float shares[4]) const noexcept
{
    const uint32_t seq = referenceSeq.load();
    if ((seq & 1u) != 0)
        return false;
    for (int i = 0; i < 4; ++i)
        shares[i] = referenceShares[i].load();
    return referenceSeq.load() == seq;
}

void KelvoraPlugin::installPublishedProfile() noexcept
{
    ChannelProfile read;
    if (readPublishedProfile(read) != ProfileRead::Consistent || !read.valid)
        return;

    float corrections[4];
    std::copy(std::begin(read.bandCorrectionDb), std::end(read.bandCorrectionDb), corrections);

    // The reference is re-evaluated every block, so loading, clearing or switching it acts
    // at once without a new analysis.
    float shares[4];
    if (params[kReferenceUse].load() > 0.5f && referenceReady.load() != 0
        && readReferenceShares(shares)) {
        const float ownTotal = read.bandShare[0] + read.bandShare[1] + read.bandShare[2] + read.bandShare[3];
        if (ownTotal > 0.5f) {
            for (int i = 0; i < 4; ++i) {
                const float ratio = std::max(shares[i], 1e-6f) / std::max(read.bandShare[i], 1e-6f);
                corrections[i] = std::min(std::max(5.0f * std::log10(ratio), -2.5f), 2.5f);
            }
        }
    }

    // Another loudness means other music: its measurements and the auto-level start afresh.
    if (!chain.profile.valid || chain.profile.measuredLufs != read.measuredLufs) {
        chain.inputMeter.reset(chain.sampleRate);
        chain.outputMeter.reset(chain.sampleRate);
        chain.autoLevelOffsetDb = 0.0f;
        chain.autoLevelSettled = 0;
    }

    ChannelProfile& installed = chain.profile;
    std::copy(std::begin(read.bandShare), std::end(read.bandShare), installed.bandShare);
    std::copy(std::begin(corrections), std::end(corrections), installed.bandCorrectionDb);
    std::copy(std::begin(read.dcOffset), std::end(read.dcOffset), installed.dcOffset);
    installed.glueReferenceDb = read.glueReferenceDb;
    installed.measuredLufs = read.measuredLufs;
    installed.crestDb = read.crestDb;
    installed.correlation = read.correlation;
    installed.valid = true;
}

} // namespace kelvora
