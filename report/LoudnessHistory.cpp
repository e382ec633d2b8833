#include "LoudnessHistory.hpp"

#include "Biquad.hpp"
#include "LoudnessMeter.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelvora {

namespace {

float lufsOf(double meanSquare)
{
    return static_cast<float>(std::max(10.0 * std::log10(std::max(meanSquare, 1e-20)) - 0.691, -90.0));
}

} // namespace

ShortTermMeter::ShortTermMeter(std::uint32_t sampleRate)
{
    if (sampleRate == 0)
        return;
    // The meter designs the K-weighting and sizes its 100 ms sub-block for this rate.
    auto meter = std::make_unique<LoudnessMeter>();
    meter->reset(static_cast<double>(sampleRate));
    stage1[0] = meter->kStage1[0];
    stage1[1] = meter->kStage1[1];
    stage2[0] = meter->kStage2[0];
    stage2[1] = meter->kStage2[1];
    subBlock = meter->framesPerBlock;
    out.hopSeconds = static_cast<double>(subBlock) / sampleRate;
    out.firstSeconds = kSubBlocksPerWindow * out.hopSeconds;
}

void ShortTermMeter::push(const float* x, std::size_t frames)
{
    if (subBlock == 0)
        return;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            double v = x[2 * i + c];
            if (!std::isfinite(v))
                v = 0.0;
            const double y = stage2[c].process(stage1[c].process(v));
            energy += y * y;
        }
        if (++inBlock == subBlock) {
            ring[ringIndex] = energy;
            ringIndex = (ringIndex + 1) % kSubBlocksPerWindow;
            energy = 0.0;
            inBlock = 0;
            if (++subBlocksDone >= kSubBlocksPerWindow) {
                double sum = 0.0;
                for (double e : ring)
                    sum += e;
                out.lufs.push_back(lufsOf(sum / static_cast<double>(subBlock * kSubBlocksPerWindow)));
            }
        }
    }
}

ShortTermLoudness measureShortTerm(const ensemble::Audio& audio)
{
    if (audio.sampleRate == 0)
        return ShortTermLoudness{};
    auto meter = std::make_unique<ShortTermMeter>(audio.sampleRate);
    meter->push(audio.samples.data(), audio.frames());
    return meter->take();
}

float loudnessRange(const ShortTermLoudness& shortTerm)
{
    std::vector<double> audible;
    double energy = 0.0;
    for (float v : shortTerm.lufs)
        if (v >= -70.0f) {
            audible.push_back(v);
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
    const double low = kept[static_cast<std::size_t>(std::lround(0.10 * last))];
    const double high = kept[static_cast<std::size_t>(std::lround(0.95 * last))];
    return static_cast<float>(high - low);
}

} // namespace kelvora
