// The audio callback allocates nothing and takes no lock while the worker renders, exports
// and swaps proposals and playback runs. This binary replaces the global operator new and
// delete and interposes pthread_mutex_lock; both count only on the thread that has
// switched counting on, which is the audio thread during run().
#include "PluginHarness.hpp"
#include "RuntimeTestAccess.hpp"

#include "WavWriter.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// The replaced operators and the lock hook feed two process-wide counters, gated by a thread-local
// flag, so heap and mutex work on the worker or the main thread is not counted. The first test
// shows that the hooks count at all, without which a zero in the second would prove nothing. The
// second renders a master, then lets an audio thread raise the flag around run() while the main
// thread switches proposals, exports and renders again. Counters are zeroed before that thread
// starts and read after it has been joined.
thread_local bool tCounting = false;
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gLocks{0};

// A size of zero becomes one byte, because malloc(0) may return null and operator new must not;
// null here can then only mean that memory ran out.
void* countedAlloc(std::size_t size)
{
    if (tCounting)
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Frees go into the same counter as allocations, so one new and delete pair adds 2. Deleting null
// adds nothing, since the heap has no work to do.
void countedFree(void* p) noexcept
{
    if (tCounting && p != nullptr)
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

using MutexLock = int (*)(pthread_mutex_t*);
// RTLD_NEXT finds the definition after this binary's own. Calling pthread_mutex_lock by name from
// the hook would enter the hook again without end.
MutexLock realMutexLock()
{
    static const MutexLock real = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
// Resolve the real function before any counting starts.
[[maybe_unused]] const MutexLock kResolved = realMutexLock();

} // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
// The nothrow forms report failure as null; an exception leaving a noexcept function would end the
// process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc(size); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

// C linkage gives the hook the exact symbol that library code calls. The count goes up before
// forwarding, so a lock that has to wait is counted too.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (tCounting)
        gLocks.fetch_add(1, std::memory_order_relaxed);
    return realMutexLock()(mutex);
}

using namespace kelvora;
using Access = KelvoraPluginTestAccess;

namespace {

constexpr double kTestPi = 3.14159265358979323846;



} // namespace

TEST(RealTimeRun, TheCountingHooksSeeAllocationsAndLocks)
{
    // No assertion stands between the two flag changes, since the test framework may allocate on
    // its own account.
    tCounting = true;
    auto* p = new int(3);
    delete p;
    std::mutex m;
    m.lock();
    m.unlock();
    tCounting = false;
    // exchange reads and zeroes in one step. The expected 2 is one new plus one delete; the unlock
    // is not hooked, so the locks come to 1.
    EXPECT_EQ(gAllocations.exchange(0), 2u);
    EXPECT_EQ(gLocks.exchange(0), 1u);
}

TEST(RealTimeRun, RunNeitherAllocatesNorLocksWhileTheWorkerRendersAndPlaybackRuns)
{
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/kelvora-rt-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string mix = dir + "/mix.wav";
    writeWavFile(mix, makeThreeToneMix(3.5, 16000), 1.0f);

    // The framework reads these globals while it constructs the plugin, so they are set before the
    // exporter exists.
    DISTRHO::d_nextSampleRate = 48000.0;
    DISTRHO::d_nextBufferSize = 128;
    DISTRHO::d_nextCanRequestParameterValueChanges = true;
    auto exporter = std::make_unique<DISTRHO::PluginExporter>(nullptr, nullptr, &countHostRequest, nullptr);
    KelvoraPlugin& plugin = *static_cast<KelvoraPlugin*>(static_cast<DISTRHO::Plugin*>(exporter->getInstancePointer()));
    exporter->activate();

    plugin.setState("source", mix.c_str());
    plugin.setState("generate", "1");
    ASSERT_TRUE(waitFor([&] { return Access::status(plugin) == 3; }, std::chrono::milliseconds(60000)))
        << Access::message(plugin);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blocks{0}, audibleBlocks{0};
    gAllocations.store(0);
    gLocks.store(0);

    // The buffers are allocated here, before the flag is first raised. The frame counter runs on
    // across blocks, which keeps the sine free of jumps at block edges.
    std::thread audio([&] {
        std::vector<float> left(128), right(128), outLeft(128), outRight(128);
        uint64_t frame = 0;
        while (!stop.load()) {
            for (uint32_t i = 0; i < 128; ++i, ++frame) {
                left[i] = static_cast<float>(0.25 * std::sin(2 * kTestPi * 330 * double(frame) / 48000.0));
                right[i] = left[i];
            }
            const float* inputs[2] = {left.data(), right.data()};
            float* outputs[2] = {outLeft.data(), outRight.data()};
            tCounting = true;
            exporter->run(inputs, outputs, 128);
            tCounting = false;
            if (plugin.readParameter(kPlay) > 0.5f && plugin.readParameter(kDirty) < 0.5f)
                audibleBlocks.fetch_add(1);
            blocks.fetch_add(1);
            // Roughly real time, so the worker gets the processor as in a host.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // A failed assertion returns early: the audio thread must still be joined.
    struct Joiner {
        // Declared after the thread and the exporter, this is destroyed before both: the audio
        // thread ends while the plugin still exists, and no joinable std::thread is destroyed,
        // which would terminate the process.
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } joiner{stop, audio};

    // Audible playback while the worker switches proposals, exports and saves a report.
    plugin.setParameterValue(kLoop, 1.0f);
    plugin.setParameterValue(kLearn, 1.0f);
    plugin.setParameterValue(kCompare, 1.0f);
    const Proposal* first = Access::active(plugin);
    // Switching the proposal turns play off, so play is set before the switch, to have it go off
    // under the audio thread, and again after it, to hear the new proposal.
    for (int style : {2, 0, 1}) {
        plugin.setParameterValue(kPlay, 1.0f);
        plugin.setParameterValue(kStyle, static_cast<float>(style));
        ASSERT_TRUE(waitFor([&] { return Access::active(plugin) == Access::slot(plugin, style); }));
        plugin.setParameterValue(kPlay, 1.0f);
        plugin.setState("seek", "0.90000000");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    plugin.setState("export", (dir + "/out.wav").c_str());
    ASSERT_TRUE(waitFor([&] { return Access::status(plugin) == 5; })) << Access::message(plugin);
    plugin.setState("report_export", (dir + "/report.txt").c_str());
    // Saving a report leaves the status alone, so the message is what shows that it is done.
    ASSERT_TRUE(waitFor([&] { return Access::message(plugin) == "Informe guardado."; })) << Access::message(plugin);

    // A new render while playback runs; its completion retires the old proposals.
    plugin.setState("generate", "1");
    // The generate command moves the status to 2 before it returns, so a 3 seen here belongs to
    // the new render.
    ASSERT_TRUE(waitFor([&] { return Access::status(plugin) == 3; }, std::chrono::milliseconds(60000)))
        << Access::message(plugin);
    EXPECT_NE(Access::active(plugin), first);
    plugin.setParameterValue(kPlay, 1.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    stop.store(true);
    audio.join();

    // These lower bounds keep the zero counts below from passing merely because few blocks ran or
    // playback stayed silent.
    EXPECT_GT(blocks.load(), 200u);
    EXPECT_GT(audibleBlocks.load(), 50u) << "playback must have been heard during the check";
    EXPECT_GT(gHostRequests.load(), 0u) << "play going off was reported from the audio thread";
    EXPECT_EQ(gAllocations.load(), 0u) << "allocations or frees inside run()";
    EXPECT_EQ(gLocks.load(), 0u) << "mutex locks inside run()";

    exporter.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}
