// LoudnessMeter::push beside libebur128 doing the same work (integrated mode, float frames),
// block by block, so the two figures give a ratio.
#include "LoudnessMeter.hpp"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Must stay a multiple of 64: the run benchmark steps through the block in fixed runs of 64 (512 /
// 64 = 8 calls), and a remainder would make the last run read past its vectors.
constexpr size_t kBlockFrames = 512;
constexpr double kRate = 48000.0;

// Interleaved stereo noise plus a tone, the same for both benchmarks.
const std::vector<float>& benchSignal()
{
    // Built once, on the first call; the fixed seed gives the same noise on each program run with
    // the same standard library.
    static const std::vector<float> signal = [] {
        std::vector<float> s(2 * kBlockFrames);
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
        for (size_t i = 0; i < kBlockFrames; ++i) {
            // The block holds 512 * 440 / 48000, about 4.7 cycles, so the tone jumps in phase each
            // time the block repeats. Peaks stay within 0.7 on the left and 0.6 on the right.
            const float tone = 0.5f * static_cast<float>(std::sin(6.283185307179586 * 440.0 * i / kRate));
            s[2 * i] = tone + noise(rng);
            s[2 * i + 1] = 0.8f * tone + noise(rng);
        }
        return s;
    }();
    return signal;
}

void BM_LoudnessMeterPush(benchmark::State& state)
{
    const std::vector<float>& s = benchSignal();
    kelvora::LoudnessMeter meter;
    meter.reset(kRate);
    for (auto _ : state) {
        for (size_t i = 0; i < kBlockFrames; ++i) meter.push(2, s[2 * i], s[2 * i + 1]);
        // Makes the result observable, so the compiler can't drop the pushes as dead work.
        benchmark::DoNotOptimize(meter.blockEnergy);
    }
    // Read after the loop, so the final reading stays out of the timing.
    benchmark::DoNotOptimize(meter.read());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockFrames));
}
BENCHMARK(BM_LoudnessMeterPush);

// The same frames through pushRun in runs of 64, as the mastering chain feeds its meters.
void BM_LoudnessMeterPushRun(benchmark::State& state)
{
    const std::vector<float>& s = benchSignal();
    // Split into channels before the loop, so de-interleaving isn't timed.
    std::vector<float> left(kBlockFrames), right(kBlockFrames);
    for (size_t i = 0; i < kBlockFrames; ++i) {
        left[i] = s[2 * i];
        right[i] = s[2 * i + 1];
    }
    kelvora::LoudnessMeter meter;
    meter.reset(kRate);
    for (auto _ : state) {
        for (size_t i = 0; i < kBlockFrames; i += 64) meter.pushRun(2, left.data() + i, right.data() + i, 64);
        benchmark::DoNotOptimize(meter.blockEnergy);
    }
    benchmark::DoNotOptimize(meter.read());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockFrames));
}
BENCHMARK(BM_LoudnessMeterPushRun);

void BM_Ebur128AddFramesFloat(benchmark::State& state)
{
    const std::vector<float>& s = benchSignal();
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_I);
    for (auto _ : state) {
        // The count is in frames, not floats: 512 for the 1024 values in s.
        ebur128_add_frames_float(st, s.data(), kBlockFrames);
        benchmark::ClobberMemory();
    }
    double lufs = 0.0;
    ebur128_loudness_global(st, &lufs);
    benchmark::DoNotOptimize(lufs);
    ebur128_destroy(&st);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockFrames));
}
BENCHMARK(BM_Ebur128AddFramesFloat);

} // namespace
