// The real-time audio callback and its activation. One block: hand the plug-in's own
// parameter changes back to the host, advance the channel analysis, copy parameters 0..24
// into the live chain, install the published profile, process, publish meters and the live
// snapshot, mix in playback of the rendered master, and flush the host notifications again.
// Nothing here allocates, locks or calls the system; levels are dBFS with a -90 floor.
#include "KelvoraPlugin.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

namespace {

constexpr double kLevelFloor = 3.16228e-05; // -90 dB

float levelDb(float linear) noexcept
{
    return static_cast<float>(20.0 * std::log10(std::max(static_cast<double>(linear), kLevelFloor)));
}

} // namespace

void KelvoraPlugin::activate()
{
    const double sampleRate = getSampleRate();
    chain.prepare(sampleRate);
    setLatency(chain.lookAheadSamples + 16u);
    learnMeter.reset(sampleRate);

    learning = false;
    learnedFrames = 0;
    framesSinceSnapshot = 0;
    playhead = 0.0;
    lastPlayed = nullptr;
    playGain = 0.0f;
    compareMix = 0.0f;
    playing = false;
    // The sequence counter keeps running: a reader mid-copy must still see a change.
    for (auto& value : liveSnapshot)
        value.store(0.0f);
}

void KelvoraPlugin::sampleRateChanged(double)
{
    activate();
}

void KelvoraPlugin::flushHostNotifications() noexcept
{
    uint64_t mask = hostNotifyMask.exchange(0);
    while (mask != 0) {
        const uint32_t index = static_cast<uint32_t>(__builtin_ctzll(mask));
        mask &= mask - 1;
        if (index < kParameterCount)
            requestParameterValueChange(index, params[index].load());
    }
}

void KelvoraPlugin::run(const float** inputs, float** outputs, uint32_t frames)
{
    const double sampleRate = getSampleRate();
    const uint32_t ch = channelCount < 2 ? 1u : 2u;

    flushHostNotifications();

    // Reads the unprocessed input before the chain writes: hosts may process in place.
    advanceLearning(inputs, frames);

    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        const float value = params[i].load();
        if (!std::isfinite(value))
            continue;
        const ParameterInfo& row = kParameterTable[i];
        const float limited = std::min(std::max(value, row.minimum), row.maximum);
        // A new loudness goal or style restarts the output measurement and the auto-level.
        if ((i == kTarget || i == kStyle) && limited != chain.settingsTarget[i]) {
            chain.autoLevelOffsetDb = 0.0f;
            chain.autoLevelSettled = 0;
            chain.outputMeter.reset(chain.sampleRate);
        }
        chain.settingsTarget[i] = limited;
    }

    installPublishedProfile();

    chain.inputPeak = 0.0f;
    chain.outputPeak = 0.0f;
    chain.limiter.maxReductionDb = 0.0f;
    chain.clipper.maxClipDb = 0.0f;

    chain.process(inputs, outputs, frames, ch);

    params[kInPeak].store(levelDb(chain.inputPeak));
    params[kOutPeak].store(levelDb(chain.outputPeak));
    params[kReduction].store(chain.limiter.maxReductionDb);
    params[kLowGr].store(chain.dynamicTone.lowReductionDb);
    params[kHarshGr].store(chain.dynamicTone.harshReductionDb);
    params[kClipGr].store(chain.clipper.maxClipDb);
    params[kCorrelation].store(
        static_cast<float>(chain.avgLR / std::sqrt(std::max(chain.avgLL * chain.avgRR, 1e-30))));
    params[kInLufs].store(chain.inputMeter.read().integratedLufs);
    params[kOutLufs].store(chain.outputMeter.read().integratedLufs);

    framesSinceSnapshot += frames;
    if (static_cast<double>(framesSinceSnapshot) >= 0.25 * sampleRate) {
        framesSinceSnapshot = 0;
        const LoudnessReading in = chain.inputMeter.read();
        const LoudnessReading out = chain.outputMeter.read();
        // Single writer: the counter is odd while the twelve values change.
        liveSnapshotSeq.fetch_add(1);
        liveSnapshot[0].store(in.integratedLufs);
        liveSnapshot[1].store(out.integratedLufs);
        liveSnapshot[2].store(in.samplePeakDb);
        liveSnapshot[3].store(out.samplePeakDb);
        liveSnapshot[4].store(in.crestDb);
        liveSnapshot[5].store(out.crestDb);
        liveSnapshot[6].store(static_cast<float>(in.correlation));
        liveSnapshot[7].store(static_cast<float>(out.correlation));
        liveSnapshot[8].store(static_cast<float>(in.nearFullScaleSamples));
        liveSnapshot[9].store(static_cast<float>(out.nearFullScaleSamples));
        liveSnapshot[10].store(static_cast<float>(static_cast<double>(in.frames) / sampleRate));
        liveSnapshot[11].store(0.0f);
        liveSnapshotSeq.fetch_add(1);
    }

    const Proposal* const p = acquireProposal();
    playProposal(p, outputs, frames);

    // After playback, so that the rendered master is heard in mono too.
    if (params[kMono].load() > 0.5f && frames > 0 && ch == 2) {
        for (uint32_t i = 0; i < frames; ++i) {
            const float m = (outputs[0][i] + outputs[1][i]) * 0.5f;
            outputs[0][i] = m;
            outputs[1][i] = m;
        }
    }

    publishPlaybackMeters(p, outputs, frames);
    releaseProposal();

    // `learn` and `play` switched off in this block reach the host at once.
    flushHostNotifications();
}

} // namespace kelvora
