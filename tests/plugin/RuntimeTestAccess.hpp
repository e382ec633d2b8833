#pragma once
// Reach into the run loop's and the worker's private state for host-less tests: install a
// hand-made proposal, read the chain's installed profile, publish reference shares, and
// wait for the worker. Calls that touch worker-owned members take workerMutex.
#include "KelvoraPlugin.hpp"

#include <chrono>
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
    static const Proposal* slot(KelvoraPlugin& plugin, int index)
    {
        std::lock_guard<std::mutex> lock(plugin.workerMutex);
        return plugin.proposals[index].get();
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

} // namespace kelvora
