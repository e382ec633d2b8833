#pragma once
// LoudnessMeter: the one measuring instrument, used live and offline. It accumulates from its
// last reset for ever: BS.1770 gated loudness (K-weighting, 400 ms blocks every 100 ms,
// absolute gate -70 LUFS, relative gate -10 LU, histogram of 0.1 LU bins from -90 LUFS),
// sample peak, RMS, four band energies, DC, left/right correlation and frame counts.
// Samples arrive as float; every sum and filter runs in double. push() and read() never
// allocate, lock or call the system, so both may run on the audio thread. Not thread-safe:
// the owner pushes and reads on one thread.
#include "Biquad.hpp"

#include <cstdint>

namespace kelvora {

// What a meter has measured so far. Levels in dB never read below -90 (linear floor
// 3.16228e-5); -90 LUFS also means "no block passed the gates". The default value is the
// "nothing measured" reading the offline jobs start from (correlation 1); a fresh meter's
// read() reports correlation 0 instead.
struct LoudnessReading {
    float integratedLufs = -90.0f;
    float samplePeakDb = -90.0f;
    float crestDb = 0.0f;
    double bandEnergy[4] = {0.0, 0.0, 0.0, 0.0}; // mean square per sample: <150, 150-600, 600-4000, >4000 Hz
    double dcOffset[2] = {0.0, 0.0};             // mean of left, of right
    double correlation = 1.0;
    uint64_t frames = 0;
    uint64_t nearFullScaleSamples = 0;           // samples with |x| >= 0.999
};

struct LoudnessMeter {
    static constexpr int kHistogramBins = 1001; // bin j covers [j*0.1 - 90, (j+1)*0.1 - 90) LUFS

    Biquad kStage1[2];  // K-weighting pre-filter (high shelf) per channel
    Biquad kStage2[2];  // K-weighting high-pass per channel
    double sampleRate = 48000.0;
    uint64_t framesPerBlock = 4800; // one 100 ms sub-block
    double blockEnergy = 0.0;
    uint64_t blockFrames = 0;
    double recentBlocks[4] = {0.0, 0.0, 0.0, 0.0}; // ring of the last four sub-block mean squares
    uint32_t recentIndex = 0;
    uint64_t blocksDone = 0;
    double histogramEnergy[kHistogramBins] = {};
    uint64_t histogramCount[kHistogramBins] = {};
    int histogramLowest = kHistogramBins; // the filled bins lie in [histogramLowest, histogramHighest]
    int histogramHighest = -1;
    double sumSquares = 0.0;
    double peak = 0.0;
    double channelSum[2] = {0.0, 0.0};
    double bandSum[4] = {0.0, 0.0, 0.0, 0.0};
    double bandSplit[2][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}; // one-pole states at 150, 600, 4000 Hz
    double sumLR = 0.0, sumLL = 0.0, sumRR = 0.0;
    uint64_t frames = 0;
    uint64_t nearFullScale = 0;
    uint32_t channelCount = 2;
    double splitCoeff[3] = {0.0, 0.0, 0.0};
    // False for a meter whose readers never look at the band energies or the DC: those sums
    // are then left at 0 (and read as 0). reset() keeps the choice.
    bool bandsAndDc = true;

    LoudnessMeter() noexcept { reset(48000.0); }

    // Designs the filters for `rate` (used unchanged) and clears everything.
    void reset(double rate) noexcept;

    // One frame. channelCount 1 measures only `left` in the per-channel quantities,
    // 2 measures both; the correlation sums always use both values (a mono caller passes
    // the same value twice). Non-finite samples count as 0.
    void push(uint32_t channelCount, float left, float right) noexcept;

    // `frames` frames from two arrays: the same as push() frame by frame, bit for bit, with
    // both channels' filters run side by side.
    void pushRun(uint32_t channelCount, const float* left, const float* right, uint32_t frames) noexcept;

    // pushRun on two meters at once, `a` taking (leftA, rightA) and `b` (leftB, rightB): the
    // same sums as two separate calls, with the two meters' recursions in one loop.
    static void pushRuns(LoudnessMeter& a, const float* leftA, const float* rightA, LoudnessMeter& b,
                         const float* leftB, const float* rightB, uint32_t channelCount, uint32_t frames) noexcept;

    // The reading of everything pushed since reset; leaves the sums untouched.
    LoudnessReading read() const noexcept;

    // The stereo work of pushRun and pushRuns, compiled into one copy per instruction set.
    template <bool kBands>
    __attribute__((always_inline)) inline void pushStereoRun(const float* left, const float* right, uint32_t frames) noexcept;
    template <bool kBands>
    __attribute__((always_inline)) static inline void pushStereoRuns(LoudnessMeter& a, const float* leftA,
                                                                     const float* rightA, LoudnessMeter& b,
                                                                     const float* leftB, const float* rightB,
                                                                     uint32_t frames) noexcept;

private:
    template <bool kBands>
    struct StereoRun; // a stereo pushRun's working state
    // Closes a 100 ms sub-block and files the 400 ms block that ends with it.
    void finishSubBlock() noexcept;
};

} // namespace kelvora
