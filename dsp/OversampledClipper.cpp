#include "OversampledClipper.hpp"

#include "Biquad.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

using namespace fastmath;

void OversampledClipper::prepare() noexcept
{
    double sum = 0.0;
    for (uint32_t i = 0; i < kTaps; ++i) {
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / 64.0) + 0.08 * std::cos(4.0 * kPi * i / 64.0);
        const double x = (static_cast<double>(i) - 32.0) * 0.70685834705770345; // 0.225*pi
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
        kernel[i] = w * sinc;
        sum += kernel[i];
    }
    for (double& h : kernel)
        h /= sum;
    for (uint32_t m = 0; m < kInputTaps; ++m)
        for (uint32_t j = 0; j < 4; ++j)
            phaseKernel[m][j] = splat(j + 4 * m < kTaps ? kernel[j + 4 * m] : 0.0);
    for (uint32_t k = 0; k < kTaps; ++k)
        decimationKernel[k] = splat(kernel[k]);
    for (Double2& v : upHistory)
        v = splat(0.0);
    for (Double2& v : downHistory)
        v = splat(0.0);
    cachedStyle = cachedCeiling = -1.0f;
    recordRatio = 1.0;
    recordClipDb = maxClipDb;
}

void OversampledClipper::processRun(float* left, float* right, uint32_t count, const RunSettings& settings) noexcept
{
    // Per-frame constants. T is the clip ceiling, 5, 3 and 1 dB above the ceiling for style
    // 0, 1 and 2; the knee starts at 0.8*T. Divisions by them become multiplications (the
    // divider is the scarcest unit here); results move only in the last bits of a double.
    bool saturating = false;
    bool mixing = false;
    for (uint32_t i = 0; i < count; ++i) {
        const float style = settings.style[i];
        const float ceiling = settings.ceiling[i];
        if (style != cachedStyle || ceiling != cachedCeiling) {
            clipCeiling = std::pow(10.0, (5.0 - 2.0 * static_cast<double>(style)) / 20.0) * static_cast<double>(ceiling);
            cachedStyle = style;
            cachedCeiling = ceiling;
        }
        FrameConstants& k = frameConstants[i];
        const double T = clipCeiling;
        k.knee = 0.8 * T;
        k.kneeRange = T - k.knee;
        k.inverseKneeRange = 1.0 / k.kneeRange;
        k.mix = (0.35 + 0.325 * static_cast<double>(style)) * static_cast<double>(settings.maximize[i]) * 0.01;
        const double g = static_cast<double>(settings.character[i]) * 0.003;
        k.saturationScale = g / 1.8;
        k.dry = 1.0 - g;
        saturating |= g != 0.0;
        mixing |= k.mix != 0.0;
    }

    // Interpolation: the four 4x phases of each frame from the run's inputs (4 * x restores
    // the level lost by zero-stuffing). Two partial sums per phase keep the chains short.
    for (uint32_t m = 0; m < kUpKeep; ++m)
        upRun[m] = upHistory[m];
    for (uint32_t i = 0; i < count; ++i)
        upRun[kUpKeep + i] = Double2{4.0 * static_cast<double>(left[i]), 4.0 * static_cast<double>(right[i])};
    Double2* shaped = &downRun[kDownKeep];
    for (uint32_t i = 0; i < count; ++i) {
        const Double2* newest = &upRun[kUpKeep + i]; // newest[-m] is the input m frames back
        Double2 a[4] = {splat(0.0), splat(0.0), splat(0.0), splat(0.0)};
        Double2 b[4] = {splat(0.0), splat(0.0), splat(0.0), splat(0.0)};
        for (uint32_t m = 0; m < 8; ++m) {
            const Double2 x0 = *(newest - m), x1 = *(newest - m - 8);
            for (int j = 0; j < 4; ++j) {
                a[j] += phaseKernel[m][j] * x0;
                b[j] += phaseKernel[m + 8][j] * x1;
            }
        }
        Double2* v = &shaped[4 * i];
        for (int j = 0; j < 4; ++j)
            v[j] = a[j] + b[j];
        v[0] += phaseKernel[kInputTaps - 1][0] * *(newest - 16);
    }

    // Saturation, then the soft clip and its mix; every 4x value of the run is independent.
    if (saturating) {
        for (uint32_t i = 0; i < count; ++i) {
            const FrameConstants& k = frameConstants[i];
            Double2* v = &shaped[4 * i];
            for (int j = 0; j < 4; ++j)
                v[j] = tanh2v(1.8 * v[j]) * k.saturationScale + k.dry * v[j];
        }
    }
    if (mixing) {
        Double2 smallestRatio = splat(1.0);
        for (uint32_t i = 0; i < count; ++i) {
            const FrameConstants& k = frameConstants[i];
            Double2* B = &shaped[4 * i];
            Int2 clipping = Int2{0, 0};
            for (int j = 0; j < 4; ++j)
                clipping |= abs2(B[j]) > k.knee;
            if (!anyLane(clipping))
                continue; // below the knee E = B
            for (int j = 0; j < 4; ++j) {
                const Double2 C = abs2(B[j]);
                const Int2 above = C > k.knee;
                const Double2 clipped = copySign2(tanh2v((C - k.knee) * k.inverseKneeRange) * k.kneeRange + k.knee, B[j]);
                const Double2 D = above ? clipped : B[j];
                const Double2 E = B[j] + (D - B[j]) * k.mix;
                const Double2 ratio = C > 1e-12 ? abs2(E / B[j]) : splat(1.0);
                smallestRatio = min2(smallestRatio, ratio);
                B[j] = E;
            }
        }
        // The reduction only grows with a smaller ratio: take the logarithm for a new record.
        const double ratio = std::min(smallestRatio[0], smallestRatio[1]);
        if (ratio < 1.0) {
            if (maxClipDb != recordClipDb)
                recordRatio = 1.0; // the caller has zeroed it
            if (ratio < recordRatio) {
                recordRatio = ratio;
                const double clipDb = -20.0 * std::log10(std::max(ratio, 1e-12));
                maxClipDb = std::max(maxClipDb, static_cast<float>(clipDb));
            }
            recordClipDb = maxClipDb;
        }
    }

    // Decimation at each frame's phase 0 over the 65 newest 4x values (four partial sums).
    for (uint32_t m = 0; m < kDownKeep; ++m)
        downRun[m] = downHistory[m];
    const Double2* hk = decimationKernel;
    for (uint32_t i = 0; i < count; ++i) {
        const Double2* newest = &shaped[4 * i]; // newest[-k] is the value k steps older
        Double2 s0 = hk[0] * newest[0], s1 = splat(0.0), s2 = splat(0.0), s3 = splat(0.0);
        for (uint32_t k = 1; k < kTaps; k += 4) {
            s1 += hk[k] * *(newest - k);
            s2 += hk[k + 1] * *(newest - k - 1);
            s3 += hk[k + 2] * *(newest - k - 2);
            s0 += hk[k + 3] * *(newest - k - 3);
        }
        const Double2 sum = (s0 + s1) + (s2 + s3);
        left[i] = static_cast<float>(sum[0]);
        right[i] = static_cast<float>(sum[1]);
    }

    // Keep what the next run needs.
    for (uint32_t m = 0; m < kUpKeep; ++m)
        upHistory[m] = upRun[count + m];
    for (uint32_t m = 0; m < kDownKeep; ++m)
        downHistory[m] = downRun[4 * count + m];
}

} // namespace kelvora
