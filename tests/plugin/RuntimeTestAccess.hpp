#pragma once
// Reach into the run loop's and the worker's private state for host-less tests: install a
// hand-made proposal, read the chain's installed profile, publish reference shares, and
// wait for the worker. Calls that touch worker-owned members take workerMutex.
#include "KelvoraPlugin.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelvora {

struct KelvoraPluginTestAccess {
    // Puts `proposal` into slot `slot`, makes it the active one and marks the master current.
    static const Proposal* install(KelvoraPlugin& plugin, std::unique_ptr<Proposal> proposal, int slot)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        if (plugin.proposals[slot])
            plugin.retiredProposals.push_back(std::move(plugin.proposals[slot]));
        plugin.proposals[slot] = std::move(proposal);
        plugin.activeProposal.store(plugin.proposals[slot].get());
        plugin.dirty.store(0);
        return plugin.proposals[slot].get();
    }

    static const Proposal* active(const KelvoraPlugin& plugin) { return plugin.activeProposal.load(); }

    // What the plug-in claims about its master, read as one consistent state: true when it
    // presents the active proposal as current (status 3, dirty clear); `rendered` then holds
    // the settings that proposal was rendered from.
    static bool presentedAsCurrent(const KelvoraPlugin& plugin, ChainSettings& rendered)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        const Proposal* const p = plugin.activeProposal.load();
        if (plugin.status.load() != 3 || plugin.dirty.load() != 0 || p == nullptr)
            return false;
        rendered = p->settings;
        return true;
    }
    static const Proposal* slot(KelvoraPlugin& plugin, int index)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        return plugin.proposals[index].get();
    }
    // True while another thread holds workerMutex (the worker publishing, or the editor
    // reading a report).
    static bool workerMutexBusy(const KelvoraPlugin& plugin)
    {
        std::unique_lock<std::mutex> lock(plugin.workerMutex, std::try_to_lock);
        return !lock.owns_lock();
    }
    static std::string message(const KelvoraPlugin& plugin)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        return plugin.statusMessage;
    }
    static std::string diagnosis(const KelvoraPlugin& plugin)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        return plugin.diagnosisText;
    }
    static int status(const KelvoraPlugin& plugin) { return plugin.status.load(); }
    static int renderingIndex(const KelvoraPlugin& plugin) { return plugin.renderingIndex.load(); }
    static bool referenceReady(const KelvoraPlugin& plugin) { return plugin.referenceReady.load() != 0; }
    static float referenceShare(const KelvoraPlugin& plugin, int i) { return plugin.referenceShares[i].load(); }

    // Publishes reference shares as the reference job does.
    static void setReference(KelvoraPlugin& plugin, const float shares[4])
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        plugin.referenceSeq.fetch_add(1);
        for (int i = 0; i < 4; ++i)
            plugin.referenceShares[i].store(shares[i]);
        plugin.referenceReady.store(1);
        plugin.referenceSeq.fetch_add(1);
    }

    static bool publish(KelvoraPlugin& plugin, const ChannelProfile& profile)
    {
        return plugin.publishProfile(profile);
    }

    // Audio-thread state: only read between run() calls made by the test itself.
    static const MasterChain& chain(const KelvoraPlugin& plugin) { return plugin.chain; }
    static double playhead(const KelvoraPlugin& plugin) { return plugin.playhead; }
    static float playGain(const KelvoraPlugin& plugin) { return plugin.playGain; }
    static bool learning(const KelvoraPlugin& plugin) { return plugin.learning; }
};

// Polls `condition` every 2 ms for up to `timeout`; true once it holds.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A stereo mix of three tones (low, mid with a phase offset per channel, high), for jobs
// whose content does not matter beyond being audible music-like material.
inline ensemble::Audio makeThreeToneMix(double seconds, uint32_t rate)
{
    constexpr double kTwoPi = 6.283185307179586;
    ensemble::Audio audio;
    audio.sampleRate = rate;
    const size_t frames = static_cast<size_t>(seconds * rate);
    audio.samples.reserve(frames * 2);
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        for (int c = 0; c < 2; ++c)
            audio.samples.push_back(static_cast<float>(0.15 * std::sin(kTwoPi * 80 * t) + 0.1 * std::sin(kTwoPi * 700 * t + c)
                                                       + 0.04 * std::sin(kTwoPi * 5000 * t)));
    }
    return audio;
}

// The host's parameter-change callback as a test host gives it: it may run on the audio
// thread, so it only counts.
inline std::atomic<uint64_t> gHostRequests{0};
inline bool countHostRequest(void*, uint32_t, float)
{
    gHostRequests.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace kelvora
