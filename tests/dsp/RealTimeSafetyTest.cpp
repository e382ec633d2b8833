// Proves that the audio-thread operations allocate nothing: global operator new/delete
// are replaced for this test binary and count calls while `counting` is set.
#include "ChainTestSignals.hpp"
#include "LoudnessMeter.hpp"
#include "MasterChain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace {
std::atomic<bool> counting{false};
// Holds allocations and non-null frees together, so a path that only releases memory also leaves
// it above zero.
std::atomic<long> allocations{0};

// Every replaced operator new ends here. A zero-byte request becomes one byte because malloc(0)
// may return null, which would be taken for exhaustion and throw.
void* countedAllocate(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void countedFree(void* p) noexcept
{
    if (p != nullptr && counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

// Zeroes the count before switching counting on, so each scope starts from 0.
struct CountScope {
    CountScope() { allocations = 0; counting = true; }
    ~CountScope() { counting = false; }
};
} // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow form must report failure as null, and an exception leaving a noexcept function
    // would terminate the program.
    try { return countedAllocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocate(size); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

using namespace kelvora;

TEST(RealTimeSafety, CountingHookSeesAllocations)
{
    CountScope scope;
    auto p = std::make_unique<int>(3);
    EXPECT_GT(allocations.load(), 0);
}

TEST(RealTimeSafety, ProcessPushAndReadAllocateNothing)
{
    const double fs = 48000.0;
    const kelvora::testing::Stereo in = kelvora::testing::musicLikeMix(static_cast<size_t>(7 * fs), fs);
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(fs);
    chain->profile = kelvora::testing::handMadeProfile();
    // Set after prepare, which in the reference chain restores the default settings.
    chain->settingsTarget[kCharacter] = 30.0f;
    std::vector<float> outL(in.size()), outR(in.size());
    auto meter = std::make_unique<LoudnessMeter>();

    // Opened only once the chain, meter, signal and output buffers exist, so their allocations
    // stay out of the count.
    CountScope scope;
    // Long enough for the compare match and the auto-level to be measured on the way,
    // with settings changing between blocks, mono and stereo calls, and zero-frame calls.
    for (size_t pos = 0, block = 0; pos + 512 <= in.size(); pos += 512, ++block) {
        const float* inputs[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outputs[2] = {outL.data() + pos, outR.data() + pos};
        chain->settingsTarget[kBass] = (block % 50 == 0) ? 3.0f : chain->settingsTarget[kBass];
        // Bypass is on for blocks 100-199, 300-399 and 500-599. The reference auto-level needs
        // over 6 s of output with bypass off: 6 s falls in block 562, so it can settle from block
        // 600, at 6.4 s.
        chain->settingsTarget[kBypass] = (block / 100) % 2 == 1 ? 1.0f : 0.0f;
        chain->process(inputs, outputs, 512, block % 7 == 3 ? 1 : 2);
        chain->process(inputs, outputs, 0, 2);
        for (size_t i = 0; i < 512; ++i)
            meter->push(2, in.left[pos + i], in.right[pos + i]);
        const LoudnessReading r = meter->read();
        (void)r;
    }
    // Stopped before the assertions, whose own allocations would otherwise count.
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    // Shows that the auto-level measurement really ran, so the zero count covers that path too.
    EXPECT_EQ(chain->autoLevelSettled, 1);
}
