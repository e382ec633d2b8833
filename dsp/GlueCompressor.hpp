#pragma once
// GlueCompressor: a gentle wide-band compressor whose 6 dB soft knee sits on a reference
// loudness (the learned profile's glueReferenceDb, else -16 dB). The detector ignores the
// low end (complement of a 150 Hz one-pole) and lets transients through in proportion to
// `punch`. envelope and glueGain are linear floats; level arithmetic is double. The chain
// multiplies both channels by glueGain; the limiter's release follows envelope.
#include "Biquad.hpp"
#include "FastMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kelvora {

struct GlueCompressor {
    StereoOnePole detectorSplit; // low-pass at 150 Hz, lanes left and right; the detector uses its complement
    float envelope = 0.0f;
    float glueGain = 1.0f;

    double sampleRate = 48000.0;
    float gainCoeff = 0.0f; // 10 ms

    // exp() of the style-dependent attack and release, kept while `style` is unchanged.
    float cachedStyle = -1.0f;
    float attackA = 0.0f;
    float releaseA = 0.0f;
    double slope = 1.0 - 1.0 / 1.5; // 1 - 1/ratio
    double limit = 2.25;            // largest reduction, dB

    void prepare(double fs) noexcept;
    void reset() noexcept;

    // A run of up to 64 frames after the stereo stage; settings are the chain's smoothed
    // values per frame (`style` 0..2, the others in percent). Writes each frame's glueGain
    // and envelope. Split into three sweeps so the level conversions, which depend on no
    // earlier frame once the envelope is known, do not wait behind the smoothing chains.
    static constexpr uint32_t kMaxRun = 64;
    void processRun(const float* left, const float* right, const float* style, const float* glue, const float* punch,
                    double referenceDb, uint32_t count, float* gainOut, float* envelopeOut) noexcept;
    // processRun's work, compiled into one copy per instruction set.
    __attribute__((always_inline)) inline void processRunBody(const float* left, const float* right, const float* style,
                                                              const float* glue, const float* punch, double referenceDb,
                                                              uint32_t count, float* gainOut, float* envelopeOut) noexcept;

    // One frame; returns the new glueGain.
    float process(float xL, float xR, float style, float glue, float punch, double referenceDb) noexcept
    {
        float gain, env;
        processRun(&xL, &xR, &style, &glue, &punch, referenceDb, 1, &gain, &env);
        return gain;
    }

    // Per-frame values of a run.
    float runDetector[kMaxRun] = {};
    double runSlope[kMaxRun] = {};
    double runLimit[kMaxRun] = {};

    void updateBallistics(float style) noexcept;

    // Linear envelope at which the knee begins (3 dB below the reference), kept per reference.
    double cachedReferenceDb = 1e9;
    double kneeStartLinear = 0.0;
    double kneeStart(double referenceDb) noexcept
    {
        if (referenceDb != cachedReferenceDb) {
            cachedReferenceDb = referenceDb;
            // A hair below the exact level, so the threshold never skips an envelope whose
            // logarithm would land above -3 dB.
            kneeStartLinear = std::pow(10.0, (referenceDb - 3.0) / 20.0) * (1.0 - 1e-12);
        }
        return kneeStartLinear;
    }
};

} // namespace kelvora
