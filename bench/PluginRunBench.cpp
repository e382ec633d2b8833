// The plug-in's audio callback as a host calls it: 48 kHz stereo, 128-frame blocks, with a
// valid channel profile installed, playback of a rendered master off (0) and on (1). The
// counter dsp_load_pct is the share of one core the callback takes in real time.
#include "src/DistrhoPluginInternal.hpp"

#include "KelvoraPlugin.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvora {

// The plug-in's hook for code outside it: installs a ready-made proposal as the worker
// would after a generation, so the measurement needs no render first.
struct KelvoraPluginTestAccess {
    static void install(KelvoraPlugin& plugin, std::unique_ptr<Proposal> proposal, int slot)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        plugin.proposals[slot] = std::move(proposal);
        plugin.activeProposal.store(plugin.proposals[slot].get());
        plugin.dirty.store(0);
    }
};

} // namespace kelvora

using namespace kelvora;

namespace {

constexpr double kBenchPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 128;

bool ignoreRequest(void*, uint32_t, float) { return true; }

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

std::unique_ptr<Proposal> makeProposal(double seconds)
{
    auto p = std::make_unique<Proposal>();
    auto source = std::make_shared<ensemble::Audio>();
    source->sampleRate = static_cast<uint32_t>(kRate);
    p->master.sampleRate = source->sampleRate;
    const size_t frames = static_cast<size_t>(seconds * kRate);
    for (size_t n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c) {
            const double t = double(n) / kRate;
            source->samples.push_back(static_cast<float>(0.2 * std::sin(2 * kBenchPi * 110 * t + c)));
            p->master.samples.push_back(static_cast<float>(0.5 * std::sin(2 * kBenchPi * 110 * t + c)));
        }
    p->source = source;
    p->compareGain = 2.5f;
    p->playbackGain = 0.8f;
    return p;
}

void BM_PluginRun(benchmark::State& state)
{
    const bool playback = state.range(0) != 0;
    DISTRHO::d_nextSampleRate = kRate;
    DISTRHO::d_nextBufferSize = kBlock;
    DISTRHO::d_nextCanRequestParameterValueChanges = true;
    DISTRHO::PluginExporter host(nullptr, nullptr, &ignoreRequest, nullptr);
    KelvoraPlugin& plugin = *static_cast<KelvoraPlugin*>(static_cast<DISTRHO::Plugin*>(host.getInstancePointer()));
    host.activate();
    plugin.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1 0.3 0.25 0.3 0.15 0 0 -16");
    plugin.setParameterValue(kCharacter, 30.0f);
    if (playback) {
        KelvoraPluginTestAccess::install(plugin, makeProposal(10.0), 1);
        plugin.setParameterValue(kLoop, 1.0f);
        plugin.setParameterValue(kPlay, 1.0f);
    }

    // One second of a two-tone signal, played in a loop.
    std::vector<float> left(static_cast<size_t>(kRate)), right(left.size());
    for (size_t n = 0; n < left.size(); ++n) {
        const double t = double(n) / kRate;
        left[n] = static_cast<float>(0.25 * std::sin(2 * kBenchPi * 220 * t) + 0.1 * std::sin(2 * kBenchPi * 3000 * t));
        right[n] = static_cast<float>(0.25 * std::sin(2 * kBenchPi * 220 * t + 0.4) + 0.1 * std::sin(2 * kBenchPi * 2500 * t));
    }
    std::vector<float> outLeft(kBlock), outRight(kBlock);
    size_t position = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        const float* inputs[2] = {left.data() + position, right.data() + position};
        float* outputs[2] = {outLeft.data(), outRight.data()};
        host.run(inputs, outputs, kBlock);
        benchmark::DoNotOptimize(outLeft.data());
        position += kBlock;
        if (position + kBlock > left.size())
            position = 0;
    }
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    state.SetItemsProcessed(state.iterations() * kBlock);
    // Processor time per second of audio, in percent of one core.
    const double audioSeconds = static_cast<double>(state.iterations()) * kBlock / kRate;
    state.counters["dsp_load_pct"] = audioSeconds > 0.0 ? 100.0 * cpuSeconds / audioSeconds : 0.0;
}

} // namespace

BENCHMARK(BM_PluginRun)->Arg(0)->Arg(1)->ArgName("playback");
