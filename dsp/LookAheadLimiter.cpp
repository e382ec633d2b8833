#include "LookAheadLimiter.hpp"

#include "FastMath.hpp"

#include <algorithm>
#include <cmath>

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
inline Double2 catmullRom(Double2 p0, Double2 p1, Double2 p2, Double2 p3, double t) noexcept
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
    gain = std::min(releaseA * gain + (1.0f - releaseA), required);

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

} // namespace kelvora
