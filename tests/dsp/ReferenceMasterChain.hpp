#pragma once
// The mastering chain as first written: a plain, unoptimised transcription of every stage,
// kept only so the optimised chain can be compared with it sample by sample.
#include "Biquad.hpp"
#include "ChainSettings.hpp"
#include "ChannelProfile.hpp"
#include "LoudnessMeter.hpp"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvora {
namespace reference {

// ---- ToneEq.hpp ----
// ToneEq: one channel's static tone equaliser, four biquads in series (140 Hz low shelf,
// 380 Hz peak, 1900 Hz peak, 6500 Hz high shelf). Samples enter and leave as float; the
// filtering between them is double. The chain rewrites the coefficients every 64 samples
// and never touches the states except in prepare.


struct ToneEq {
    Biquad lowShelf;
    Biquad lowMidPeak;
    Biquad presencePeak;
    Biquad highShelf;

    void reset() noexcept
    {
        lowShelf.reset();
        lowMidPeak.reset();
        presencePeak.reset();
        highShelf.reset();
    }

    // Copies the coefficients of `other`, keeping this instance's states.
    void copyCoefficients(const ToneEq& other) noexcept;

    float process(float x) noexcept
    {
        double v = x;
        v = lowShelf.process(v);
        v = lowMidPeak.process(v);
        v = presencePeak.process(v);
        v = highShelf.process(v);
        return static_cast<float>(v);
    }
};

// Copies b0..a2 only, so a coefficient update never disturbs a running filter.
inline void plainCopyBiquadCoefficients(Biquad& to, const Biquad& from) noexcept
{
    to.b0 = from.b0;
    to.b1 = from.b1;
    to.b2 = from.b2;
    to.a1 = from.a1;
    to.a2 = from.a2;
}

inline void ToneEq::copyCoefficients(const ToneEq& other) noexcept
{
    plainCopyBiquadCoefficients(lowShelf, other.lowShelf);
    plainCopyBiquadCoefficients(lowMidPeak, other.lowMidPeak);
    plainCopyBiquadCoefficients(presencePeak, other.presencePeak);
    plainCopyBiquadCoefficients(highShelf, other.highShelf);
}


// ---- DynamicEq.hpp ----
// DynamicEq: one channel's level-driven cuts, a 150 Hz low shelf then a 3800 Hz peak, whose
// (never positive) gains follow the low-end and harshness detectors. The sample is rounded
// to float between the two sections, as it is between every stage of the chain.


struct DynamicEq {
    Biquad lowShelf;
    Biquad harshPeak;

    void reset() noexcept
    {
        lowShelf.reset();
        harshPeak.reset();
    }

    void copyCoefficients(const DynamicEq& other) noexcept
    {
        plainCopyBiquadCoefficients(lowShelf, other.lowShelf);
        plainCopyBiquadCoefficients(harshPeak, other.harshPeak);
    }

    float process(float x) noexcept
    {
        const float low = static_cast<float>(lowShelf.process(static_cast<double>(x)));
        return static_cast<float>(harshPeak.process(static_cast<double>(low)));
    }
};


// ---- DynamicToneControl.hpp ----
// DynamicToneControl: the detectors behind the dynamic low-end and harshness cuts. It
// watches how much of the tone stage's output power lies below 140 Hz and between 2500 and
// 8000 Hz and turns an excess share into cut depths in dB (lowReductionDb 0..4,
// harshReductionDb 0..3.5, both >= 0), which the chain's next coefficient update applies
// to the DynamicEq. Detector arithmetic is double; the two reductions are float.



struct DynamicToneControl {
    OnePole lowSplit[2];       // low-pass at 140 Hz per channel
    OnePole harshLowSplit[2];  // low-pass at 2500 Hz per channel
    OnePole harshHighSplit[2]; // low-pass at 8000 Hz per channel
    double powerTotal = 0.0;
    double powerLow = 0.0;
    double powerHarsh = 0.0;
    float lowReductionDb = 0.0f;
    float harshReductionDb = 0.0f;

    // Coefficients that depend only on the sample rate.
    double powerCoeff = 0.0;       // 70 ms
    float lowAttackCoeff = 0.0f;   // 25 ms
    float lowReleaseCoeff = 0.0f;  // 180 ms
    float harshAttackCoeff = 0.0f; // 12 ms
    float harshReleaseCoeff = 0.0f;// 120 ms

    // Sets the coefficients for `sampleRate` and clears the state.
    void prepare(double sampleRate) noexcept;
    void reset() noexcept;

    // One frame of the tone stage's output; `lowControl` and `harshControl` in percent.
    void process(float yL, float yR, float lowControl, float harshControl) noexcept
    {
        const double lowL = lowSplit[0].process(yL);
        const double midL = harshLowSplit[0].process(yL);
        const double highL = harshHighSplit[0].process(yL);
        const double lowR = lowSplit[1].process(yR);
        const double midR = harshLowSplit[1].process(yR);
        const double highR = harshHighSplit[1].process(yR);

        const double dL = static_cast<double>(yL), dR = static_cast<double>(yR);
        powerTotal += (dL * dL + dR * dR - powerTotal) * powerCoeff;
        powerLow += (lowL * lowL + lowR * lowR - powerLow) * powerCoeff;
        const double bandL = highL - midL, bandR = highR - midR;
        powerHarsh += (bandL * bandL + bandR * bandR - powerHarsh) * powerCoeff;
        powerTotal = flushTiny(powerTotal);
        powerLow = flushTiny(powerLow);
        powerHarsh = flushTiny(powerHarsh);

        float targetLow = 0.0f, targetHarsh = 0.0f;
        if (powerTotal > 1e-7) {
            const double lowExcess = std::clamp(shareDb(powerLow / powerTotal) + 5.0, 0.0, 8.0);
            const double harshExcess = std::clamp(shareDb(powerHarsh / powerTotal) + 12.0, 0.0, 10.0);
            targetLow = static_cast<float>(static_cast<double>(lowControl) * lowExcess * 0.005);
            targetHarsh = static_cast<float>(static_cast<double>(harshControl) * harshExcess * 0.0035);
        }

        const float kLow = lowReductionDb < targetLow ? lowAttackCoeff : lowReleaseCoeff;
        lowReductionDb += kLow * (targetLow - lowReductionDb);
        const float kHarsh = harshReductionDb < targetHarsh ? harshAttackCoeff : harshReleaseCoeff;
        harshReductionDb += kHarsh * (targetHarsh - harshReductionDb);
        lowReductionDb = flushTiny(lowReductionDb);
        harshReductionDb = flushTiny(harshReductionDb);
    }

    // A power ratio in dB; a ratio of 1e-20 or less reads as -200 dB.
    static double shareDb(double ratio) noexcept
    {
        return ratio <= 1e-20 ? -200.0 : 10.0 * std::log10(ratio);
    }
};


// ---- DynamicToneControl.cpp ----


inline void DynamicToneControl::prepare(double sampleRate) noexcept
{
    for (int c = 0; c < 2; ++c) {
        lowSplit[c].c = onePoleFromCutoff(140.0, sampleRate);
        harshLowSplit[c].c = onePoleFromCutoff(2500.0, sampleRate);
        harshHighSplit[c].c = onePoleFromCutoff(8000.0, sampleRate);
    }
    powerCoeff = onePoleFromTime(0.07, sampleRate);
    lowAttackCoeff = static_cast<float>(onePoleFromTime(0.025, sampleRate));
    lowReleaseCoeff = static_cast<float>(onePoleFromTime(0.18, sampleRate));
    harshAttackCoeff = static_cast<float>(onePoleFromTime(0.012, sampleRate));
    harshReleaseCoeff = static_cast<float>(onePoleFromTime(0.12, sampleRate));
    reset();
}

inline void DynamicToneControl::reset() noexcept
{
    for (int c = 0; c < 2; ++c) {
        lowSplit[c].reset();
        harshLowSplit[c].reset();
        harshHighSplit[c].reset();
    }
    powerTotal = powerLow = powerHarsh = 0.0;
    lowReductionDb = harshReductionDb = 0.0f;
}


// ---- GlueCompressor.hpp ----
// GlueCompressor: a gentle wide-band compressor whose 6 dB soft knee sits on a reference
// loudness (the learned profile's glueReferenceDb, else -16 dB). The detector ignores the
// low end (complement of a 150 Hz one-pole) and lets transients through in proportion to
// `punch`. envelope and glueGain are linear floats; level arithmetic is double. The chain
// multiplies both channels by glueGain; the limiter's release follows envelope.



struct GlueCompressor {
    OnePole detectorSplit[2]; // low-pass at 150 Hz per channel; the detector uses its complement
    float envelope = 0.0f;
    float glueGain = 1.0f;

    double sampleRate = 48000.0;
    float gainCoeff = 0.0f; // 10 ms

    // exp() of the style-dependent attack and release, kept while `style` is unchanged.
    float cachedStyle = -1.0f;
    float attackA = 0.0f;
    float releaseA = 0.0f;

    void prepare(double fs) noexcept;
    void reset() noexcept;

    // One frame after the stereo stage; settings are the chain's smoothed values
    // (`style` 0..2, the others in percent). Returns the new glueGain.
    float process(float xL, float xR, float style, float glue, float punch, double referenceDb) noexcept
    {
        const float hpL = static_cast<float>(static_cast<double>(xL) - detectorSplit[0].process(xL));
        const float hpR = static_cast<float>(static_cast<double>(xR) - detectorSplit[1].process(xR));
        const float det = std::max(std::max(std::fabs(hpL), std::fabs(hpR)), 0.0f);

        if (style != cachedStyle)
            updateBallistics(style);
        const float a = det > envelope ? attackA : releaseA;
        envelope = flushTiny(envelope * a + (1.0f - a) * det);

        const float transient = std::clamp((det - envelope) / std::max(envelope, 0.001f), 0.0f, 1.0f);

        float targetGain = 1.0f;
        if (glue > 0.0f) {
            const double over = 20.0 * std::log10(std::max(static_cast<double>(envelope), 3.16228e-5)) - referenceDb;
            double x = 0.0;
            if (over > 3.0)
                x = over;
            else if (over > -3.0)
                x = (over + 3.0) * (over + 3.0) / 12.0;
            const double s = static_cast<double>(style);
            const double ratio = 1.2 + 0.3 * s;
            const double limit = 1.5 + 0.75 * s;
            const double gr = std::min((1.0 - 1.0 / ratio) * static_cast<double>(glue) * 0.01 * x, limit);
            const double punchFactor = 1.0 - 0.009 * static_cast<double>(punch) * static_cast<double>(transient);
            targetGain = static_cast<float>(std::pow(10.0, -punchFactor * gr / 20.0));
        }
        glueGain += (targetGain - glueGain) * gainCoeff;
        return glueGain;
    }

    void updateBallistics(float style) noexcept;
};


// ---- GlueCompressor.cpp ----


inline void GlueCompressor::prepare(double fs) noexcept
{
    sampleRate = fs;
    gainCoeff = static_cast<float>(onePoleFromTime(0.01, fs));
    cachedStyle = -1.0f;
    updateBallistics(1.0f);
    reset();
}

inline void GlueCompressor::reset() noexcept
{
    detectorSplit[0].reset();
    detectorSplit[1].reset();
    for (OnePole& split : detectorSplit)
        split.c = onePoleFromCutoff(150.0, sampleRate);
    envelope = 0.0f;
    glueGain = 1.0f;
}

// Attack 40/29/18 ms and release 220/155/90 ms for style 0/1/2, continuous in between.
inline void GlueCompressor::updateBallistics(float style) noexcept
{
    const double s = static_cast<double>(style);
    const double attackSeconds = 0.04 - 0.011 * s;
    const double releaseSeconds = 0.22 - 0.065 * s;
    attackA = static_cast<float>(std::exp(-1.0 / (attackSeconds * sampleRate)));
    releaseA = static_cast<float>(std::exp(-1.0 / (releaseSeconds * sampleRate)));
    cachedStyle = style;
}


// ---- OversampledClipper.hpp ----
// OversampledClipper: tanh saturation (`character`) and a soft clipper (`maximize`) run at
// four times the sample rate between a 65-tap interpolation filter and a 65-tap decimation
// filter (Blackman-windowed sinc, cut-off 0.45*fs). The two filters delay the signal by
// exactly 16 input samples. Samples enter and leave as float; everything inside is double.
// maxClipDb is the largest reduction (dB, >= 0) since the caller last zeroed it.


struct OversampledClipper {
    static constexpr uint32_t kTaps = 65;
    static constexpr uint32_t kDelaySamples = 16;

    double kernel[kTaps] = {};
    double upHistory[2][kTaps] = {};   // zero-stuffed input at the 4x rate
    double downHistory[2][kTaps] = {}; // processed values at the 4x rate
    uint32_t position = 0;             // shared write index into all four histories
    float maxClipDb = 0.0f;

    // exp-based constants of the last (style, ceiling) pair, kept while both are unchanged.
    float cachedStyle = -1.0f;
    float cachedCeiling = -1.0f;
    double clipCeiling = 0.0;

    // Computes the kernel and clears the histories; maxClipDb is left to the caller.
    void prepare() noexcept;

    // One frame in place. `ceiling` is linear; `style` 0..2, `maximize` and `character` in
    // percent (the chain's smoothed values).
    void process(float& left, float& right, float ceiling, float style, float maximize, float character) noexcept;
};


// ---- OversampledClipper.cpp ----




inline void OversampledClipper::prepare() noexcept
{
    double sum = 0.0;
    for (uint32_t i = 0; i < kTaps; ++i) {
        // Blackman: exactly 0 at both ends.
        const double w = (i == 0 || i == kTaps - 1) ? 0.0 : 0.42 - 0.5 * std::cos(2.0 * kPi * i / 64.0) + 0.08 * std::cos(4.0 * kPi * i / 64.0);
        const double x = (static_cast<double>(i) - 32.0) * 0.70685834705770345; // 0.225*pi
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
        kernel[i] = w * sinc;
        sum += kernel[i];
    }
    for (double& h : kernel)
        h /= sum;
    for (int c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < kTaps; ++i)
            upHistory[c][i] = downHistory[c][i] = 0.0;
    position = 0;
    cachedStyle = cachedCeiling = -1.0f;
}

inline void OversampledClipper::process(float& left, float& right, float ceiling, float style, float maximize, float character) noexcept
{
    if (style != cachedStyle || ceiling != cachedCeiling) {
        // 5, 3 and 1 dB above the ceiling for style 0, 1 and 2.
        clipCeiling = std::pow(10.0, (5.0 - 2.0 * static_cast<double>(style)) / 20.0) * static_cast<double>(ceiling);
        cachedStyle = style;
        cachedCeiling = ceiling;
    }
    const double T = clipCeiling;
    const double m = 0.8 * T;
    const double o = T - m;
    const double f = (0.35 + 0.325 * static_cast<double>(style)) * static_cast<double>(maximize) * 0.01;
    const double g = static_cast<double>(character) * 0.003;
    const double h = 1.0 - g;

    const float in[2] = {left, right};
    float out[2] = {0.0f, 0.0f};
    for (uint32_t j = 0; j < 4; ++j) {
        for (int c = 0; c < 2; ++c) {
            upHistory[c][position] = j == 0 ? 4.0 * static_cast<double>(in[c]) : 0.0;
            double v = 0.0;
            for (uint32_t k = j; k < kTaps; k += 4)
                v += kernel[k] * upHistory[c][(position + kTaps - k) % kTaps];

            const double B = std::tanh(1.8 * v) * g / 1.8 + h * v;
            const double C = std::fabs(B);
            double D = B;
            if (C > m)
                D = std::copysign(std::tanh((C - m) / o) * o + m, B);
            const double E = B + (D - B) * f;

            const double ratio = C > 1e-12 ? std::fabs(E / B) : 1.0;
            const double clipDb = -20.0 * std::log10(std::max(ratio, 1e-12));
            maxClipDb = std::max(maxClipDb, static_cast<float>(clipDb));

            downHistory[c][position] = E;
            if (j == 0) {
                double sum = 0.0;
                for (uint32_t k = 0; k < kTaps; ++k)
                    sum += kernel[k] * downHistory[c][(position + kTaps - k) % kTaps];
                out[c] = static_cast<float>(sum);
            }
        }
        position = (position + 1) % kTaps;
    }
    left = out[0];
    right = out[1];
}


// ---- LookAheadLimiter.hpp ----
// LookAheadLimiter: delays the clipper's output by lookAheadSamples (5 ms) and applies a
// gain that drops at once to what the loudest sample-or-estimated-inter-sample peak in the
// look-ahead window allows and recovers with a release of 35..110 ms that follows the glue
// envelope. The window maximum is a monotonic queue (amortised O(1) per frame). Positions
// are the chain's frame counter n; ring and queue entries live at index n mod 4096.
// gain and samples are float, the inter-sample estimate is double.


struct LookAheadLimiter {
    static constexpr uint32_t kRingSize = 4096;
    static constexpr uint32_t kRingMask = kRingSize - 1;

    uint32_t lookAheadSamples = 240;
    float wetRing[kRingSize][2] = {};
    float peakValue[kRingSize] = {};
    uint64_t peakTime[kRingSize] = {};
    uint64_t queueHead = 0;
    uint64_t queueTail = 0;
    float gain = 1.0f;
    float maxReductionDb = 0.0f;

    double sampleRate = 48000.0;
    // Release coefficient of the last envelope value seen.
    float cachedEnvelope = -1.0f;
    float releaseA = 0.0f;

    // Clears ring and queue and sets gain to 1; maxReductionDb is left to the caller.
    void prepare(double fs, uint32_t lookAhead) noexcept;

    // Stores the clipper output (pL, pR) for position n and updates the gain. Writes the
    // pair delayed by lookAheadSamples (silence before it exists) to wL, wR and returns the
    // gain to apply to it. `ceiling` is linear; `envelope` is the glue compressor's.
    float process(uint64_t n, float pL, float pR, float ceiling, float envelope, float& wL, float& wR) noexcept;

    // Largest peak estimate over positions n - lookAheadSamples .. n (after process(n)).
    float windowMaximum() const noexcept { return peakValue[queueHead & kRingMask]; }
};


// ---- LookAheadLimiter.cpp ----



inline void LookAheadLimiter::prepare(double fs, uint32_t lookAhead) noexcept
{
    sampleRate = fs;
    lookAheadSamples = lookAhead;
    for (auto& frame : wetRing)
        frame[0] = frame[1] = 0.0f;
    queueHead = queueTail = 0;
    gain = 1.0f;
    cachedEnvelope = -1.0f;
}

namespace {
// Catmull-Rom curve through p0..p3 between p1 and p2, at t in (0, 1).
inline float catmullRom(double p0, double p1, double p2, double p3, double t) noexcept
{
    return static_cast<float>(
        p1 + (t / 2.0) * ((p2 - p0) + t * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + t * (3.0 * (p1 - p2) + p3 - p0))));
}
} // namespace

inline float LookAheadLimiter::process(uint64_t n, float pL, float pR, float ceiling, float envelope, float& wL, float& wR) noexcept
{
    float* slot = wetRing[n & kRingMask];
    slot[0] = pL;
    slot[1] = pR;

    float peak = std::max(std::fabs(pL), std::fabs(pR));
    if (n >= 3) {
        for (int c = 0; c < 2; ++c) {
            const double p0 = wetRing[(n - 3) & kRingMask][c];
            const double p1 = wetRing[(n - 2) & kRingMask][c];
            const double p2 = wetRing[(n - 1) & kRingMask][c];
            const double p3 = wetRing[n & kRingMask][c];
            for (double t : {0.25, 0.5, 0.75})
                peak = std::max(peak, std::fabs(catmullRom(p0, p1, p2, p3, t)));
        }
    }

    while (queueTail > queueHead && peak >= peakValue[(queueTail - 1) & kRingMask])
        --queueTail;
    peakValue[queueTail & kRingMask] = peak;
    peakTime[queueTail & kRingMask] = n;
    ++queueTail;
    while (queueHead < queueTail && peakTime[queueHead & kRingMask] + lookAheadSamples < n)
        ++queueHead;

    const float required = std::min(1.0f, ceiling / std::max(windowMaximum(), 1e-12f));

    // Loud material (envelope >= 0.25) always gets the same, slowest release.
    const float level = std::min(envelope, 0.25f);
    if (level != cachedEnvelope) {
        const double releaseSeconds = 0.035 + 0.075 * std::min(4.0 * static_cast<double>(envelope), 1.0);
        releaseA = static_cast<float>(std::exp(-1.0 / (releaseSeconds * sampleRate)));
        cachedEnvelope = level;
    }
    // a*gain + (1 - a), rounded on the distance to 1 and set to 1 once a step stops moving it.
    const float released = 1.0f - releaseA * (1.0f - gain);
    gain = std::min(released == gain ? 1.0f : released, required);
    if (gain < 1.0f)
        maxReductionDb = std::max(maxReductionDb,
                                  static_cast<float>(-20.0 * std::log10(std::max(static_cast<double>(gain), 3.16228e-5))));

    if (n >= lookAheadSamples) {
        const float* delayed = wetRing[(n - lookAheadSamples) & kRingMask];
        wL = delayed[0];
        wR = delayed[1];
    } else {
        wL = wR = 0.0f;
    }
    return gain;
}


// ---- MasterChain.hpp ----
// MasterChain: the whole mastering processor, shared by the live master bus and the
// offline renderer. Per frame: sanitise, DC removal and input gain, tone EQ, dynamic low
// and harshness cuts, stereo width with low-end centring, glue compressor, loudness trim,
// 4x oversampled clipper, 5 ms look-ahead limiter, then the crossfades to the delayed dry
// signal (bypass) and to the loudness-matched dry signal (compare), and the meters.
// Samples are float, filters and detectors double, gains linear unless named ...Db.
// Latency is lookAheadSamples + 16 frames on every path. One thread at a time; process()
// never allocates, locks or calls the system, and inputs may alias outputs.



struct MasterChain {
    static constexpr uint32_t kRingSize = 4096;
    static constexpr uint32_t kRingMask = kRingSize - 1;
    static constexpr uint32_t kCoefficientInterval = 64;

    double sampleRate = 48000.0;      // prepared rate clamped to 16000..192000 Hz
    uint32_t lookAheadSamples = 240;  // 5 ms
    uint64_t framePosition = 0;       // frames processed since prepare
    uint32_t coefficientCounter = 0;  // drives the 64-sample coefficient update
    ChainSettings settingsCurrent;    // glides towards settingsTarget (20 ms)
    ChainSettings settingsTarget;     // written by the owner between process calls
    ChannelProfile profile;           // installed by the owner; prepare keeps it

    ToneEq toneEq[2];
    DynamicEq dynamicEq[2];
    DynamicToneControl dynamicTone;   // lowReductionDb, harshReductionDb
    GlueCompressor glue;              // envelope, glueGain
    OversampledClipper clipper;       // maxClipDb
    LookAheadLimiter limiter;         // gain, maxReductionDb

    float dcState[2] = {0.0f, 0.0f};
    double dcMean[2] = {0.0, 0.0};    // running mean of the input, 250 ms
    double dcLevel[2] = {0.0, 0.0};   // running mean magnitude of the input, 20 ms
    OnePole sideLow;                  // 110 Hz low-pass of the side signal
    float trimDb = 0.0f;
    float compareMatchGain = 1.0f;
    float autoLevelOffsetDb = 0.0f;   // one-shot trim correction, -3..+3 dB
    uint8_t autoLevelSettled = 0;
    float mixState = 0.0f;            // 1 = processed, 0 = dry
    float compareState = 0.0f;        // 1 = unprocessed input, 0 = processed
    float dryRing[kRingSize][2] = {}; // sanitised input by framePosition mod 4096
    float inputPeak = 0.0f;           // zeroed by the owner before each block
    float outputPeak = 0.0f;
    double avgLR = 0.0, avgLL = 0.0, avgRR = 0.0; // 250 ms averages of the output
    LoudnessMeter inputMeter;
    LoudnessMeter outputMeter;

    // Coefficients that depend only on the sample rate.
    float settingsCoeff = 0.0f;  // 20 ms
    float mixCoeff = 0.0f;       // 5 ms
    float compareCoeff = 0.0f;   // 10 ms
    double averageCoeff = 0.0;   // 250 ms

    // Linear gains of the last dB values seen, recomputed only when those change.
    float cachedInputDb = 0.0f, inputGain = 1.0f;
    float cachedGainDb = 0.0f, trimGain = 1.0f;
    float cachedCeilingDb = 0.0f, ceilingGain = 1.0f;

    // Restarts everything for `rate` (clamped to 16000..192000 Hz), sets the default
    // settings and resets both meters. Keeps profile, the peaks and the stage maxima.
    void prepare(double rate) noexcept;

    // channelCount 1: inputs[0] feeds both internal channels and outputs[0] receives their
    // mean. channelCount 2: left and right. A count of 0 processes nothing; channels beyond
    // the second are left alone. frames may be 0 (only the once-per-call updates run).
    void process(const float* const* inputs, float* const* outputs, uint32_t frames, uint32_t channelCount) noexcept;

    // Rewrites both ToneEqs and both DynamicEqs from the smoothed settings, the current
    // reductions and the profile; filter states are untouched.
    void updateCoefficients() noexcept;

    uint32_t latencySamples() const noexcept { return lookAheadSamples + OversampledClipper::kDelaySamples; }

    // Left/right correlation of the last 250 ms of output.
    double correlation() const noexcept;
};


// ---- MasterChain.cpp ----



namespace {
inline float sanitise(float x) noexcept
{
    if (!std::isfinite(x) || std::fabs(x) < std::numeric_limits<float>::min())
        return 0.0f;
    return std::clamp(x, -32.0f, 32.0f);
}

inline float normalOrZero(float x) noexcept
{
    return std::fabs(x) < std::numeric_limits<float>::min() ? 0.0f : x;
}

inline float dbToGain(float db) noexcept
{
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}
} // namespace

inline void MasterChain::prepare(double rate) noexcept
{
    const double fs = std::min(std::max(rate, 16000.0), 192000.0);
    sampleRate = fs;
    lookAheadSamples = static_cast<uint32_t>(std::round(0.005 * fs));

    coefficientCounter = 0;
    framePosition = 0;
    for (auto& frame : dryRing)
        frame[0] = frame[1] = 0.0f;
    limiter.prepare(fs, lookAheadSamples);
    clipper.prepare();

    dynamicTone.prepare(fs);
    glue.prepare(fs);
    sideLow.reset();
    sideLow.c = onePoleFromCutoff(110.0, fs);
    avgLR = avgLL = avgRR = 0.0;
    dcState[0] = dcState[1] = 0.0f;
    dcMean[0] = dcMean[1] = dcLevel[0] = dcLevel[1] = 0.0;
    trimDb = 0.0f;
    compareMatchGain = 1.0f;
    autoLevelOffsetDb = 0.0f;
    autoLevelSettled = 0;

    for (int c = 0; c < 2; ++c) {
        toneEq[c].reset();
        dynamicEq[c].reset();
    }
    mixState = 0.0f;
    compareState = 0.0f;

    settingsTarget = ChainSettings();
    settingsCurrent = ChainSettings();

    inputMeter.reset(fs);
    outputMeter.reset(fs);

    settingsCoeff = static_cast<float>(onePoleFromTime(0.02, fs));
    mixCoeff = static_cast<float>(onePoleFromTime(0.005, fs));
    compareCoeff = static_cast<float>(onePoleFromTime(0.01, fs));
    averageCoeff = onePoleFromTime(0.25, fs);

    cachedInputDb = 0.0f;
    inputGain = 1.0f;
    cachedGainDb = 0.0f;
    trimGain = 1.0f;
    cachedCeilingDb = settingsCurrent[kCeiling];
    ceilingGain = dbToGain(cachedCeilingDb);

    updateCoefficients();
}

inline void MasterChain::updateCoefficients() noexcept
{
    const ChainSettings& s = settingsCurrent;
    double p[4] = {0.0, 0.0, 0.0, 0.0};
    if (profile.valid) {
        const double strength = (0.65 + 0.35 * static_cast<double>(s[kStyle])) * static_cast<double>(s[kAmount]) * 0.01;
        for (int k = 0; k < 4; ++k)
            p[k] = static_cast<double>(profile.bandCorrectionDb[k]) * strength;
    }
    const double fs = sampleRate;
    const double bass = s[kBass], tone = s[kTone], air = s[kAir];
    ToneEq& t = toneEq[0];
    designLowShelf(t.lowShelf, fs, 140.0, kSqrt2, bass + p[0]);
    designPeak(t.lowMidPeak, fs, 380.0, 1.3, p[1]);
    designPeak(t.presencePeak, fs, 1900.0, 1.4, tone + p[2]);
    designHighShelf(t.highShelf, fs, 6500.0, kSqrt2, air + 0.4 * tone + p[3]);
    toneEq[1].copyCoefficients(t);

    DynamicEq& d = dynamicEq[0];
    designLowShelf(d.lowShelf, fs, 150.0, kSqrt2, -static_cast<double>(dynamicTone.lowReductionDb));
    designPeak(d.harshPeak, fs, 3800.0, 1.4, -static_cast<double>(dynamicTone.harshReductionDb));
    dynamicEq[1].copyCoefficients(d);
}

inline double MasterChain::correlation() const noexcept
{
    return avgLR / std::sqrt(std::max(avgLL * avgRR, 1e-30));
}

inline void MasterChain::process(const float* const* inputs, float* const* outputs, uint32_t frames, uint32_t channelCount) noexcept
{
    const double fs = sampleRate;
    const float k20 = settingsCoeff;
    const ChainSettings& target = settingsTarget;
    ChainSettings& current = settingsCurrent;

    // The compare gain is frozen while the comparison is heard.
    if (target[kCompare] < 0.5f && profile.valid) {
        const LoudnessReading in = inputMeter.read();
        if (static_cast<double>(in.frames) > 3.0 * fs && in.integratedLufs > -65.0f) {
            const LoudnessReading out = outputMeter.read();
            if (out.integratedLufs > -65.0f)
                compareMatchGain = dbToGain(std::clamp(out.integratedLufs - in.integratedLufs, -24.0f, 24.0f));
        }
    }

    if (autoLevelSettled == 0 && profile.valid && target[kCompare] < 0.5f && target[kBypass] < 0.5f) {
        const LoudnessReading out = outputMeter.read();
        if (static_cast<double>(out.frames) > 6.0 * fs && out.integratedLufs > -65.0f) {
            autoLevelOffsetDb = std::clamp((target[kStyle] - 1.0f) * 1.5f + target[kTarget] - out.integratedLufs, -3.0f, 3.0f);
            autoLevelSettled = 1;
        }
    }

    if (frames == 0 || channelCount == 0)
        return;
    if (framePosition == 0) {
        // Nothing to fade or glide from on the first frame.
        current = target;
        mixState = target[kBypass] < 0.5f ? 1.0f : 0.0f;
        compareState = target[kCompare] > 0.5f ? 1.0f : 0.0f;
        trimDb = profile.valid ? std::clamp((current[kStyle] - 1.0f) * 1.5f + current[kTarget] - profile.measuredLufs + autoLevelOffsetDb,
                                            -18.0f, 16.0f)
                               : 0.0f;
    }
    const bool stereo = channelCount >= 2;
    const uint32_t meterChannels = stereo ? 2u : 1u;
    const uint32_t wetDelay = lookAheadSamples + OversampledClipper::kDelaySamples;

    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t n = framePosition;

        for (uint32_t s = 0; s < kChainSettingCount; ++s)
            current[s] = flushTiny(current[s] + (target[s] - current[s]) * k20);

        if (coefficientCounter % kCoefficientInterval == 0)
            updateCoefficients();
        ++coefficientCounter;

        const float inL = sanitise(inputs[0][i]);
        const float inR = stereo ? sanitise(inputs[1][i]) : inL;
        inputPeak = std::max(inputPeak, std::max(std::fabs(inL), std::fabs(inR)));
        inputMeter.push(meterChannels, inL, inR);

        // DC removal, input gain and tone.
        if (current[kInput] != cachedInputDb) {
            cachedInputDb = current[kInput];
            inputGain = dbToGain(cachedInputDb);
        }
        // The DC removed follows the input's running mean on the channels where the profile
        // found an offset, bounded by the input's running mean magnitude and by 0.05.
        const float ins[2] = {inL, inR};
        const double levelCoeff = onePoleFromTime(0.02, fs);
        for (int c = 0; c < 2; ++c) {
            float d = 0.0f;
            if (profile.valid && profile.dcOffset[c] != 0.0f) {
                dcMean[c] = flushTiny(dcMean[c] + (static_cast<double>(ins[c]) - dcMean[c]) * averageCoeff);
                dcLevel[c] = flushTiny(dcLevel[c] + (static_cast<double>(std::fabs(ins[c])) - dcLevel[c]) * levelCoeff);
                const double bound = std::min(dcLevel[c], 0.05);
                d = static_cast<float>(std::clamp(dcMean[c], -bound, bound));
            }
            dcState[c] = flushTiny(dcState[c] + (d - dcState[c]) * k20);
        }
        const float yL = toneEq[0].process((inL - dcState[0]) * inputGain);
        const float yR = toneEq[1].process((inR - dcState[1]) * inputGain);

        dynamicTone.process(yL, yR, current[kLowControl], current[kHarshControl]);
        const float eL = dynamicEq[0].process(yL);
        const float eR = dynamicEq[1].process(yR);

        // Stereo width; bass_mono removes the side signal below about 110 Hz.
        const float mid = (eL + eR) * 0.5f;
        const float side = (eL - eR) * 0.5f;
        const float sideLowValue = static_cast<float>(sideLow.process(side));
        const float sideOut = current[kWidth] * 0.01f * (side - current[kBassMono] * sideLowValue);
        const float wideL = mid + sideOut;
        const float wideR = mid - sideOut;

        const float glueGain = glue.process(wideL, wideR, current[kStyle], current[kGlue], current[kPunch],
                                            profile.valid ? static_cast<double>(profile.glueReferenceDb) : -16.0);

        // Loudness trim towards the goal, 1.5 dB lower or higher for styles 0 and 2.
        float trimTarget = 0.0f;
        if (profile.valid)
            trimTarget = std::clamp((current[kStyle] - 1.0f) * 1.5f + current[kTarget] - profile.measuredLufs + autoLevelOffsetDb,
                                    -18.0f, 16.0f);
        trimDb = flushTiny(trimDb + (trimTarget - trimDb) * k20);
        const float gainDb = trimDb + current[kOutput];
        if (gainDb != cachedGainDb) {
            cachedGainDb = gainDb;
            trimGain = dbToGain(gainDb);
        }
        const float G = trimGain * glueGain;
        float clipL = wideL * G;
        float clipR = wideR * G;

        if (current[kCeiling] != cachedCeilingDb) {
            cachedCeilingDb = current[kCeiling];
            ceilingGain = dbToGain(cachedCeilingDb);
        }
        clipper.process(clipL, clipR, ceilingGain, current[kStyle], current[kMaximize], current[kCharacter]);

        float* dry = dryRing[n & kRingMask];
        dry[0] = inL;
        dry[1] = inR;
        float wL, wR;
        const float limiterGain = limiter.process(n, clipL, clipR, ceilingGain, glue.envelope, wL, wR);

        const float wetTarget = target[kBypass] < 0.5f ? 1.0f : 0.0f;
        mixState += (wetTarget - mixState) * mixCoeff;
        if (std::fabs(wetTarget - mixState) < 1e-4f)
            mixState = wetTarget;
        const float compareTarget = target[kCompare] > 0.5f ? 1.0f : 0.0f;
        compareState = flushTiny(compareState + (compareTarget - compareState) * compareCoeff);
        const float mg = profile.valid ? compareMatchGain : 1.0f;

        float dryL = 0.0f, dryR = 0.0f;
        if (n >= wetDelay) {
            const float* delayed = dryRing[(n - wetDelay) & kRingMask];
            dryL = delayed[0];
            dryR = delayed[1];
        }
        float oL = dryL + mixState * ((mg * dryL * compareState + wL * limiterGain * (1.0f - compareState)) - dryL);
        float oR = dryR + mixState * ((mg * dryR * compareState + wR * limiterGain * (1.0f - compareState)) - dryR);
        if (!std::isfinite(oL))
            oL = 0.0f;
        if (!std::isfinite(oR))
            oR = 0.0f;
        // Neither bypass nor compare asked for: never above the ceiling, fades included.
        if (wetTarget == 1.0f && compareTarget == 0.0f) {
            oL = std::clamp(oL, -ceilingGain, ceilingGain);
            oR = std::clamp(oR, -ceilingGain, ceilingGain);
        }

        if (target[kMono] > 0.5f)
            oL = oR = (oL + oR) * 0.5f;
        oL = normalOrZero(oL);
        oR = normalOrZero(oR);

        avgLR = flushTiny(avgLR + (static_cast<double>(oL * oR) - avgLR) * averageCoeff);
        avgLL = flushTiny(avgLL + (static_cast<double>(oL * oL) - avgLL) * averageCoeff);
        avgRR = flushTiny(avgRR + (static_cast<double>(oR * oR) - avgRR) * averageCoeff);

        outputMeter.push(meterChannels, oL, oR);

        if (stereo) {
            outputs[0][i] = oL;
            outputs[1][i] = oR;
            outputPeak = std::max(outputPeak, std::max(std::fabs(oL), std::fabs(oR)));
        } else {
            const float o = normalOrZero((oL + oR) * 0.5f);
            outputs[0][i] = o;
            outputPeak = std::max(outputPeak, std::fabs(o));
        }
        framePosition = n + 1;
    }
}


} // namespace reference
} // namespace kelvora
