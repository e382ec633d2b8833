#include "OversampledClipper.hpp"

#include "Biquad.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvora {

using namespace fastmath;

namespace {
inline Double8 load8(const Double2* p) noexcept
{
    Double8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline Double8 load8(const double* p) noexcept
{
    Double8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store8(Double2* p, const Double8& v) noexcept { std::memcpy(p, &v, sizeof v); }

inline Double8 pairs8(Double2 x) noexcept { return Double8{x[0], x[1], x[0], x[1], x[0], x[1], x[0], x[1]}; }

inline void perPair8(double* to, double p0, double p1, double p2, double p3) noexcept
{
    const double pairs[8] = {p0, p0, p1, p1, p2, p2, p3, p3};
    std::memcpy(to, pairs, sizeof pairs);
}
} // namespace

void OversampledClipper::prepare() noexcept
{
    double sum = 0.0;
    for (uint32_t i = 0; i < kTaps; ++i) {
        // The window is exactly 0 at both ends; computed, it leaves a residue of about 1e-17
        // there, which would put a subnormal value at the start of every output.
        const bool end = i == 0 || i == kTaps - 1;
        const double w = end ? 0.0 : 0.42 - 0.5 * std::cos(2.0 * kPi * i / 64.0) + 0.08 * std::cos(4.0 * kPi * i / 64.0);
        const double x = (static_cast<double>(i) - 32.0) * 0.70685834705770345; // 0.225*pi
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
        kernel[i] = w * sinc;
        sum += kernel[i];
    }
    for (double& h : kernel)
        h /= sum;
    const auto tap = [this](uint32_t k) { return k < kTaps ? kernel[k] : 0.0; };
    for (uint32_t m = 0; m < kInputTaps; ++m)
        perPair8(phaseKernel[m], tap(4 * m), tap(4 * m + 1), tap(4 * m + 2), tap(4 * m + 3));
    for (uint32_t q = 0; q < (kTaps - 1) / 4; ++q)
        perPair8(decimationKernel[q], kernel[4 * q + 4], kernel[4 * q + 3], kernel[4 * q + 2], kernel[4 * q + 1]);
    for (Double2& v : upHistory)
        v = splat(0.0);
    for (Double2& v : downHistory)
        v = splat(0.0);
    cachedStyle = cachedCeiling = -1.0f;
    recordRatio = 1.0;
    recordClipDb = maxClipDb;
}

namespace {
KELVORA_CLONED
void clipRun(OversampledClipper& c, float* left, float* right, uint32_t count,
             const OversampledClipper::RunSettings& settings) noexcept
{
    using Clip = OversampledClipper;
    constexpr uint32_t kUpKeep = Clip::kUpKeep, kDownKeep = Clip::kDownKeep, kInputTaps = Clip::kInputTaps;
    // Per-frame constants. T is the clip ceiling, 5, 3 and 1 dB above the ceiling for style
    // 0, 1 and 2; the knee starts at 0.8*T. Divisions by them become multiplications (the
    // divider is the scarcest unit here); results move only in the last bits of a double.
    bool saturating = false;
    bool mixing = false;
    // The two divisions are functions of T and of `character` alone: computed again only
    // when those change.
    double lastT = -1.0, lastInverseKneeRange = 0.0, lastSaturationScale = 0.0;
    float lastCharacter = -1.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const float style = settings.style[i];
        const float ceiling = settings.ceiling[i];
        if (style != c.cachedStyle || ceiling != c.cachedCeiling) {
            c.clipCeiling = std::pow(10.0, (5.0 - 2.0 * static_cast<double>(style)) / 20.0) * static_cast<double>(ceiling);
            c.cachedStyle = style;
            c.cachedCeiling = ceiling;
        }
        Clip::FrameConstants& k = c.frameConstants[i];
        const double T = c.clipCeiling;
        k.knee = 0.8 * T;
        k.kneeRange = T - k.knee;
        if (T != lastT) {
            lastT = T;
            lastInverseKneeRange = 1.0 / k.kneeRange;
        }
        k.inverseKneeRange = lastInverseKneeRange;
        k.mix = (0.35 + 0.325 * static_cast<double>(style)) * static_cast<double>(settings.maximize[i]) * 0.01;
        const double g = static_cast<double>(settings.character[i]) * 0.003;
        if (settings.character[i] != lastCharacter) {
            lastCharacter = settings.character[i];
            lastSaturationScale = g / 1.8;
        }
        k.saturationScale = lastSaturationScale;
        k.dry = 1.0 - g;
        saturating |= g != 0.0;
        mixing |= k.mix != 0.0;
    }

    // Interpolation: the four 4x phases of each frame from the run's inputs (4 * x restores
    // the level lost by zero-stuffing), one phase per lane pair. Two partial sums per phase
    // keep the chains short.
    Double2* upRun = c.upRun;
    for (uint32_t m = 0; m < kUpKeep; ++m)
        upRun[m] = c.upHistory[m];
    for (uint32_t i = 0; i < count; ++i)
        upRun[kUpKeep + i] = Double2{4.0 * static_cast<double>(left[i]), 4.0 * static_cast<double>(right[i])};
    Double2* shaped = &c.downRun[kDownKeep];
    Double8 pk[kInputTaps];
    for (uint32_t m = 0; m < kInputTaps; ++m)
        pk[m] = load8(c.phaseKernel[m]);
    // Each input repeated in all four lane pairs, built once rather than once per use.
    Double8 repeated[kUpKeep + Clip::kMaxRun];
    for (uint32_t m = 0; m < kUpKeep + count; ++m)
        repeated[m] = pairs8(upRun[m]);
    for (uint32_t i = 0; i < count; ++i) {
        const Double2* newest = &upRun[kUpKeep + i]; // newest[-m] is the input m frames back
        const Double8* newestRepeated = &repeated[kUpKeep + i];
        Double8 a = {}, b = {};
        for (uint32_t m = 0; m < 8; ++m) {
            a += pk[m] * *(newestRepeated - m);
            b += pk[m + 8] * *(newestRepeated - m - 8);
        }
        store8(&shaped[4 * i], a + b);
        shaped[4 * i] += Double2{pk[kInputTaps - 1][0], pk[kInputTaps - 1][1]} * *(newest - 16);
    }

    // Saturation, then the soft clip and its mix; every 4x value of the run is independent.
    if (saturating) {
        for (uint32_t i = 0; i < count; ++i) {
            const Clip::FrameConstants& k = c.frameConstants[i];
            const Double8 v = load8(&shaped[4 * i]);
            store8(&shaped[4 * i], tanhV(1.8 * v) * k.saturationScale + k.dry * v);
        }
    }
    if (mixing) {
        Double8 smallestRatio = splatV<Double8>(1.0);
        for (uint32_t i = 0; i < count; ++i) {
            const Clip::FrameConstants& k = c.frameConstants[i];
            const Double8 B = load8(&shaped[4 * i]);
            const Double8 C = absV(B);
            const LaneMask<Double8> above = C > k.knee;
            bool any = false;
            for (int j = 0; j < 8; ++j)
                any |= above[j] != 0;
            if (!any)
                continue; // below the knee E = B
            const Double8 clipped = copySignV(tanhV((C - k.knee) * k.inverseKneeRange) * k.kneeRange + k.knee, B);
            const Double8 D = above ? clipped : B;
            const Double8 E = B + (D - B) * k.mix;
            const Double8 ratio = C > 1e-12 ? absV(E / B) : splatV<Double8>(1.0);
            smallestRatio = minV(smallestRatio, ratio);
            store8(&shaped[4 * i], E);
        }
        // The reduction only grows with a smaller ratio: take the logarithm for a new record.
        double ratio = smallestRatio[0];
        for (int j = 1; j < 8; ++j)
            ratio = std::min(ratio, smallestRatio[j]);
        if (ratio < 1.0) {
            if (c.maxClipDb != c.recordClipDb)
                c.recordRatio = 1.0; // the caller has zeroed it
            if (ratio < c.recordRatio) {
                c.recordRatio = ratio;
                const double clipDb = -20.0 * std::log10(std::max(ratio, 1e-12));
                c.maxClipDb = std::max(c.maxClipDb, static_cast<float>(clipDb));
            }
            c.recordClipDb = c.maxClipDb;
        }
    }

    // Decimation at each frame's phase 0 over the 65 newest 4x values: four partial sums,
    // one per lane pair, over taps 4q + 4 - p.
    for (uint32_t m = 0; m < kDownKeep; ++m)
        c.downRun[m] = c.downHistory[m];
    Double8 hk[(Clip::kTaps - 1) / 4];
    for (uint32_t q = 0; q < (Clip::kTaps - 1) / 4; ++q)
        hk[q] = load8(c.decimationKernel[q]);
    const double h0 = c.kernel[0];
    for (uint32_t i = 0; i < count; ++i) {
        const Double2* newest = &shaped[4 * i]; // newest[-k] is the value k steps older
        const Double2 first = h0 * newest[0];
        Double8 s = {first[0], first[1], 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (uint32_t q = 0; q < (Clip::kTaps - 1) / 4; ++q)
            s += hk[q] * load8(newest - 4 * q - 4);
        // Pairs 0..3 hold the sums over taps 4q+4, 4q+3, 4q+2 and 4q+1.
        const Double2 s0 = {s[0], s[1]}, s3 = {s[2], s[3]}, s2 = {s[4], s[5]}, s1 = {s[6], s[7]};
        const Double2 sum = (s0 + s1) + (s2 + s3);
        left[i] = static_cast<float>(sum[0]);
        right[i] = static_cast<float>(sum[1]);
    }

    // Keep what the next run needs.
    for (uint32_t m = 0; m < kUpKeep; ++m)
        c.upHistory[m] = upRun[count + m];
    for (uint32_t m = 0; m < kDownKeep; ++m)
        c.downHistory[m] = c.downRun[4 * count + m];
}
} // namespace

void OversampledClipper::processRun(float* left, float* right, uint32_t count, const RunSettings& settings) noexcept
{
    clipRun(*this, left, right, count, settings);
}

} // namespace kelvora
