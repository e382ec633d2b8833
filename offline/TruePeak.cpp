// The four-times-oversampled peak of a master. Each interpolated value is
// y = sum over t of x[n - 23 + t] * kernel[t], accumulated in double in tap order from 0,
// exactly as written; only the schedule differs. The stream is cut into blocks of 1024
// outputs counted from its first frame, each filtered once the 24 frames after it arrived
// (or the stream ended, zeros standing in for what follows), unless the block is too quiet
// to beat the peak found so far: the maximum is the same however the frames were fed. A stretch of frames is filtered for the
// three fractional positions at once with the running sums held in registers, at the vector
// width of the processor (one copy per instruction set, chosen at start-up). No copy uses
// fused multiply-add, so every machine computes the same sums.
#include "TruePeak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace kelvora {

namespace {

constexpr int kTaps = TruePeakScanner::kTaps;
constexpr std::ptrdiff_t kBefore = TruePeakScanner::kBefore;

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

// One block of the scan: outputs 0 .. count - 1 of the zero-padded windows `left` and
// `right` (output n reads window[n .. n + 47]), filtered unless the block is too quiet to
// reach the peak found so far. `loudL` and `loudR` are the largest magnitudes in the windows.
template <typename V, int U>
__attribute__((always_inline)) inline double blockPeak(const double* left, const double* right, std::ptrdiff_t count,
                                                       float loudL, float loudR, double peak, const TruePeakKernels& k)
{
    if (loudL * k.gainBound > peak)
        peak = std::max(peak, windowPeak<V, U>(left, count, k));
    if (loudR * k.gainBound > peak)
        peak = std::max(peak, windowPeak<V, U>(right, count, k));
    return peak;
}

typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

// Three running sums per group plus the loaded samples and the three taps fit the register
// file of each set: 16 registers for SSE2 and AVX, 32 for AVX-512.
__attribute__((target("avx512f"))) double blockPeakAvx512(const double* l, const double* r, std::ptrdiff_t n,
                                                          float loudL, float loudR, double peak,
                                                          const TruePeakKernels& k)
{
    return blockPeak<Double8, 4>(l, r, n, loudL, loudR, peak, k);
}

__attribute__((target("avx"))) double blockPeakAvx(const double* l, const double* r, std::ptrdiff_t n, float loudL,
                                                   float loudR, double peak, const TruePeakKernels& k)
{
    return blockPeak<Double4, 3>(l, r, n, loudL, loudR, peak, k);
}

double blockPeakBaseline(const double* l, const double* r, std::ptrdiff_t n, float loudL, float loudR, double peak,
                         const TruePeakKernels& k)
{
    return blockPeak<Double2, 3>(l, r, n, loudL, loudR, peak, k);
}

using BlockPeak = double (*)(const double*, const double*, std::ptrdiff_t, float, float, double,
                             const TruePeakKernels&);

BlockPeak chooseBlockPeak()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return blockPeakAvx512;
    if (__builtin_cpu_supports("avx"))
        return blockPeakAvx;
    return blockPeakBaseline;
}

float largestMagnitude(const double* x, std::ptrdiff_t n) noexcept
{
    float loud = 0.0f;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const float magnitude = static_cast<float>(std::fabs(x[j]));
        loud = loud < magnitude ? magnitude : loud;
    }
    return loud;
}

} // namespace

void TruePeakScanner::reset() noexcept
{
    std::fill_n(left, kBefore, 0.0);
    std::fill_n(right, kBefore, 0.0);
    filled = kBefore;
    samplePeak = 0.0f;
    peak = 0.0;
}

void TruePeakScanner::filterBlock(std::ptrdiff_t count) noexcept
{
    static const BlockPeak blockPeakOf = chooseBlockPeak();
    const std::ptrdiff_t length = count + kTaps - 1;
    peak = blockPeakOf(left, right, count, largestMagnitude(left, length), largestMagnitude(right, length),
                       std::max(peak, static_cast<double>(samplePeak)), kernels());
}

void TruePeakScanner::push(const float* interleaved, std::size_t frames) noexcept
{
    constexpr std::ptrdiff_t kWindow = kBlock + kTaps - 1;
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, static_cast<std::size_t>(kWindow - filled));
        float loud = samplePeak;
        for (std::size_t j = 0; j < n; ++j) {
            const float l = interleaved[2 * j], r = interleaved[2 * j + 1];
            left[filled + static_cast<std::ptrdiff_t>(j)] = l;
            right[filled + static_cast<std::ptrdiff_t>(j)] = r;
            const float magnitude = std::max(std::fabs(l), std::fabs(r));
            loud = loud < magnitude ? magnitude : loud;
        }
        samplePeak = loud;
        filled += static_cast<std::ptrdiff_t>(n);
        interleaved += 2 * n;
        frames -= n;
        if (filled == kWindow) {
            filterBlock(kBlock);
            // The next block's window starts 23 frames before it.
            std::copy(left + kBlock, left + kWindow, left);
            std::copy(right + kBlock, right + kWindow, right);
            filled = kWindow - kBlock;
        }
    }
}

float TruePeakScanner::finish() noexcept
{
    // Frames from the current block's start on; the stream ends after them, so the windows
    // are padded with zeros.
    while (filled > kBefore) {
        const std::ptrdiff_t count = std::min<std::ptrdiff_t>(kBlock, filled - kBefore);
        std::fill(left + filled, left + count + kTaps - 1, 0.0);
        std::fill(right + filled, right + count + kTaps - 1, 0.0);
        filterBlock(count);
        if (count < kBlock)
            break;
        std::copy(left + kBlock, left + kBlock + kTaps - 1, left);
        std::copy(right + kBlock, right + kBlock + kTaps - 1, right);
        filled -= kBlock;
    }
    const float result = static_cast<float>(std::max(peak, static_cast<double>(samplePeak)));
    reset();
    return result;
}

float estimateTruePeak(const ensemble::Audio& audio)
{
    auto scanner = std::make_unique<TruePeakScanner>();
    scanner->push(audio.samples.data(), audio.frames());
    return scanner->finish();
}

} // namespace kelvora
