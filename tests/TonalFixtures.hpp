#pragma once
// Mixes of known tone for the tonal-profile tests. Four stationary multi-sine components, one
// per band of the loudness meter (sines at 30-100 Hz, 200-450 Hz, 800-2200 Hz and 6-16 kHz,
// log-spaced, fixed random phases, falling 4.5 dB per octave like produced music).
// The meter's four band energies of a sum of components are the sums of the components'
// energies (sines of different frequencies do not interfere over seconds), so the levels that
// make the engine's own meter read a given set of shares solve a 4x4 linear system; a second
// pass removes what the approximation left.
#include "Audio.hpp"
#include "LoudnessMeter.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kelvora::tonal {

struct Components {
    uint32_t rate = 44100;
    std::array<std::vector<float>, 4> band; // mono signals of equal length
};

inline Components makeComponents(uint32_t rate, double seconds)
{
    // Each component keeps clear of the meter's split frequencies, so that it reads mostly in
    // its own band and any share the meter can show stays within reach.
    constexpr double kFrom[4] = {30.0, 200.0, 800.0, 6000.0};
    constexpr double kTo[4] = {100.0, 450.0, 2200.0, 16000.0};
    constexpr int kSinesPerBand = 32;
    Components c;
    c.rate = rate;
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    uint32_t seed = 12345u;
    for (int b = 0; b < 4; ++b) {
        std::vector<double> sum(frames, 0.0);
        for (int i = 0; i < kSinesPerBand; ++i) {
            const double f = kFrom[b] * std::pow(kTo[b] / kFrom[b], (i + 0.5) / kSinesPerBand);
            const double amplitude = std::pow(10.0, -4.5 * std::log2(f / 1000.0) / 20.0);
            seed = seed * 1664525u + 1013904223u;
            const double phase = 6.283185307179586 * (seed >> 8) / 16777216.0;
            const double step = 6.283185307179586 * f / rate;
            for (std::size_t n = 0; n < frames; ++n)
                sum[n] += amplitude * std::sin(phase + step * static_cast<double>(n));
        }
        c.band[b].assign(sum.begin(), sum.end());
    }
    return c;
}

// Stereo mix (both channels alike) of the components at the given linear gains.
inline ensemble::Audio mixOf(const Components& c, const std::array<double, 4>& gains)
{
    ensemble::Audio a;
    a.sampleRate = c.rate;
    const std::size_t frames = c.band[0].size();
    a.samples.resize(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        double x = 0.0;
        for (int b = 0; b < 4; ++b)
            x += gains[b] * c.band[b][n];
        a.samples[2 * n] = a.samples[2 * n + 1] = static_cast<float>(x);
    }
    return a;
}

inline std::array<double, 4> meterBands(const ensemble::Audio& a)
{
    LoudnessMeter m;
    m.reset(a.sampleRate);
    for (std::size_t n = 0; n < a.frames(); ++n)
        m.push(2, a.samples[2 * n], a.samples[2 * n + 1]);
    const LoudnessReading r = m.read();
    return {r.bandEnergy[0], r.bandEnergy[1], r.bandEnergy[2], r.bandEnergy[3]};
}

// Solves m x = y by Gaussian elimination with partial pivoting.
inline std::array<double, 4> solve4(std::array<std::array<double, 4>, 4> m, std::array<double, 4> y)
{
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col]))
                pivot = r;
        std::swap(m[col], m[pivot]);
        std::swap(y[col], y[pivot]);
        for (int r = col + 1; r < 4; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int k = col; k < 4; ++k)
                m[r][k] -= f * m[col][k];
            y[r] -= f * y[col];
        }
    }
    std::array<double, 4> x{};
    for (int r = 3; r >= 0; --r) {
        double v = y[r];
        for (int k = r + 1; k < 4; ++k)
            v -= m[r][k] * x[k];
        x[r] = v / m[r][r];
    }
    return x;
}

// Gains that make the meter read `shares` (summing to 1) at an RMS of about `rms`. Throws when
// no mix of the four components reads those shares (a component would need negative energy).
inline std::array<double, 4> matchedGains(const Components& c, const double shares[4], double rms = 0.05)
{
    // m[j][k]: band j of component k alone, at unit gain.
    std::array<std::array<double, 4>, 4> m{};
    for (int k = 0; k < 4; ++k) {
        std::array<double, 4> unit{};
        unit[k] = 1.0;
        const std::array<double, 4> e = meterBands(mixOf(c, unit));
        for (int j = 0; j < 4; ++j)
            m[j][k] = e[j];
    }
    std::array<double, 4> want{};
    for (int j = 0; j < 4; ++j)
        want[j] = shares[j];
    std::array<double, 4> energy = solve4(m, want);
    for (int pass = 0; pass < 2; ++pass) {
        for (double e : energy)
            if (!(e > 0.0))
                throw std::runtime_error("these shares are out of reach of the four components");
        std::array<double, 4> gains{};
        for (int k = 0; k < 4; ++k)
            gains[k] = std::sqrt(energy[k]);
        const std::array<double, 4> got = meterBands(mixOf(c, gains));
        double total = 0.0;
        for (double e : got)
            total += e;
        // Whatever the mixed reading misses, asked of the components once more.
        std::array<double, 4> missing{};
        for (int j = 0; j < 4; ++j)
            missing[j] = shares[j] * total - got[j];
        const std::array<double, 4> step = solve4(m, missing);
        for (int k = 0; k < 4; ++k)
            energy[k] += step[k];
    }
    double total = 0.0;
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k)
            total += m[j][k] * energy[k];
    std::array<double, 4> gains{};
    for (int k = 0; k < 4; ++k)
        gains[k] = std::sqrt(std::max(energy[k], 0.0)) * rms / std::sqrt(total);
    return gains;
}

} // namespace kelvora::tonal
