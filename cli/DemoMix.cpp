#include "DemoMix.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvora {

namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// 32-bit linear congruential noise in [-1, 1): cheap and identical everywhere.
struct Noise {
    uint32_t state = 0x2545F491u;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

double midiToHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// A naive band-limited-enough saw: the sum of its first harmonics.
double saw(double phase, int harmonics)
{
    double v = 0.0;
    for (int h = 1; h <= harmonics; ++h)
        v += std::sin(kTwoPi * h * phase) / h;
    return v * (2.0 / 3.14159265358979323846);
}

} // namespace

ensemble::Audio synthesiseDemoMix(uint32_t sampleRate, double seconds)
{
    const double fs = static_cast<double>(sampleRate);
    const std::size_t frames = static_cast<std::size_t>(seconds * fs);
    std::vector<double> left(frames, 0.0), right(frames, 0.0);

    const double bpm = 120.0;
    const double beat = 60.0 / bpm;                 // seconds per beat
    const std::size_t beatFrames = static_cast<std::size_t>(beat * fs);
    const std::size_t barFrames = beatFrames * 4;
    // Four-bar progression (A minor, F, C, G) as bass roots and pad chords.
    const int roots[4] = {33, 29, 36, 31};
    const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 60, 64}, {55, 59, 62}};
    const int melody[16] = {69, 72, 76, 74, 72, 69, 67, 69, 65, 69, 72, 71, 67, 71, 74, 72};

    auto barOf = [&](std::size_t i) { return i / barFrames; };
    auto beatOf = [&](std::size_t i) { return i / beatFrames; };

    // Kick: pitch sweep 140 -> 45 Hz with a fast decay, on every beat after the intro.
    for (std::size_t b = 0; b * beatFrames < frames; ++b) {
        if (barOf(b * beatFrames) < 2)
            continue;
        const std::size_t start = b * beatFrames;
        double phase = 0.0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(0.45 * fs) && start + k < frames; ++k) {
            const double t = k / fs;
            const double freq = 45.0 + 95.0 * std::exp(-t * 28.0);
            phase += freq / fs;
            const double click = k < static_cast<std::size_t>(0.002 * fs) ? 0.35 * (1.0 - k / (0.002 * fs)) : 0.0;
            const double v = 0.45 * std::sin(kTwoPi * phase) * std::exp(-t * 9.0) + click;
            left[start + k] += v;
            right[start + k] += v;
        }
    }

    // Snare on beats 2 and 4: a 185 Hz body and a noise burst, slightly wide.
    Noise snareNoise;
    for (std::size_t b = 1; b * beatFrames < frames; b += 2) {
        if (barOf(b * beatFrames) < 2)
            continue;
        const std::size_t start = b * beatFrames;
        double lowL = 0.0, lowR = 0.0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(0.25 * fs) && start + k < frames; ++k) {
            const double t = k / fs;
            const double body = 0.35 * std::sin(kTwoPi * 185.0 * t) * std::exp(-t * 30.0);
            const double nL = snareNoise.next(), nR = snareNoise.next();
            lowL += (nL - lowL) * 0.5;
            lowR += (nR - lowR) * 0.5;
            const double env = 0.8 * std::exp(-t * 18.0);
            left[start + k] += body + env * (nL - lowL);
            right[start + k] += body + env * (nR - lowR);
        }
    }

    // Hi-hats on every sixteenth: short high-passed noise, panned right, accents on the beat.
    Noise hatNoise;
    const std::size_t eighth = beatFrames / 2;
    const std::size_t sixteenth = beatFrames / 4;
    for (std::size_t e = 0; e * sixteenth < frames; ++e) {
        const std::size_t start = e * sixteenth;
        const double accent = (e % 4 == 0) ? 0.9 : (e % 2 == 0 ? 0.6 : 0.4);
        double prev = 0.0, prev2 = 0.0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(0.1 * fs) && start + k < frames; ++k) {
            const double t = k / fs;
            const double n = hatNoise.next();
            // Second difference of white noise: a steep high-pass, the sizzle of a hat.
            const double v = accent * 0.25 * (n - 2.0 * prev + prev2) * std::exp(-t * 35.0);
            prev2 = prev;
            prev = n;
            left[start + k] += 0.55 * v;
            right[start + k] += 1.0 * v;
        }
    }

    // Bass: eighth-note saw on the root, low-passed and with a short pluck envelope.
    {
        double phase = 0.0, lp1 = 0.0, lp2 = 0.0;
        const double c = 1.0 - std::exp(-kTwoPi * 420.0 / fs);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t bar = barOf(i);
            if (bar < 1)
                continue;
            const double freq = midiToHz(roots[bar % 4]) * ((beatOf(i) % 4 == 3 && (i / eighth) % 2 == 1) ? 2.0 : 1.0);
            phase += freq / fs;
            phase -= std::floor(phase);
            const double t = static_cast<double>(i % eighth) / fs;
            const double env = 0.35 + 0.65 * std::exp(-t * 9.0);
            const double raw = saw(phase, 12) * env;
            lp1 += (raw - lp1) * c;
            lp2 += (lp1 - lp2) * c;
            const double v = 0.2 * lp2 + 0.08 * std::sin(kTwoPi * phase) * env;
            left[i] += v;
            right[i] += v;
        }
    }

    // Pad: three detuned saws per chord tone, slow attack each bar, spread left/right.
    {
        double phases[3][2] = {};
        double lpL = 0.0, lpR = 0.0;
        const double c = 1.0 - std::exp(-kTwoPi * 3500.0 / fs);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t bar = barOf(i);
            const double t = static_cast<double>(i % barFrames) / fs;
            const double env = (1.0 - std::exp(-t * 3.0)) * (0.85 + 0.15 * std::cos(kTwoPi * 0.25 * i / fs));
            double vL = 0.0, vR = 0.0;
            for (int n = 0; n < 3; ++n) {
                const double f = midiToHz(chords[bar % 4][n]);
                phases[n][0] += f * 1.003 / fs;
                phases[n][1] += f * 0.997 / fs;
                phases[n][0] -= std::floor(phases[n][0]);
                phases[n][1] -= std::floor(phases[n][1]);
                vL += saw(phases[n][0], 14);
                vR += saw(phases[n][1], 14);
            }
            lpL += (vL - lpL) * c;
            lpR += (vR - lpR) * c;
            left[i] += 0.22 * env * lpL;
            right[i] += 0.22 * env * lpR;
        }
    }

    // Lead: from bar 6, quarter notes with vibrato and a few harmonics, a little left.
    {
        double phase = 0.0;
        for (std::size_t i = 0; i < frames; ++i) {
            if (barOf(i) < 6)
                continue;
            const std::size_t q = beatOf(i);
            const double t = static_cast<double>(i % beatFrames) / fs;
            const double f = midiToHz(melody[q % 16] + 12) * (1.0 + 0.004 * std::sin(kTwoPi * 5.5 * i / fs));
            phase += f / fs;
            phase -= std::floor(phase);
            const double env = std::min(1.0, t * 80.0) * std::exp(-t * 2.2);
            const double v = 0.3 * env
                             * (std::sin(kTwoPi * phase) + 0.35 * std::sin(2 * kTwoPi * phase)
                                + 0.18 * std::sin(3 * kTwoPi * phase));
            left[i] += 1.0 * v;
            right[i] += 0.7 * v;
        }
    }

    ensemble::Audio audio;
    audio.sampleRate = sampleRate;
    audio.samples.resize(frames * 2);
    // A gentle fade at both ends, and the whole mix scaled to a -3 dBFS sample peak: a
    // realistic pre-master level with headroom.
    double peak = 1e-9;
    for (std::size_t i = 0; i < frames; ++i)
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    const double fade = 0.02 * fs;
    for (std::size_t i = 0; i < frames; ++i) {
        double g = 0.70794578 / peak;
        if (i < fade)
            g *= i / fade;
        if (frames - i < fade)
            g *= (frames - i) / fade;
        audio.samples[2 * i] = static_cast<float>(left[i] * g);
        audio.samples[2 * i + 1] = static_cast<float>(right[i] * g);
    }
    return audio;
}

} // namespace kelvora
