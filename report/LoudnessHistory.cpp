/*
 * Follows loudness through a buffer and sums up how widely it varies. measureShortTerm filters
 * both channels, collects their energy in sub-blocks and emits a value for the last 30 of them
 * each time a sub-block fills; loudnessRange then gates and sorts such a series to get its spread.
 * The filters and the sub-block length come from a LoudnessMeter that is reset for the buffer's
 * rate first.
 */
#include "LoudnessHistory.hpp"

#include "Biquad.hpp"
#include "LoudnessMeter.hpp"
#include "OfflineError.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelvora {

namespace {

constexpr int kSubBlocksPerWindow = 30; // 3 s of 100 ms sub-blocks

// The inner floor keeps silence out of the logarithm of 0; -0.691 is the BS.1770 offset.
float lufsOf(double meanSquare)
{
    return static_cast<float>(std::max(10.0 * std::log10(std::max(meanSquare, 1e-20)) - 0.691, -90.0));
}

} // namespace

ShortTermLoudness measureShortTerm(const ensemble::Audio& audio, const std::atomic<std::uint8_t>* cancel)
{
    ShortTermLoudness out;
    if (audio.sampleRate == 0)
        return out;
    // The meter designs the K-weighting and sizes its 100 ms sub-block for this rate.
    auto meter = std::make_unique<LoudnessMeter>();
    meter->reset(static_cast<double>(audio.sampleRate));
    // Each channel filters through its own copies, since a filter carries state from sample to
    // sample.
    Biquad stage1[2] = {meter->kStage1[0], meter->kStage1[1]};
    Biquad stage2[2] = {meter->kStage2[0], meter->kStage2[1]};
    const uint64_t subBlock = meter->framesPerBlock;
    out.hopSeconds = static_cast<double>(subBlock) / audio.sampleRate;
    out.firstSeconds = kSubBlocksPerWindow * out.hopSeconds;

    double ring[kSubBlocksPerWindow] = {};
    int ringIndex = 0;
    uint64_t subBlocksDone = 0;
    double energy = 0.0;
    uint64_t inBlock = 0;
    const float* x = audio.samples.data();
    const std::size_t frames = audio.frames();
    out.lufs.reserve(frames / subBlock);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            double v = x[2 * i + c];
            if (!std::isfinite(v))
                v = 0.0;
            const double y = stage2[c].process(stage1[c].process(v));
            energy += y * y;
        }
        // Frames left over after the last full sub-block are not counted.
        if (++inBlock == subBlock) {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0)
                throw OfflineError("Trabajo cancelado.");
            ring[ringIndex] = energy;
            ringIndex = (ringIndex + 1) % kSubBlocksPerWindow;
            energy = 0.0;
            inBlock = 0;
            // Before 30 sub-blocks the ring still holds zeros, which would read as too quiet. The
            // sum does not depend on where the oldest slot is.
            if (++subBlocksDone >= kSubBlocksPerWindow) {
                double sum = 0.0;
                for (double e : ring)
                    sum += e;
                out.lufs.push_back(lufsOf(sum / static_cast<double>(subBlock * kSubBlocksPerWindow)));
            }
        }
    }
    return out;
}

float loudnessRange(const ShortTermLoudness& shortTerm)
{
    std::vector<double> audible;
    double energy = 0.0;
    for (float v : shortTerm.lufs)
        if (v >= -70.0f) {
            audible.push_back(v);
            // Averages energies, not decibels: equal counts of -20 and -50 average about -23, so
            // the gate is near -43 and the -50 values drop out.
            energy += std::pow(10.0, (v + 0.691) / 10.0);
        }
    if (audible.empty())
        return 0.0f;
    const double gate = 10.0 * std::log10(energy / static_cast<double>(audible.size())) - 0.691 - 20.0;
    std::vector<double> kept;
    for (double v : audible)
        if (v >= gate)
            kept.push_back(v);
    if (kept.empty())
        return 0.0f;
    std::sort(kept.begin(), kept.end());
    const double last = static_cast<double>(kept.size() - 1);
    // Nearest-rank percentiles: 101 kept values use indices 10 and 95, and a single value gives a
    // range of 0.
    const double low = kept[static_cast<std::size_t>(std::lround(0.10 * last))];
    const double high = kept[static_cast<std::size_t>(std::lround(0.95 * last))];
    return static_cast<float>(high - low);
}

} // namespace kelvora
