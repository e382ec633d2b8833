// estimateTruePeak: the four-times-oversampled peak of a master. Each interpolated value is
// y = sum over t of x[n - 23 + t] * kernel[t], accumulated in double in tap order from 0,
// exactly as written; only the schedule differs. A stretch of frames is filtered for the
// three fractional positions at once with the running sums held in registers, at the vector
// width of the processor (one copy per instruction set, chosen at start-up). No copy uses
// fused multiply-add, so every machine computes the same sums.
#include "Proposal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelvora {

namespace {

constexpr int kTaps = 48;
constexpr std::ptrdiff_t kBefore = 23; // taps reaching back from frame n; 24 reach forward

// Interpolation kernels for the positions 0.25, 0.5 and 0.75 between two samples, each
// normalised to unity gain at DC.
struct TruePeakKernels {
    double taps[3][kTaps];
    // Largest gain any kernel can have: no interpolated value exceeds this times the
    // largest magnitude under the kernel (with a margin for rounding).
    double gainBound = 0.0;

    TruePeakKernels()
    {
        const double pi = 3.14159265358979323846;
        for (int k = 0; k < 3; ++k) {
            const double f = 0.25 * (k + 1);
            double sum = 0.0;
            for (int t = 0; t < kTaps; ++t) {
                const double a = f + 23.0 - t;
                const double pa = pi * a;
                const double sinc = std::fabs(pa) < 1e-12 ? 1.0 : std::sin(pa) / pa;
                const double w = 0.42 + 0.5 * std::cos(pi * a / 25.0) + 0.08 * std::cos(2.0 * pi * a / 25.0);
                taps[k][t] = sinc * w;
                sum += taps[k][t];
            }
            double absSum = 0.0;
            for (int t = 0; t < kTaps; ++t) {
                taps[k][t] /= sum;
                absSum += std::fabs(taps[k][t]);
            }
            gainBound = std::max(gainBound, absSum * (1.0 + 1e-9));
        }
    }
};

const TruePeakKernels& kernels()
{
    static const TruePeakKernels k;
    return k;
}

// Largest |y| over outputs 0 .. count - 1 of a zero-padded window (output n reads
// window[n .. n + 47]) for the three kernels. V is a vector of doubles; each of the U
// groups of lanes holds consecutive outputs, and every lane adds its taps in the plain order.
template <typename V, int U>
__attribute__((always_inline)) inline double windowPeak(const double* window, std::ptrdiff_t count,
                                                        const TruePeakKernels& k)
{
    constexpr int kLanes = sizeof(V) / sizeof(double);
    V best = {};
    std::ptrdiff_t n = 0;
    for (; n + U * kLanes <= count; n += U * kLanes) {
        V a0[U] = {}, a1[U] = {}, a2[U] = {};
        for (int t = 0; t < kTaps; ++t) {
            const V k0 = V{} + k.taps[0][t], k1 = V{} + k.taps[1][t], k2 = V{} + k.taps[2][t];
            for (int u = 0; u < U; ++u) {
                V x;
                std::memcpy(&x, window + n + u * kLanes + t, sizeof x);
                a0[u] += x * k0;
                a1[u] += x * k1;
                a2[u] += x * k2;
            }
        }
        for (int u = 0; u < U; ++u)
            for (const V& a : {a0[u], a1[u], a2[u]}) {
                const V magnitude = a < 0.0 ? -a : a;
                best = best < magnitude ? magnitude : best;
            }
    }
    double peak = 0.0;
    for (int j = 0; j < kLanes; ++j)
        peak = std::max(peak, best[j]);
    for (; n < count; ++n)
        for (const auto& kernel : k.taps) {
            double y = 0.0;
            for (int t = 0; t < kTaps; ++t)
                y += window[n + t] * kernel[t];
            peak = std::max(peak, std::fabs(y));
        }
    return peak;
}

// The whole estimate: the sample peak, then block by block each channel copied into a
// zero-padded window of doubles (so the filter runs over contiguous memory without edge
// tests) and filtered unless the block is too quiet to reach the peak found so far.
template <typename V, int U>
__attribute__((always_inline)) inline double truePeakOf(const float* samples, std::ptrdiff_t frames,
                                                        const TruePeakKernels& k)
{
    constexpr std::ptrdiff_t kBlock = 1024;
    float samplePeak = 0.0f;
    for (std::ptrdiff_t i = 0; i < 2 * frames; ++i) {
        const float magnitude = std::fabs(samples[i]);
        samplePeak = samplePeak < magnitude ? magnitude : samplePeak;
    }
    double peak = samplePeak;

    alignas(64) double left[kBlock + kTaps], right[kBlock + kTaps];
    for (std::ptrdiff_t start = 0; start < frames; start += kBlock) {
        const std::ptrdiff_t count = std::min(kBlock, frames - start);
        const std::ptrdiff_t first = start - kBefore;
        const std::ptrdiff_t length = count + kTaps - 1;
        // Frames [from, to) of the window lie inside the buffer; the rest is zero.
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -first);
        const std::ptrdiff_t to = std::min(length, frames - first);
        float loudL = 0.0f, loudR = 0.0f;
        for (std::ptrdiff_t j = 0; j < from; ++j)
            left[j] = right[j] = 0.0;
        const float* in = samples + 2 * (first + from);
        for (std::ptrdiff_t j = from; j < to; ++j, in += 2) {
            left[j] = in[0];
            right[j] = in[1];
            const float l = std::fabs(in[0]), r = std::fabs(in[1]);
            loudL = loudL < l ? l : loudL;
            loudR = loudR < r ? r : loudR;
        }
        for (std::ptrdiff_t j = to; j < length; ++j)
            left[j] = right[j] = 0.0;
        if (loudL * k.gainBound > peak)
            peak = std::max(peak, windowPeak<V, U>(left, count, k));
        if (loudR * k.gainBound > peak)
            peak = std::max(peak, windowPeak<V, U>(right, count, k));
    }
    return peak;
}

typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

// Three running sums per group plus the loaded samples and the three taps fit the register
// file of each set: 16 registers for SSE2 and AVX, 32 for AVX-512.
__attribute__((target("avx512f"))) double truePeakAvx512(const float* x, std::ptrdiff_t n, const TruePeakKernels& k)
{
    return truePeakOf<Double8, 4>(x, n, k);
}

__attribute__((target("avx"))) double truePeakAvx(const float* x, std::ptrdiff_t n, const TruePeakKernels& k)
{
    return truePeakOf<Double4, 3>(x, n, k);
}

double truePeakBaseline(const float* x, std::ptrdiff_t n, const TruePeakKernels& k)
{
    return truePeakOf<Double2, 3>(x, n, k);
}

using TruePeakOf = double (*)(const float*, std::ptrdiff_t, const TruePeakKernels&);

TruePeakOf chooseTruePeak()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return truePeakAvx512;
    if (__builtin_cpu_supports("avx"))
        return truePeakAvx;
    return truePeakBaseline;
}

} // namespace

float estimateTruePeak(const ensemble::Audio& audio)
{
    static const TruePeakOf truePeakOfAudio = chooseTruePeak();
    return static_cast<float>(
        truePeakOfAudio(audio.samples.data(), static_cast<std::ptrdiff_t>(audio.frames()), kernels()));
}

} // namespace kelvora
