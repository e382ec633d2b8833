// Throughput of the mastering chain at 48 kHz stereo in 512-frame blocks, with a valid
// profile installed and `character` at 30 (other settings at their defaults).
#include "ChannelProfile.hpp"
#include "MasterChain.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace kelvora;

struct BenchMix {
    std::vector<float> left, right;
};

// Two seconds of busy material: bass, chords, noise bursts, some peaks over the ceiling.
BenchMix benchMix(size_t frames, double fs)
{
    BenchMix m;
    m.left.resize(frames);
    m.right.resize(frames);
    uint32_t seed = 2024;
    const double twoPi = 6.283185307179586;
    for (size_t n = 0; n < frames; ++n) {
        const double t = n / fs;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) / 16777216.0 - 0.5;
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 18.0) * std::sin(twoPi * 55.0 * beat);
        const double chord = 0.2 * std::sin(twoPi * 220.0 * t) + 0.12 * std::sin(twoPi * 330.0 * t + 0.5);
        m.left[n] = static_cast<float>(0.9 * kick + chord + 0.2 * noise);
        m.right[n] = static_cast<float>(0.9 * kick + 0.8 * chord - 0.15 * noise);
    }
    return m;
}

ChannelProfile benchProfile(const BenchMix& mix, double fs)
{
    LoudnessMeter meter;
    meter.reset(fs);
    for (size_t n = 0; n < mix.left.size(); ++n)
        meter.push(2, mix.left[n], mix.right[n]);
    ChannelProfile p = computeProfile(meter.read());
    if (!p.valid) { // keep the benchmark meaningful whatever the meter says
        p.valid = true;
        p.measuredLufs = -16.0f;
        p.glueReferenceDb = -18.0f;
    }
    return p;
}

// The chain at 48 kHz with the bench mix's profile and `character` 30, fed 512-frame blocks
// of the mix in a loop; the per-block readings are zeroed as the run loop does.
struct ChainOnMix {
    static constexpr double kRate = 48000.0;
    static constexpr uint32_t kBlock = 512;
    BenchMix mix = benchMix(static_cast<size_t>(2 * kRate), kRate);
    std::unique_ptr<MasterChain> chain = std::make_unique<MasterChain>();
    std::vector<float> outL = std::vector<float>(kBlock), outR = std::vector<float>(kBlock);
    size_t pos = 0;

    ChainOnMix()
    {
        chain->prepare(kRate);
        chain->profile = benchProfile(mix, kRate);
        chain->settingsTarget[kCharacter] = 30.0f;
    }

    void block()
    {
        if (pos + kBlock > mix.left.size())
            pos = 0;
        const float* inputs[2] = {mix.left.data() + pos, mix.right.data() + pos};
        float* outputs[2] = {outL.data(), outR.data()};
        chain->inputPeak = chain->outputPeak = 0.0f;
        chain->limiter.maxReductionDb = chain->clipper.maxClipDb = 0.0f;
        chain->process(inputs, outputs, kBlock, 2);
        pos += kBlock;
    }
};

void BM_MasterChainProcess(benchmark::State& state)
{
    ChainOnMix c;
    for (auto _ : state) {
        c.block();
        benchmark::DoNotOptimize(c.outL.data());
        benchmark::DoNotOptimize(c.outR.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ChainOnMix::kBlock);
}
BENCHMARK(BM_MasterChainProcess);

// The same after compare has been heard and switched off and after the dynamic cuts have
// worked and let go: the fades and reductions must settle at exactly 0, not linger among
// the slow subnormal numbers.
void BM_MasterChainAfterCompareAndCuts(benchmark::State& state)
{
    ChainOnMix c;
    ChainSettings& target = c.chain->settingsTarget;
    // Compare on for a second, strong cuts for a second, then both off for ten seconds.
    target[kCompare] = 1.0f;
    target[kLowControl] = 100.0f;
    target[kHarshControl] = 100.0f;
    for (int i = 0; i < 94; ++i)
        c.block();
    target[kCompare] = 0.0f;
    target[kLowControl] = 0.0f;
    target[kHarshControl] = 0.0f;
    for (int i = 0; i < 940; ++i)
        c.block();
    for (auto _ : state) {
        c.block();
        benchmark::DoNotOptimize(c.outL.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ChainOnMix::kBlock);
}
BENCHMARK(BM_MasterChainAfterCompareAndCuts);

// The stages one by one on the same material, so the chain's time can be split. Each
// counts frames; settings are the chain's defaults with `character` 30.
template <typename Stage>
void runStage(benchmark::State& state, Stage stage)
{
    const BenchMix mix = benchMix(48000, 48000.0);
    size_t n = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 512; ++i, ++n) {
            if (n == mix.left.size())
                n = 0;
            stage(n, mix.left[n], mix.right[n]);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 512);
}

void BM_StageToneAndDynamicEq(benchmark::State& state)
{
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(48000.0);
    float sink = 0.0f;
    runStage(state, [&](size_t, float l, float r) {
        chain->toneEq.process(l, r);
        chain->dynamicEq.process(l, r);
        sink += l + r;
    });
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StageToneAndDynamicEq);

// Runs of 64 frames of the bench mix, as the chain hands them to the run-based stages.
template <typename Stage>
void runStageInRuns(benchmark::State& state, Stage stage)
{
    const BenchMix mix = benchMix(48000, 48000.0);
    float left[64], right[64];
    size_t n = 0;
    uint64_t position = 0;
    for (auto _ : state) {
        for (int run = 0; run < 8; ++run) {
            for (int i = 0; i < 64; ++i, ++n) {
                if (n == mix.left.size())
                    n = 0;
                left[i] = mix.left[n];
                right[i] = mix.right[n];
            }
            stage(position, left, right);
            position += 64;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 512);
}

void BM_StageDynamicToneControl(benchmark::State& state)
{
    DynamicToneControl d;
    d.prepare(48000.0);
    float low[64], harsh[64];
    std::fill(low, low + 64, 40.0f);
    std::fill(harsh, harsh + 64, 35.0f);
    runStageInRuns(state, [&](uint64_t, float* l, float* r) { d.processRun(l, r, low, harsh, 64); });
    benchmark::DoNotOptimize(d.lowReductionDb);
}
BENCHMARK(BM_StageDynamicToneControl);

void BM_StageGlueCompressor(benchmark::State& state)
{
    GlueCompressor g;
    g.prepare(48000.0);
    float style[64], glue[64], punch[64], gain[64], envelope[64];
    std::fill(style, style + 64, 1.0f);
    std::fill(glue, glue + 64, 20.0f);
    std::fill(punch, punch + 64, 45.0f);
    runStageInRuns(state, [&](uint64_t, float* l, float* r) {
        g.processRun(l, r, style, glue, punch, -18.0, 64, gain, envelope);
    });
    benchmark::DoNotOptimize(g.glueGain);
}
BENCHMARK(BM_StageGlueCompressor);

void BM_StageOversampledClipper(benchmark::State& state)
{
    // In runs of 64 frames, as the chain calls it.
    auto c = std::make_unique<OversampledClipper>();
    c->prepare();
    const BenchMix mix = benchMix(48000, 48000.0);
    float ceiling[64], style[64], maximize[64], character[64], left[64], right[64];
    for (int i = 0; i < 64; ++i) {
        ceiling[i] = 0.861f;
        style[i] = 1.0f;
        maximize[i] = 65.0f;
        character[i] = 30.0f;
    }
    const OversampledClipper::RunSettings settings = {ceiling, style, maximize, character};
    size_t n = 0;
    float sink = 0.0f;
    for (auto _ : state) {
        for (int run = 0; run < 8; ++run) {
            for (int i = 0; i < 64; ++i, ++n) {
                if (n == mix.left.size())
                    n = 0;
                left[i] = mix.left[n];
                right[i] = mix.right[n];
            }
            c->processRun(left, right, 64, settings);
            sink += left[0] + right[63];
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_StageOversampledClipper);

void BM_StageLookAheadLimiter(benchmark::State& state)
{
    auto limiter = std::make_unique<LookAheadLimiter>();
    limiter->prepare(48000.0, 240);
    float ceiling[64], envelope[64], gain[64];
    std::fill(ceiling, ceiling + 64, 0.861f);
    float sink = 0.0f;
    runStageInRuns(state, [&](uint64_t position, float* l, float* r) {
        for (int i = 0; i < 64; ++i)
            envelope[i] = ((position + i) % 4800) * 1e-4f;
        limiter->processRun(position, l, r, ceiling, envelope, gain, 64);
        sink += l[0] * gain[0];
    });
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StageLookAheadLimiter);

} // namespace
