/*
 * A test builds a Stereo buffer from a sample rate and a seed, pushes it through a MasterChain in
 * blocks whose sizes a callable picks, and gets back a buffer of the same length. Equal arguments
 * give equal samples, so runs with different block patterns can be compared frame by frame. The
 * runner neither prepares nor resets the chain, so state from an earlier run carries over. A fixed
 * profile can take the place of a measured one.
 */
#pragma once
// Deterministic test material for the chain tests: a music-like stereo mix (bass, chords,
// noise bursts, occasional peaks above full scale) and a block runner.
#include "MasterChain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvora::testing {

struct Stereo {
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

inline Stereo musicLikeMix(size_t frames, double fs, uint32_t seed = 12345)
{
    Stereo s;
    s.left.resize(frames);
    s.right.resize(frames);
    const double twoPi = 6.283185307179586;
    for (size_t n = 0; n < frames; ++n) {
        const double t = n / fs;
        // Unsigned overflow wraps modulo 2^32, which keeps the sequence identical on all
        // platforms.
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) / 16777216.0 - 0.5;
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 18.0) * std::sin(twoPi * (50.0 + 80.0 * std::exp(-beat * 30.0)) * beat);
        const double chord = 0.15 * std::sin(twoPi * 220.0 * t) + 0.1 * std::sin(twoPi * 277.2 * t + 1.0) +
                             0.08 * std::sin(twoPi * 3300.0 * t);
        const double hat = std::fmod(t, 0.125) < 0.02 ? noise * 0.6 : noise * 0.03;
        const double swell = 0.6 + 0.5 * std::sin(twoPi * 0.3 * t);
        s.left[n] = static_cast<float>(swell * (0.9 * kick + chord + hat));
        s.right[n] = static_cast<float>(swell * (0.9 * kick + 0.8 * chord - hat * 0.7) + 0.02 * std::sin(twoPi * 90.0 * t));
    }
    return s;
}

// Runs `chain` over `in` in blocks of the sizes produced by `nextBlock` (cycled).
template <typename NextBlock>
Stereo runChain(MasterChain& chain, const Stereo& in, NextBlock nextBlock)
{
    Stereo out;
    out.left.resize(in.size());
    out.right.resize(in.size());
    size_t pos = 0;
    while (pos < in.size()) {
        // The last block is cut to what remains. nextBlock must not return 0, or pos stops
        // advancing and the loop never ends.
        const size_t frames = std::min<size_t>(nextBlock(), in.size() - pos);
        const float* inputs[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outputs[2] = {out.left.data() + pos, out.right.data() + pos};
        chain.process(inputs, outputs, static_cast<uint32_t>(frames), 2);
        pos += frames;
    }
    return out;
}

inline ChannelProfile handMadeProfile()
{
    ChannelProfile p;
    // Four different values, so that swapped bands would change the result.
    const float corrections[4] = {-1.2f, 0.8f, 1.5f, -2.0f};
    for (int k = 0; k < 4; ++k) {
        p.bandShare[k] = 0.25f;
        p.bandCorrectionDb[k] = corrections[k];
    }
    p.dcOffset[0] = 0.004f;
    p.dcOffset[1] = -0.003f;
    p.glueReferenceDb = -20.0f;
    p.measuredLufs = -17.0f;
    p.crestDb = 14.0f;
    p.correlation = 0.8f;
    p.valid = true;
    return p;
}

} // namespace kelvora::testing
