#pragma once
// MasterChain: the whole mastering processor, shared by the live master bus and the
// offline renderer. Per frame: sanitise, DC removal and input gain, tone EQ, dynamic low
// and harshness cuts, stereo width with low-end centring, glue compressor, loudness trim,
// 4x oversampled clipper, 5 ms look-ahead limiter, then the crossfades to the delayed dry
// signal (bypass) and to the loudness-matched dry signal (compare), and the meters.
// Samples are float, filters and detectors double, gains linear unless named ...Db.
// Frames are processed in runs of up to 64 that start at a coefficient update, one stage
// after the other over the run; each frame gets exactly the values it would get alone.
// Latency is lookAheadSamples + 16 frames on every path. One thread at a time; process()
// never allocates, locks or calls the system, and inputs may alias outputs.
// The first frame after prepare has nothing to fade from: the settings, the bypass and
// compare fades and the trim start at their targets. While neither bypass nor compare is
// asked for, no output sample exceeds the ceiling, fades included. No sample in or out is
// subnormal, and every decaying state reaches exactly 0.
#include "ChainSettings.hpp"
#include "ChannelProfile.hpp"
#include "DynamicEq.hpp"
#include "DynamicToneControl.hpp"
#include "GlueCompressor.hpp"
#include "LookAheadLimiter.hpp"
#include "LoudnessMeter.hpp"
#include "OversampledClipper.hpp"
#include "ToneEq.hpp"

#include <cstdint>

namespace kelvora {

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

    ToneEq toneEq;                    // both channels, identical coefficients
    DynamicEq dynamicEq;
    DynamicToneControl dynamicTone;   // lowReductionDb, harshReductionDb
    GlueCompressor glue;              // envelope, glueGain
    OversampledClipper clipper;       // maxClipDb
    LookAheadLimiter limiter;         // gain, maxReductionDb

    float dcState[2] = {0.0f, 0.0f};  // DC being removed, per channel
    // The input's own DC, which the DC stage follows where the profile found an offset:
    // running mean (250 ms) and running mean magnitude (20 ms) per channel, updated while
    // that channel's DC is removed. The DC removed never exceeds the magnitude, so in
    // silence the correction fades out with it.
    double dcMean[2] = {0.0, 0.0};
    double dcLevel[2] = {0.0, 0.0};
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
    // Off in an offline render: the two meters, the correlation averages and what only they
    // feed (compare match gain, auto-level) are left alone. The output does not depend on
    // them while compare is off and auto-level settled, which is how a render runs.
    bool metering = true;

    // Coefficients that depend only on the sample rate.
    float settingsCoeff = 0.0f;  // 20 ms
    float mixCoeff = 0.0f;       // 5 ms
    float compareCoeff = 0.0f;   // 10 ms
    double averageCoeff = 0.0;   // 250 ms
    double levelCoeff = 0.0;     // 20 ms, in double

    // Linear gains of the last dB values seen, recomputed only when those change.
    float cachedInputDb = 0.0f, inputGain = 1.0f;
    float cachedGainDb = 0.0f, trimGain = 1.0f;
    float cachedCeilingDb = 0.0f, ceilingGain = 1.0f;
    // Gains of the six filter designs last written (tone bands 1-4, dynamic low, dynamic harsh).
    static constexpr int kDesignCount = 6;
    double designedGainDb[kDesignCount] = {};
    DesignAngle designAngles[kDesignCount]; // of the six designs' frequencies at the prepared rate

    // Restarts everything for `rate` (clamped to 16000..192000 Hz), sets the default
    // settings and resets both meters. Keeps profile, the peaks and the stage maxima.
    void prepare(double rate) noexcept;

    // channelCount 1: inputs[0] feeds both internal channels and outputs[0] receives their
    // mean. channelCount 2: left and right. A count of 0 processes nothing; channels beyond
    // the second are left alone. frames may be 0 (only the once-per-call updates run).
    void process(const float* const* inputs, float* const* outputs, uint32_t frames, uint32_t channelCount) noexcept;

    // The settings the stages read per frame, kept for one run of frames (see processRun).
    enum RunSetting : uint32_t {
        kRunLowControl, kRunHarshControl, kRunWidth, kRunBassMono, kRunStyle, kRunGlue, kRunPunch,
        kRunTarget, kRunOutput, kRunCeiling, kRunMaximize, kRunCharacter, kRunSettingCount
    };
    static constexpr uint32_t kRunSettings[kRunSettingCount] = {
        kLowControl, kHarshControl, kWidth, kBassMono, kStyle, kGlue, kPunch,
        kTarget, kOutput, kCeiling, kMaximize, kCharacter,
    };
    // Per-frame values handed from stage to stage within a run.
    struct RunScratch {
        float settings[kRunSettingCount][kCoefficientInterval];
        float left[kCoefficientInterval], right[kCoefficientInterval];
        float gain[kCoefficientInterval];     // glue gain, later limiter gain
        float envelope[kCoefficientInterval]; // glue envelope for the limiter's release
        float ceiling[kCoefficientInterval];  // linear ceiling
        float inLeft[kCoefficientInterval], inRight[kCoefficientInterval];   // sanitised input
        float inputGain[kCoefficientInterval];                               // linear input gain
        float outLeft[kCoefficientInterval], outRight[kCoefficientInterval]; // output pairs, for the meter
        float mix[kCoefficientInterval], compare[kCoefficientInterval];     // the bypass and compare fades
    };
    RunScratch scratch = {};

    // Rewrites both ToneEqs and both DynamicEqs from the smoothed settings, the current
    // reductions and the profile; filter states are untouched.
    void updateCoefficients() noexcept;

    // Processes `count` (<= 64) frames starting at `offset` that begin at a coefficient
    // update or continue the run after one.
    void processRun(const float* const* inputs, float* const* outputs, uint32_t offset, uint32_t count,
                    uint32_t channelCount) noexcept;

    // processRun's work, compiled into one copy per instruction set.
    template <bool kMetering>
    __attribute__((always_inline)) inline void processRunBody(const float* const* inputs, float* const* outputs,
                                                              uint32_t offset, uint32_t count, uint32_t channelCount) noexcept;

    uint32_t latencySamples() const noexcept { return lookAheadSamples + OversampledClipper::kDelaySamples; }

    // The loudness trim (dB) the current settings and the profile ask for.
    float trimTargetDb(float style, float targetLufs) const noexcept;

    // Largest DC offset the DC stage removes, as in the profile.
    static constexpr double kLargestDcOffset = 0.05;

    // Left/right correlation of the last 250 ms of output.
    double correlation() const noexcept;
};

// The four tone EQ gains in dB (140 Hz low shelf, 380 Hz peak, 1900 Hz peak, 6500 Hz high
// shelf) that the chain designs from `settings` with `profile` installed: the user's bass,
// tone and air plus the profile's corrections scaled by amount and style.
void toneEqGainsDb(const ChainSettings& settings, const ChannelProfile& profile, double gainsDb[4]) noexcept;

// Magnitude in dB at `frequency` of the tone EQ with those gains, as the chain's four
// sections realise it at `sampleRate` (clamped like the chain's rate).
double toneEqResponseDb(double sampleRate, const double gainsDb[4], double frequency) noexcept;

} // namespace kelvora
