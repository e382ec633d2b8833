// Audition of the worker's active proposal inside the host. The audio thread announces the
// proposal it uses in audioHazard and re-checks activeProposal before touching it, so the
// worker never frees what is playing. Playback is crossfaded with the live chain's output
// by a 5 ms one-pole (playGain), the loudness-matched source by another (compareMix); the
// playhead is in frames of the master and advances by master rate / host rate per frame.
#include "KelvoraPlugin.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

namespace {

constexpr float kAudible = 1e-6f;

} // namespace

const Proposal* KelvoraPlugin::acquireProposal() noexcept
{
    Proposal* p = activeProposal.load();
    for (;;) {
        audioHazard.store(p);
        Proposal* const current = activeProposal.load();
        if (current == p)
            break;
        p = current;
    }
    if (p != lastPlayed) {
        playhead = 0.0;
        lastPlayed = p;
        playGain = 0.0f;
    }
    return p;
}

void KelvoraPlugin::playProposal(const Proposal* p, float** outputs, uint32_t frames) noexcept
{
    const double sampleRate = getSampleRate();
    const uint32_t ch = channelCount < 2 ? 1u : 2u;
    const size_t n = p != nullptr ? p->master.frames() : 0;

    const float seek = seekRequest.exchange(-1.0f);
    if (p != nullptr && n > 0 && seek >= 0.0f)
        playhead = static_cast<double>(seek * static_cast<float>(n - 1));

    // A proposal without frames has nothing to play; it is treated like none.
    if (p == nullptr || n == 0) {
        playing = false;
    } else {
        const bool wanted = params[kPlay].load() > 0.5f && dirty.load() == 0;
        if (wanted && !playing && playhead >= static_cast<double>(n))
            playhead = 0.0;
        playing = wanted;
    }
    const double step = p != nullptr ? static_cast<double>(p->master.sampleRate) / sampleRate : 0.0;
    const float k = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * sampleRate)));

    const float* const rendered = n > 0 ? p->master.samples.data() : nullptr;
    // The source is the mix the master was rendered from, aligned frame by frame.
    const float* const original =
        n > 0 && p->source && p->source->samples.size() >= 2 * n ? p->source->samples.data() : rendered;
    const double end = static_cast<double>(n);

    for (uint32_t i = 0; i < frames; ++i) {
        if (n > 0 && playhead >= end) {
            if (params[kLoop].load() > 0.5f) {
                playhead = 0.0;
            } else {
                playing = false;
                if (params[kPlay].exchange(0.0f) != 0.0f)
                    notifyHost(kPlay);
            }
        }

        playGain += ((playing ? 1.0f : 0.0f) - playGain) * k;
        compareMix += ((params[kCompare].load() > 0.5f ? 1.0f : 0.0f) - compareMix) * k;

        if (n > 0 && playGain > kAudible) {
            const size_t j0 = std::min(static_cast<size_t>(playhead), n - 1);
            const size_t j1 = std::min(j0 + 1, n - 1);
            const float t = static_cast<float>(playhead - static_cast<double>(j0));
            const bool bypass = params[kBypass].load() > 0.5f;
            const float gain = p->playbackGain * playGain;
            for (uint32_t c = 0; c < ch; ++c) {
                float m0, m1, s0, s1;
                if (ch == 1) {
                    m0 = (rendered[2 * j0] + rendered[2 * j0 + 1]) * 0.5f;
                    m1 = (rendered[2 * j1] + rendered[2 * j1 + 1]) * 0.5f;
                    s0 = (original[2 * j0] + original[2 * j0 + 1]) * 0.5f;
                    s1 = (original[2 * j1] + original[2 * j1 + 1]) * 0.5f;
                } else {
                    m0 = rendered[2 * j0 + c];
                    m1 = rendered[2 * j1 + c];
                    s0 = original[2 * j0 + c];
                    s1 = original[2 * j1 + c];
                }
                const float master = (1.0f - t) * m0 + t * m1;
                const float source = (1.0f - t) * s0 + t * s1;
                const float s = bypass ? source
                                       : (1.0f - compareMix) * master + compareMix * source * p->compareGain;
                outputs[c][i] = s * gain + (1.0f - playGain) * outputs[c][i];
            }
        }

        if (playing)
            playhead = std::min(playhead + step, end);
    }
}

void KelvoraPlugin::publishPlaybackMeters(const Proposal* p, float** outputs, uint32_t frames) noexcept
{
    const size_t n = p != nullptr ? p->master.frames() : 0;
    if (n == 0) {
        params[kPosition].store(0.0f);
        return;
    }
    if (playGain > kAudible) {
        const uint32_t ch = channelCount < 2 ? 1u : 2u;
        float largest = 0.0f;
        for (uint32_t c = 0; c < ch; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                largest = std::max(largest, std::fabs(outputs[c][i]));
        params[kInLufs].store(p->sourceReading.integratedLufs);
        params[kOutLufs].store(p->masterReading.integratedLufs);
        params[kInPeak].store(p->sourceReading.samplePeakDb);
        params[kOutPeak].store(static_cast<float>(
            20.0 * std::log10(std::max(static_cast<double>(largest), 3.16228e-05))));
        params[kReduction].store(p->largestLimiterDb);
    }
    params[kPosition].store(static_cast<float>(playhead * 100.0 / static_cast<double>(n)));
}

void KelvoraPlugin::releaseProposal() noexcept
{
    audioHazard.store(nullptr);
}

} // namespace kelvora
