// The offline engine on the 44.1 kHz demo mix (drums, bass, pad, lead), one phase at a
// time and as the whole three-proposal job without the files. Every benchmark reports a
// realtime factor (seconds of audio per second of wall time); the proposal benchmarks also
// report how many renders each proposal took, since the re-render rule decides most of the
// job's time. Single-threaded unless the name says otherwise.
#include "DemoMix.hpp"
#include "MasterJob.hpp"
#include "MixAnalysis.hpp"
#include "Proposal.hpp"
#include "WavWriter.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace kelvora;

constexpr double kSeconds = 60.0;

const std::shared_ptr<const ensemble::Audio>& demoMix()
{
    static const auto mix = std::make_shared<const ensemble::Audio>(synthesiseDemoMix(44100, kSeconds));
    return mix;
}

ChainSettings jobSettings(int style)
{
    ChainSettings s;
    s[kStyle] = static_cast<float>(style);
    s[kTarget] = -14.0f;
    s[kCeiling] = -1.0f;
    return s;
}

void setRealtime(benchmark::State& state, double passes)
{
    state.counters["realtime"] =
        benchmark::Counter(kSeconds * passes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BuildProposal(benchmark::State& state)
{
    const int style = static_cast<int>(state.range(0));
    demoMix(); // synthesised once, outside the timing
    uint32_t renders = 0;
    for (auto _ : state) {
        CancelFlag cancel{0};
        ProgressValue progress{0.0f};
        const Proposal p = buildProposal(demoMix(), jobSettings(style), nullptr, cancel, progress);
        renders = p.renders;
        benchmark::DoNotOptimize(p.masterReading.integratedLufs);
    }
    state.SetLabel(proposalName(style));
    state.counters["renders"] = renders;
    setRealtime(state, 1.0);
}
BENCHMARK(BM_BuildProposal)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three proposals as `kelvora master` makes them (threads included), without the files.
void BM_ThreeProposalsJob(benchmark::State& state)
{
    demoMix();
    uint32_t renders = 0;
    for (auto _ : state) {
        const auto p = renderThreeProposals(demoMix(), jobSettings(1), nullptr, true);
        renders = p[0].renders + p[1].renders + p[2].renders;
        benchmark::DoNotOptimize(p[1].masterReading.integratedLufs);
    }
    state.counters["renders"] = renders;
    setRealtime(state, 1.0);
}
BENCHMARK(BM_ThreeProposalsJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyseMix(benchmark::State& state)
{
    demoMix();
    for (auto _ : state) {
        CancelFlag cancel{0};
        ProgressValue progress{0.0f};
        benchmark::DoNotOptimize(analyseMix(*demoMix(), cancel, progress).reading.integratedLufs);
    }
    setRealtime(state, 1.0);
}
BENCHMARK(BM_AnalyseMix)->Unit(benchmark::kMillisecond)->UseRealTime();

// One render of EQUILIBRAR with the profile the job computes.
void BM_RenderProposal(benchmark::State& state)
{
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    const Proposal p = buildProposal(demoMix(), jobSettings(1), nullptr, cancel, progress);
    for (auto _ : state) {
        float limiterDb = 0.0f, clipDb = 0.0f;
        const ensemble::Audio master =
            renderProposal(*demoMix(), jobSettings(1), p.profile, cancel, progress, 0.0f, 1.0f, limiterDb, clipDb);
        benchmark::DoNotOptimize(master.samples.data());
    }
    setRealtime(state, 1.0);
}
BENCHMARK(BM_RenderProposal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimateTruePeak(benchmark::State& state)
{
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    const Proposal p = buildProposal(demoMix(), jobSettings(1), nullptr, cancel, progress);
    for (auto _ : state)
        benchmark::DoNotOptimize(estimateTruePeak(p.master));
    setRealtime(state, 1.0);
}
BENCHMARK(BM_EstimateTruePeak)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureBuffer(benchmark::State& state)
{
    demoMix();
    for (auto _ : state) {
        CancelFlag cancel{0};
        ProgressValue progress{0.0f};
        benchmark::DoNotOptimize(measureBuffer(*demoMix(), cancel, progress, 0.0f, 1.0f).integratedLufs);
    }
    setRealtime(state, 1.0);
}
BENCHMARK(BM_MeasureBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 24-bit master written to a file in the system's temporary folder (page cache, so this
// is mostly the conversion).
void BM_WriteWav(benchmark::State& state)
{
    const std::string path = (std::filesystem::temp_directory_path() / "kelvora-bench-write.wav").string();
    for (auto _ : state)
        writeWavFile(path, *demoMix(), 1.0f);
    std::filesystem::remove(path);
    setRealtime(state, 1.0);
}
BENCHMARK(BM_WriteWav)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
