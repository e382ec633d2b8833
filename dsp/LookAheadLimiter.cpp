// Compiled without contraction into fused multiply-adds: the run is cloned for newer
// processors (chosen at load time) and every clone must round like the baseline one.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a function boundary here

#include "LookAheadLimiter.hpp"

#include "FastMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvora {

void LookAheadLimiter::prepare(double fs, uint32_t lookAhead) noexcept
{
    sampleRate = fs;
    lookAheadSamples = lookAhead;
    for (auto& frame : wetRing)
        frame[0] = frame[1] = 0.0f;
    queueHead = queueTail = 0;
    gain = 1.0f;
    cachedEnvelope = -1.0f;
    recordGain = 1.0f;
    recordReductionDb = maxReductionDb;
}

namespace {
// Catmull-Rom curve through p0..p3 between p1 and p2 at t, both channels in the lanes.
template <typename V>
__attribute__((always_inline)) inline V catmullRom(const V& p0, const V& p1, const V& p2, const V& p3, double t) noexcept
{
    return p1 + (t / 2.0) * ((p2 - p0) + t * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + t * (3.0 * (p1 - p2) + p3 - p0)));
}

inline Double2 ringPair(const float* frame) noexcept
{
    return Double2{static_cast<double>(frame[0]), static_cast<double>(frame[1])};
}
} // namespace

float LookAheadLimiter::process(uint64_t n, float pL, float pR, float ceiling, float envelope, float& wL, float& wR) noexcept
{
    float* slot = wetRing[n & kRingMask];
    slot[0] = pL;
    slot[1] = pR;

    // Sample peak, and the inter-sample estimates at t = 1/4, 1/2, 3/4 between the two
    // previous samples, each rounded to float.
    float peak = std::max(std::fabs(pL), std::fabs(pR));
    if (n >= 3) {
        const Double2 p0 = ringPair(wetRing[(n - 3) & kRingMask]);
        const Double2 p1 = ringPair(wetRing[(n - 2) & kRingMask]);
        const Double2 p2 = ringPair(wetRing[(n - 1) & kRingMask]);
        const Double2 p3 = ringPair(slot);
        for (double t : {0.25, 0.5, 0.75}) {
            const Double2 v = catmullRom(p0, p1, p2, p3, t);
            peak = std::max(peak, std::max(std::fabs(static_cast<float>(v[0])), std::fabs(static_cast<float>(v[1]))));
        }
    }

    while (queueTail > queueHead && peak >= peakValue[(queueTail - 1) & kRingMask])
        --queueTail;
    peakValue[queueTail & kRingMask] = peak;
    peakTime[queueTail & kRingMask] = n;
    ++queueTail;
    while (queueHead < queueTail && peakTime[queueHead & kRingMask] + lookAheadSamples < n)
        ++queueHead;

    const float required = std::min(1.0f, ceiling / std::max(windowMaximum(), 1e-12f));

    // Loud material (envelope >= 0.25) always gets the same, slowest release.
    const float level = std::min(envelope, 0.25f);
    if (level != cachedEnvelope) {
        const double releaseSeconds = 0.035 + 0.075 * std::min(4.0 * static_cast<double>(envelope), 1.0);
        releaseA = static_cast<float>(fastmath::fastExp(-1.0 / (releaseSeconds * sampleRate)));
        cachedEnvelope = level;
    }
    gain = releasedGain(gain, releaseA, required);

    // The reduction only grows with a smaller gain: take the logarithm for a new record.
    if (maxReductionDb != recordReductionDb)
        recordGain = 1.0f; // the caller has zeroed it
    if (gain < recordGain) {
        recordGain = gain;
        maxReductionDb = std::max(maxReductionDb,
                                  static_cast<float>(-20.0 * std::log10(std::max(static_cast<double>(gain), 3.16228e-5))));
    }
    recordReductionDb = maxReductionDb;

    if (n >= lookAheadSamples) {
        const float* delayed = wetRing[(n - lookAheadSamples) & kRingMask];
        wL = delayed[0];
        wR = delayed[1];
    } else {
        wL = wR = 0.0f;
    }
    return gain;
}

namespace {
using namespace fastmath;
typedef float Float8 __attribute__((vector_size(32)));

inline Double8 widen8(const float* p) noexcept
{
    Float8 f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, Double8);
}

KELVORA_CLONED
void limiterRun(LookAheadLimiter& lim, uint64_t n0, float* left, float* right, const float* ceiling,
                const float* envelope, float* gainOut, uint32_t count) noexcept
{
    using Lim = LookAheadLimiter;
    constexpr uint32_t kMax = Lim::kMaxRun;
    // The run's samples after the three before it, as pairs {left, right}, padded to whole
    // groups of four frames.
    float line[2 * (3 + kMax + 4)];
    for (uint32_t k = 0; k < 3; ++k) {
        const float* frame = lim.wetRing[(n0 + k - 3) & Lim::kRingMask];
        line[2 * k] = frame[0];
        line[2 * k + 1] = frame[1];
    }
    for (uint32_t i = 0; i < count; ++i) {
        float* slot = lim.wetRing[(n0 + i) & Lim::kRingMask];
        slot[0] = line[2 * (3 + i)] = left[i];
        slot[1] = line[2 * (3 + i) + 1] = right[i];
    }
    for (uint32_t i = count; i < kMax + 4; ++i)
        line[2 * (3 + i)] = line[2 * (3 + i) + 1] = 0.0f;

    // Sample peaks and the inter-sample estimates at t = 1/4, 1/2, 3/4, four frames at a time.
    float peaks[kMax + 4];
    for (uint32_t i = 0; i < count; i += 4) {
        const Double8 p0 = widen8(&line[2 * i]), p1 = widen8(&line[2 * (i + 1)]);
        const Double8 p2 = widen8(&line[2 * (i + 2)]), p3 = widen8(&line[2 * (i + 3)]);
        float peak[4];
        for (int f = 0; f < 4; ++f)
            peak[f] = std::max(std::fabs(line[2 * (i + 3 + f)]), std::fabs(line[2 * (i + 3 + f) + 1]));
        Float8 estimate = {};
        for (double t : {0.25, 0.5, 0.75}) {
            const Float8 v = __builtin_convertvector(catmullRom(p0, p1, p2, p3, t), Float8);
            const Float8 a = reinterpret_cast<Float8>(reinterpret_cast<LaneMask<Float8>>(v) & 0x7FFFFFFF);
            estimate = estimate > a ? estimate : a;
        }
        for (int f = 0; f < 4; ++f)
            peaks[i + f] = n0 + i + f >= 3 ? std::max(peak[f], std::max(estimate[2 * f], estimate[2 * f + 1])) : peak[f];
    }

    // Release coefficients, eight frames at a time; only the envelope decides them.
    float releaseCoefficient[kMax + 8];
    float envelopes[kMax + 8];
    std::memcpy(envelopes, envelope, count * sizeof(float));
    for (uint32_t i = count; i < kMax + 8; ++i)
        envelopes[i] = 0.0f;
    for (uint32_t i = 0; i < count; i += 8) {
        const Double8 env = widen8(&envelopes[i]);
        const Double8 releaseSeconds = 0.035 + 0.075 * minV(4.0 * env, splatV<Double8>(1.0));
        const Float8 a = __builtin_convertvector(expV(-1.0 / (releaseSeconds * lim.sampleRate)), Float8);
        std::memcpy(&releaseCoefficient[i], &a, sizeof a);
    }

    // Loop-carried values in locals: the stores to the float arrays could otherwise alias
    // the members and force a reload every frame.
    uint64_t head = lim.queueHead, tail = lim.queueTail;
    float gain = lim.gain;
    float maxReductionDb = lim.maxReductionDb, recordReductionDb = lim.recordReductionDb, recordGain = lim.recordGain;
    const uint64_t lookAhead = lim.lookAheadSamples;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t n = n0 + i;
        const float peak = peaks[i];
        while (tail > head && peak >= lim.peakValue[(tail - 1) & Lim::kRingMask])
            --tail;
        lim.peakValue[tail & Lim::kRingMask] = peak;
        lim.peakTime[tail & Lim::kRingMask] = n;
        ++tail;
        // Times in the queue are distinct and the previous frame left none older than
        // n - 1 - lookAhead, so at most the head expires now: test it without a jump (the
        // loop after it only guards the invariant).
        head += static_cast<uint64_t>(lim.peakTime[head & Lim::kRingMask] + lookAhead < n);
        while (head < tail && lim.peakTime[head & Lim::kRingMask] + lookAhead < n)
            ++head;

        const float required = std::min(1.0f, ceiling[i] / std::max(lim.peakValue[head & Lim::kRingMask], 1e-12f));
        const float releaseA = releaseCoefficient[i];
        gain = Lim::releasedGain(gain, releaseA, required);

        // The reduction only grows with a smaller gain: take the logarithm for a new record.
        if (maxReductionDb != recordReductionDb)
            recordGain = 1.0f; // the caller has zeroed it
        if (gain < recordGain) {
            recordGain = gain;
            maxReductionDb = std::max(
                maxReductionDb, static_cast<float>(-20.0 * std::log10(std::max(static_cast<double>(gain), 3.16228e-5))));
        }
        recordReductionDb = maxReductionDb;

        if (n >= lookAhead) {
            const float* delayed = lim.wetRing[(n - lookAhead) & Lim::kRingMask];
            left[i] = delayed[0];
            right[i] = delayed[1];
        } else {
            left[i] = right[i] = 0.0f;
        }
        gainOut[i] = gain;
    }
    lim.maxReductionDb = maxReductionDb;
    lim.recordReductionDb = recordReductionDb;
    lim.recordGain = recordGain;
    lim.queueHead = head;
    lim.queueTail = tail;
    lim.gain = gain;
    if (count > 0) {
        lim.cachedEnvelope = std::min(envelope[count - 1], 0.25f);
        lim.releaseA = releaseCoefficient[count - 1];
    }
}
} // namespace

void LookAheadLimiter::processRun(uint64_t n, float* left, float* right, const float* ceiling, const float* envelope,
                                  float* gainOut, uint32_t count) noexcept
{
    limiterRun(*this, n, left, right, ceiling, envelope, gainOut, count);
}

} // namespace kelvora
