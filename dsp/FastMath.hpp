#pragma once
// Branch-free exp, natural log and tanh on vectors of 2, 4 or 8 doubles (GCC/Clang vector
// extension; every lane computes exactly what it would alone), accurate to a few units in
// the last place of a double, plus small lane helpers and a two-lane OnePole. The log table
// is filled during static initialisation, so nothing that runs before main() may use log2v.
// The chain's per-sample level
// conversions and saturation use them: their results are rounded to float or feed float
// samples, so they agree with the standard library's to float precision while running
// two lanes at once without a library call.
#include "Biquad.hpp"

#include <algorithm>
#include <cstdint>

// Wide vectors only ever live inside inlined code; no function boundary carries them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Marks a function compiled once per instruction set and chosen at load time. The libraries
// using it are built without contraction into fused multiply-add (KELVORA_EXACT_ARITHMETIC),
// so every copy rounds exactly like the baseline one. Clang rejects the wide vectors the inlined
// helpers pass around once a copy's instruction set differs from theirs, so a Clang build
// (only the fuzzing one) keeps the baseline copy alone.
#if defined(__clang__)
#define KELVORA_CLONED
#else
#define KELVORA_CLONED __attribute__((target_clones("avx512f", "avx2", "avx", "default")))
#endif

namespace kelvora {

typedef double Double2 __attribute__((vector_size(16)));
typedef int64_t Int2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

namespace fastmath {

constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLog2e = 1.4426950408889634;
constexpr double kRoundMagic = 6755399441055744.0;            // 1.5 * 2^52
constexpr int64_t kRoundMagicBits = 0x4338000000000000LL;

inline Double2 splat(double x) noexcept { return Double2{x, x}; }

// Lane-wise helpers for any double vector type V (Double2, Double4, Double8): every lane
// performs the same IEEE operations whatever the width, so a wider type only runs more
// lanes at once and never changes a result.
template <typename V>
using LaneMask = decltype(V{} < V{});

template <typename V>
__attribute__((always_inline)) inline V splatV(double x) noexcept
{
    return V{} + x; // 0 + x is x for every value used here
}

template <typename V>
__attribute__((always_inline)) inline V absV(const V& x) noexcept
{
    return reinterpret_cast<V>(reinterpret_cast<LaneMask<V>>(x) & 0x7FFFFFFFFFFFFFFFLL);
}

template <typename V>
__attribute__((always_inline)) inline V copySignV(const V& magnitude, const V& sign) noexcept
{
    const int64_t signBit = INT64_MIN;
    return reinterpret_cast<V>((reinterpret_cast<LaneMask<V>>(magnitude) & ~signBit) |
                               (reinterpret_cast<LaneMask<V>>(sign) & signBit));
}

template <typename V>
__attribute__((always_inline)) inline V minV(const V& a, const V& b) noexcept { return a < b ? a : b; }
template <typename V>
__attribute__((always_inline)) inline V maxV(const V& a, const V& b) noexcept { return a > b ? a : b; }

// e^x for |x| up to about 708.
template <typename V>
__attribute__((always_inline)) inline V expV(const V& xIn) noexcept
{
    const V x = maxV(minV(xIn, splatV<V>(708.0)), splatV<V>(-708.0));
    V kf = x * kLog2e + kRoundMagic; // round to nearest in the low mantissa bits
    const LaneMask<V> k = reinterpret_cast<LaneMask<V>>(kf) - kRoundMagicBits;
    kf -= kRoundMagic;
    const V r = (x - kf * kLn2Hi) - kf * kLn2Lo; // |r| <= ln2/2
    // Taylor series to r^13 (truncation below 5e-18), evaluated in Estrin's scheme so
    // the dependency chain is short.
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V q01 = 1.0 + r;
    const V q23 = 0.5 + r * (1.0 / 6.0);
    const V q45 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const V q67 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const V q89 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const V q1011 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const V q1213 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const V low = q01 + r2 * q23;
    const V mid = q45 + r2 * q67;
    const V high = (q89 + r2 * q1011) + r4 * q1213;
    const V p = low + r4 * (mid + r4 * high);
    const V scale = reinterpret_cast<V>((k + 1023) << 52);
    return p * scale;
}

template <typename V>
__attribute__((always_inline)) inline V tanhV(const V& x) noexcept
{
    const V ax = minV(absV(x), splatV<V>(20.0)); // tanh(20) rounds to 1
    const V t = expV(ax * -2.0);
    return copySignV((1.0 - t) / (1.0 + t), x);
}

inline Double2 abs2(Double2 x) noexcept { return absV(x); }
inline Double2 copySign2(Double2 magnitude, Double2 sign) noexcept { return copySignV(magnitude, sign); }
inline Double2 min2(Double2 a, Double2 b) noexcept { return minV(a, b); }
inline Double2 max2(Double2 a, Double2 b) noexcept { return maxV(a, b); }
inline Double2 exp2v(Double2 x) noexcept { return expV(x); }

// Table for log2v: for the 128 intervals of the mantissa's top 7 bits, a reciprocal of the
// interval's centre and minus the logarithm of that reciprocal (filled at start-up).
struct LogTable {
    double reciprocal[128];
    double negLogReciprocal[128];
};
extern const LogTable kLogTable;

// Natural logarithm of positive normal numbers, without a division: x = 2^e * m,
// m * reciprocal(m's interval) = 1 + r with |r| < 1/200, log1p(r) by its series to r^7.
inline Double2 log2v(Double2 x) noexcept
{
    const Int2 bits = reinterpret_cast<Int2>(x);
    const Int2 e = ((bits >> 52) & 0x7FF) - 1023;
    const Double2 m = reinterpret_cast<Double2>((bits & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL); // [1, 2)
    const Int2 index = (bits >> 45) & 127;
    const Double2 reciprocal = {kLogTable.reciprocal[index[0]], kLogTable.reciprocal[index[1]]};
    const Double2 offset = {kLogTable.negLogReciprocal[index[0]], kLogTable.negLogReciprocal[index[1]]};
    const Double2 ed = reinterpret_cast<Double2>(e + kRoundMagicBits) - kRoundMagic;
    const Double2 r = m * reciprocal - 1.0;
    const Double2 r2 = r * r;
    const Double2 r4 = r2 * r2;
    // r - r^2/2 + r^3/3 - ... + r^7/7 in Estrin's scheme (truncation below 1e-19).
    const Double2 c23 = -0.5 + r * (1.0 / 3.0);
    const Double2 c45 = -0.25 + r * 0.2;
    const Double2 c67 = (-1.0 / 6.0) + r * (1.0 / 7.0);
    const Double2 tail = r2 * (c23 + r2 * c45 + r4 * c67);
    return (ed * kLn2Hi + offset) + (r + (tail + ed * kLn2Lo));
}

// Natural logarithm of positive normal numbers in every lane of V, exactly as log2v.
template <typename V>
__attribute__((always_inline)) inline V logV(const V& x) noexcept
{
    constexpr int kLanes = sizeof(V) / sizeof(double);
    const LaneMask<V> bits = reinterpret_cast<LaneMask<V>>(x);
    const LaneMask<V> e = ((bits >> 52) & 0x7FF) - 1023;
    const V m = reinterpret_cast<V>((bits & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL); // [1, 2)
    const LaneMask<V> index = (bits >> 45) & 127;
    V reciprocal, offset;
    for (int j = 0; j < kLanes; ++j) {
        reciprocal[j] = kLogTable.reciprocal[index[j]];
        offset[j] = kLogTable.negLogReciprocal[index[j]];
    }
    const V ed = reinterpret_cast<V>(e + kRoundMagicBits) - kRoundMagic;
    const V r = m * reciprocal - 1.0;
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V c23 = -0.5 + r * (1.0 / 3.0);
    const V c45 = -0.25 + r * 0.2;
    const V c67 = (-1.0 / 6.0) + r * (1.0 / 7.0);
    const V tail = r2 * (c23 + r2 * c45 + r4 * c67);
    return (ed * kLn2Hi + offset) + (r + (tail + ed * kLn2Lo));
}

inline Double2 tanh2v(Double2 x) noexcept { return tanhV(x); }

inline bool anyLane(Int2 mask) noexcept { return (mask[0] | mask[1]) != 0; }

// c ? a : b without a branch, for choices that flip often and unpredictably, where a
// mispredicted jump costs more than computing both sides.
inline double selectDouble(bool c, double a, double b) noexcept
{
    uint64_t ua, ub;
    __builtin_memcpy(&ua, &a, 8);
    __builtin_memcpy(&ub, &b, 8);
    const uint64_t mask = 0u - static_cast<uint64_t>(c);
    const uint64_t r = (ua & mask) | (ub & ~mask);
    double out;
    __builtin_memcpy(&out, &r, 8);
    return out;
}

// std::clamp for ordered (non-NaN) values, as min/max instructions instead of jumps.
template <typename T>
inline T clampFast(T v, T lo, T hi) noexcept
{
    return std::min(std::max(v, lo), hi);
}

// Scalar conveniences on lane 0.
inline double fastExp(double x) noexcept { return exp2v(splat(x))[0]; }
inline double fastLog10(double x) noexcept { return log2v(splat(x))[0] * 0.43429448190325176; }
inline double fastPow10(double x) noexcept { return exp2v(splat(x * 2.302585092994046))[0]; }

} // namespace fastmath

// A OnePole per lane (left, right) with one coefficient: y <- y + (x - y) * c in each lane.
struct StereoOnePole {
    Double2 y = {0.0, 0.0};
    Double2 c = {1.0, 1.0};

    void reset() noexcept { y = fastmath::splat(0.0); }
    void setCoefficient(double coefficient) noexcept { c = fastmath::splat(coefficient); }
    Double2 process(Double2 x) noexcept
    {
        y += (x - y) * c;
        y = flush(y);
        return y;
    }

    // Each lane below kFlushBelow set to exactly 0, as OnePole does.
    static Double2 flush(Double2 v) noexcept
    {
        const Int2 tiny = fastmath::abs2(v) < kFlushBelow;
        if (KELVORA_RARELY((tiny[0] | tiny[1]) != 0)) {
            KELVORA_KEEP_JUMP();
            return tiny ? fastmath::splat(0.0) : v;
        }
        return v;
    }
};

} // namespace kelvora

#pragma GCC diagnostic pop
