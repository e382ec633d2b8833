// Four threads on one instance for a bounded time, as a host and an open editor use it:
// the host writes parameters, loads programs and sends state commands; the audio thread runs
// small blocks; the worker serves the commands; the editor polls parameters, the info text
// and both reports. Built and run under ThreadSanitizer as well, where any data race fails it.
#include "PluginHarness.hpp"
#include "RuntimeTestAccess.hpp"

#include "WavWriter.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelvora;
using Access = KelvoraPluginTestAccess;

namespace {

constexpr double kTestPi = 3.14159265358979323846;



// Parameters whose change makes a rendered master stale.
bool shapesSound(uint32_t index)
{
    return index <= kOutput || (index >= kLowControl && index <= kMaximize) || (index >= kBassMono && index <= kGenre);
}

double stressSeconds()
{
    const char* value = std::getenv("KELVORA_STRESS_SECONDS");
    const double seconds = value != nullptr ? std::atof(value) : 0.0;
    return seconds > 0.0 ? seconds : 4.0;
}

} // namespace

TEST(ConcurrencyStress, HostAudioWorkerAndEditorTogether)
{
    char pattern[] = "/tmp/kelvora-stress-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string mix = dir + "/mix.wav";
    writeWavFile(mix, makeThreeToneMix(3.1, 16000), 1.0f);

    DISTRHO::d_nextSampleRate = 16000.0;
    DISTRHO::d_nextBufferSize = 64;
    DISTRHO::d_nextCanRequestParameterValueChanges = true;
    auto exporter = std::make_unique<DISTRHO::PluginExporter>(nullptr, nullptr, &countHostRequest, nullptr);
    KelvoraPlugin& plugin = *static_cast<KelvoraPlugin*>(static_cast<DISTRHO::Plugin*>(exporter->getInstancePointer()));
    exporter->activate();

    // A first master, so that playback, selection, export and retirement all have work.
    plugin.setState("source", mix.c_str());
    plugin.setState("generate", "1");
    ASSERT_TRUE(waitFor([&] { return Access::status(plugin) == 3 || Access::status(plugin) == 6; },
                        std::chrono::milliseconds(120000)));
    ASSERT_EQ(Access::status(plugin), 3) << Access::message(plugin);

    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds(static_cast<int>(stressSeconds() * 1000));
    std::atomic<bool> stop{false}, audioIdle{false};
    std::atomic<uint64_t> blocks{0}, editorReads{0}, hostActions{0};

    std::thread audio([&] {
        std::vector<float> left(64), right(64), outLeft(64), outRight(64);
        uint64_t frame = 0;
        while (!stop.load()) {
            if (audioIdle.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const uint32_t frames = 1 + static_cast<uint32_t>(blocks.load() % 64);
            for (uint32_t i = 0; i < frames; ++i, ++frame) {
                left[i] = static_cast<float>(0.3 * std::sin(2 * kTestPi * 440 * double(frame) / 16000.0));
                right[i] = -left[i] * 0.5f;
            }
            const float* inputs[2] = {left.data(), right.data()};
            float* outputs[2] = {outLeft.data(), outRight.data()};
            exporter->run(inputs, outputs, frames);
            blocks.fetch_add(1);
        }
    });

    std::atomic<uint32_t> statusesSeen{0}; // bit per status code the editor saw
    std::thread editor([&] {
        while (!stop.load()) {
            for (uint32_t i = 0; i < kParameterCount + 1; ++i)
                (void)plugin.readParameter(i);
            const int status = static_cast<int>(plugin.readParameter(kStatus));
            if (status >= 0 && status < 32)
                statusesSeen.fetch_or(1u << status);
            const std::string info = plugin.readInfo();
            const std::string fileReport = plugin.readReport(true);
            const std::string liveReport = plugin.readReport(false);
            EXPECT_FALSE(info.empty());
            EXPECT_FALSE(fileReport.empty());
            EXPECT_FALSE(liveReport.empty());
            editorReads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Whenever the plug-in presents its master as current (status 3, dirty clear), that
    // master was rendered with the sound-shaping settings the host has set. Checked on the
    // host thread, the only writer of those settings, after every host action.
    std::atomic<uint64_t> currentChecks{0}, installProbes{0};
    bool staleReported = false;
    auto checkPresentedMaster = [&](const char* after) {
        ChainSettings rendered;
        if (!Access::presentedAsCurrent(plugin, rendered))
            return;
        currentChecks.fetch_add(1);
        for (uint32_t i = 0; i < kInputParameterCount && !staleReported; ++i)
            if (shapesSound(i) && rendered[i] != plugin.getParameterValue(i)) {
                staleReported = true;
                ADD_FAILURE() << "stale master presented as current after " << after << ": parameter " << i
                              << " rendered at " << rendered[i] << ", set to " << plugin.getParameterValue(i);
            }
    };
    auto workerIdle = [&] { return Access::status(plugin) != 2; };
    // A generation that made it to its last proposal (or ended otherwise); its
    // installation follows at once. A stale result is dropped and leaves status 2.
    auto lastProposalBuilt = [&] { return workerIdle() || plugin.getParameterValue(kProgress) >= 99.999f; };
    auto finishGeneration = [&] {
        waitFor(lastProposalBuilt, std::chrono::milliseconds(5000));
        waitFor(workerIdle, std::chrono::milliseconds(100));
    };

    std::thread host([&] {
        std::mt19937 random(1234);
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
        auto moveTarget = [&] { plugin.setParameterValue(kTarget, plugin.getParameterValue(kTarget) == -12.0f ? -11.0f : -12.0f); };
        const std::string profile = "1 -14 9 0.8 1 0.5 -0.5 -1 0.25 0.25 0.25 0.25 0 0 -16";
        int step = 0;
        const char* action = "";
        while (std::chrono::steady_clock::now() < deadline) {
            ++step;
            action = "a host action";
            switch (pick(17)) {
            case 0: case 1: case 2: // switches and the proposal choice: no stale master
                plugin.setParameterValue(static_cast<uint32_t>(kStyle + pick(6)), static_cast<float>(pick(3)));
                break;
            case 3:
                plugin.setParameterValue(kMono, static_cast<float>(pick(2)));
                break;
            case 4:
                plugin.loadProgram(static_cast<uint32_t>(pick(4)));
                break;
            case 5:
                plugin.setState("seek", std::to_string(pick(1000) / 1000.0).c_str());
                break;
            case 6:
                plugin.setState("profile", profile.c_str());
                break;
            case 7:
                plugin.setState("export", (dir + "/out.wav").c_str());
                break;
            case 8:
                plugin.setState("report_export", (dir + "/report.txt").c_str());
                break;
            case 9:
                (void)plugin.getState("profile");
                (void)plugin.getState("info");
                (void)plugin.getState("source");
                break;
            case 10:
                plugin.setParameterValue(kPlay, 1.0f);
                plugin.setParameterValue(kLoop, static_cast<float>(pick(2)));
                break;
            case 11:
                plugin.setParameterValue(kLearn, static_cast<float>(pick(2)));
                break;
            case 12:
                if (step % 4 != 0)
                    break;
                if (pick(2) == 0) {
                    // A sound-shaping write right behind the command, before the worker has
                    // taken the job: the snapshot misses it, so the result must be stale.
                    action = "a write right behind generate";
                    plugin.setState("generate", "1");
                    moveTarget();
                    finishGeneration();
                } else {
                    // A generation left to finish, with at most one write timed around the
                    // moment its proposals are installed (progress reads 100 just before).
                    action = "a write while proposals are installed";
                    installProbes.fetch_add(1);
                    plugin.setState("generate", "1");
                    audioIdle.store(true);
                    using Clock = std::chrono::steady_clock;
                    const auto giveUp = Clock::now() + std::chrono::seconds(5);
                    bool last = false;
                    while (!last && Clock::now() < giveUp) {
                        last = lastProposalBuilt();
                    }
                    if (last && pick(4) != 0) {
                        // The proposals are installed under workerMutex, right after the
                        // last one is built: write as soon as the worker is seen holding it.
                        while (Access::status(plugin) == 2 && !Access::workerMutexBusy(plugin)
                               && Clock::now() < giveUp) {
                        }
                        moveTarget();
                    }
                    audioIdle.store(false);
                    finishGeneration();
                }
                break;
            default:
                // Commands that cancel or make the master stale come less often, so that
                // some generations and analyses complete in between.
                if (step % 8 == 0) {
                    switch (pick(5)) {
                    case 0: plugin.setState("generate", "1"); break;
                    case 1: plugin.setState("analysis", "1"); break;
                    case 2: plugin.setState("reference", pick(2) == 0 ? mix.c_str() : ""); break;
                    case 3: plugin.setState("source", mix.c_str()); break;
                    case 4: plugin.setParameterValue(static_cast<uint32_t>(pick(11)), static_cast<float>(pick(7) - 3)); break;
                    }
                }
                break;
            }
            checkPresentedMaster(action);
            hostActions.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500 + pick(2000)));
        }
    });

    host.join();
    stop.store(true);
    audio.join();
    editor.join();

    EXPECT_GT(blocks.load(), 100u);
    EXPECT_GT(editorReads.load(), 10u);
    EXPECT_GT(hostActions.load(), 100u);
    EXPECT_GT(currentChecks.load(), 0u) << "no generation finished: the invariant was never exercised";
    const std::set<int> codes = {0, 1, 2, 3, 4, 5, 6, 9};
    EXPECT_EQ(codes.count(Access::status(plugin)), 1u) << Access::status(plugin);

    // The info text stays well formed: nine numbers before the message.
    std::istringstream info(plugin.readInfo());
    float value = 0.0f;
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(static_cast<bool>(info >> value)) << "field " << i;

    exporter.reset(); // cancels and joins the worker mid-job if need be
    std::system(("rm -rf '" + dir + "'").c_str());
    std::printf("stress: %llu blocks, %llu editor polls, %llu host actions, %llu host requests, "
                "statuses seen (bit mask) 0x%x, %llu install probes, %llu current masters checked\n",
                static_cast<unsigned long long>(blocks.load()), static_cast<unsigned long long>(editorReads.load()),
                static_cast<unsigned long long>(hostActions.load()), static_cast<unsigned long long>(gHostRequests.load()),
                statusesSeen.load(), static_cast<unsigned long long>(installProbes.load()),
                static_cast<unsigned long long>(currentChecks.load()));
}
