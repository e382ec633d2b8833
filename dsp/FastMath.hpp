#pragma once
// Branch-free exp, natural log and tanh on pairs of doubles (GCC/Clang vector extension),
// accurate to a few units in the last place of a double, plus small lane helpers and a
// two-lane OnePole. The log table is filled during static initialisation, so nothing
// that runs before main() may use log2v. The chain's per-sample level
// conversions and saturation use them: their results are rounded to float or feed float
// samples, so they agree with the standard library's to float precision while running
// two lanes at once without a library call.
#include <algorithm>
#include <cstdint>

namespace kelvora {

typedef double Double2 __attribute__((vector_size(16)));
typedef int64_t Int2 __attribute__((vector_size(16)));

namespace fastmath {

constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLog2e = 1.4426950408889634;
constexpr double kRoundMagic = 6755399441055744.0;            // 1.5 * 2^52
constexpr int64_t kRoundMagicBits = 0x4338000000000000LL;

inline Double2 splat(double x) noexcept { return Double2{x, x}; }

inline Double2 abs2(Double2 x) noexcept
{
    return reinterpret_cast<Double2>(reinterpret_cast<Int2>(x) & Int2{0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL});
}

inline Double2 copySign2(Double2 magnitude, Double2 sign) noexcept
{
    const Int2 signBit = Int2{INT64_MIN, INT64_MIN};
    return reinterpret_cast<Double2>((reinterpret_cast<Int2>(magnitude) & ~signBit) |
                                     (reinterpret_cast<Int2>(sign) & signBit));
}

inline Double2 min2(Double2 a, Double2 b) noexcept { return a < b ? a : b; }
inline Double2 max2(Double2 a, Double2 b) noexcept { return a > b ? a : b; }

// e^x for |x| up to about 708.
inline Double2 exp2v(Double2 x) noexcept
{
    x = max2(min2(x, splat(708.0)), splat(-708.0));
    Double2 kf = x * kLog2e + kRoundMagic; // round to nearest in the low mantissa bits
    const Int2 k = reinterpret_cast<Int2>(kf) - kRoundMagicBits;
    kf -= kRoundMagic;
    const Double2 r = (x - kf * kLn2Hi) - kf * kLn2Lo; // |r| <= ln2/2
    // Taylor series to r^13 (truncation below 5e-18), evaluated in Estrin's scheme so
    // the dependency chain is short.
    const Double2 r2 = r * r;
    const Double2 r4 = r2 * r2;
    const Double2 q01 = 1.0 + r;
    const Double2 q23 = 0.5 + r * (1.0 / 6.0);
    const Double2 q45 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const Double2 q67 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const Double2 q89 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const Double2 q1011 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const Double2 q1213 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const Double2 low = q01 + r2 * q23;
    const Double2 mid = q45 + r2 * q67;
    const Double2 high = (q89 + r2 * q1011) + r4 * q1213;
    const Double2 p = low + r4 * (mid + r4 * high);
    const Double2 scale = reinterpret_cast<Double2>((k + 1023) << 52);
    return p * scale;
}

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

inline Double2 tanh2v(Double2 x) noexcept
{
    const Double2 ax = min2(abs2(x), splat(20.0)); // tanh(20) rounds to 1
    const Double2 t = exp2v(ax * -2.0);
    return copySign2((1.0 - t) / (1.0 + t), x);
}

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
        return y;
    }
};

} // namespace kelvora
