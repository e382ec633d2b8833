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
    blockStart = 0;
    prefixMax = windowMax = 0.0f;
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
    float gainOut;
    wL = pL;
    wR = pR;
    processRun(n, &wL, &wR, &ceiling, &envelope, &gainOut, 1);
    return gainOut;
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
    const uint64_t window = static_cast<uint64_t>(lim.lookAheadSamples) + 1;
    uint64_t blockStart = lim.blockStart;
    float prefix = lim.prefixMax, windowMax = lim.windowMax;
    float gain = lim.gain;
    float maxReductionDb = lim.maxReductionDb, recordReductionDb = lim.recordReductionDb, recordGain = lim.recordGain;
    const uint64_t lookAhead = lim.lookAheadSamples;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t n = n0 + i;
        const float peak = peaks[i];
        lim.peakValue[n & Lim::kRingMask] = peak;
        if (n - blockStart == window) {
            // The block before completes: its suffix maxima, from its end backwards.
            float m = 0.0f;
            for (uint64_t j = n; j-- > blockStart;) {
                m = std::max(m, lim.peakValue[j & Lim::kRingMask]);
                lim.suffixMax[j & Lim::kRingMask] = m;
            }
            blockStart = n;
            prefix = 0.0f;
        }
        prefix = std::max(prefix, peak);
        // The window starts in the block before unless it starts exactly at blockStart.
        const uint64_t first = n >= lookAhead ? n - lookAhead : 0;
        const float older = lim.suffixMax[first & Lim::kRingMask];
        windowMax = first < blockStart ? std::max(older, prefix) : prefix;

        const float required = std::min(1.0f, ceiling[i] / std::max(windowMax, 1e-12f));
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
    lim.blockStart = blockStart;
    lim.prefixMax = prefix;
    lim.windowMax = windowMax;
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
