/*
 * Gathers loudness and signal statistics from a stream of mono or stereo frames and turns them
 * into a reading on demand. reset() has to run first, because it derives the filter coefficients
 * and the 100 ms block length from the sample rate. Frames then pass through the K-weighting
 * filters into a running block energy, and each completed block goes through finishSubBlock() into
 * a loudness histogram. Peak, band, DC and correlation figures build up beside it as plain sums.
 * Stereo runs work on a local copy of this state and write it back at the end, while read() only
 * evaluates what has been collected.
 */
#include "LoudnessMeter.hpp"

#include "ToneEq.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kelvora {

namespace {
// Keeps the logarithms in read() finite when the signal is silent.
constexpr double kLevelFloor = 3.16228e-05; // -90 dB

// A single NaN or infinity would stay in the recursive filters and running sums until the next
// reset, so such samples count as silence.
double finiteOrZero(float v) noexcept
{
    const double x = static_cast<double>(v);
    return std::isfinite(x) ? x : 0.0;
}
} // namespace

void LoudnessMeter::reset(double rate) noexcept
{
    sampleRate = rate;
    const double perBlock = std::round(0.1 * rate); // std::round: halves away from zero
    // At least one frame, also for a zero or NaN rate: finishSubBlock() divides by this, and the
    // block counter must be able to reach it.
    framesPerBlock = perBlock >= 1.0 ? static_cast<uint64_t>(perBlock) : 1u;
    blockEnergy = 0.0;
    blockFrames = 0;
    for (double& b : recentBlocks) b = 0.0;
    recentIndex = 0;
    blocksDone = 0;
    std::fill(std::begin(histogramEnergy), std::end(histogramEnergy), 0.0);
    std::fill(std::begin(histogramCount), std::end(histogramCount), uint64_t{0});
    // Lowest above highest marks an empty range, so the loops in read() do not run, and the first
    // filled bin sets both ends.
    histogramLowest = kHistogramBins;
    histogramHighest = -1;
    sumSquares = 0.0;
    peak = 0.0;
    channelSum[0] = channelSum[1] = 0.0;
    for (double& b : bandSum) b = 0.0;
    for (auto& ch : bandSplit)
        for (double& s : ch) s = 0.0;
    sumLR = sumLL = sumRR = 0.0;
    frames = 0;
    nearFullScale = 0;
    channelCount = 2;

    // K-weighting pre-filter: a high shelf of about +4 dB above 1.7 kHz.
    {
        // tan(pi * f / rate) places the corner at the same frequency for each sample rate; the
        // constant is pi times about 1682 Hz.
        const double K = std::tan(5284.0785786476281 / rate);
        const double Q = 0.7071752369554196;
        const double Vh = 1.5848647011308556;
        const double Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        Biquad f;
        f.b0 = (Vh + Vb * K / Q + K * K) / a0;
        f.b1 = 2.0 * (K * K - Vh) / a0;
        f.b2 = (Vh - Vb * K / Q + K * K) / a0;
        f.a1 = 2.0 * (K * K - 1.0) / a0;
        f.a2 = (1.0 - K / Q + K * K) / a0;
        // Both channels take identical coefficients, which StereoRun relies on when it loads only
        // those of channel 0.
        kStage1[0] = kStage1[1] = f;
    }
    // K-weighting high-pass at about 38 Hz; its numerator is left unnormalised on purpose.
    {
        const double K = std::tan(119.8061151453059 / rate);
        const double Q = 0.5003270373238773;
        const double d = 1.0 + K / Q + K * K;
        Biquad f;
        // The coefficients 1, -2, 1 sum to zero, so a constant offset adds nothing to the loudness
        // once the filter has settled.
        f.b0 = 1.0;
        f.b1 = -2.0;
        f.b2 = 1.0;
        f.a1 = 2.0 * (K * K - 1.0) / d;
        f.a2 = (1.0 - K / Q + K * K) / d;
        kStage2[0] = kStage2[1] = f;
    }

    // Three corners give four bands: below 150 Hz, 150 to 600 Hz, 600 Hz to 4 kHz, and above.
    splitCoeff[0] = onePoleFromCutoff(150.0, rate);
    splitCoeff[1] = onePoleFromCutoff(600.0, rate);
    splitCoeff[2] = onePoleFromCutoff(4000.0, rate);
}

// Handles one frame and defines the arithmetic that StereoRun::step() mirrors; a change to either
// must be made in both.
void LoudnessMeter::push(uint32_t count, float left, float right) noexcept
{
    const double l = finiteOrZero(left);
    const double r = finiteOrZero(right);
    // Only mono and stereo exist; anything else is read as stereo rather than letting a
    // bad count index past the two channel states.
    channelCount = count == 1 ? 1u : 2u;

    double frameEnergy = 0.0;
    for (uint32_t c = 0; c < channelCount; ++c) {
        const double x = c == 0 ? l : r;
        const double ax = std::fabs(x);
        if (bandsAndDc)
            channelSum[c] += x;
        // Counts samples, not frames, so one stereo frame can add two.
        if (ax >= 0.999) ++nearFullScale;

        const double y = kStage2[c].process(kStage1[c].process(x));
        // Channel energies are added, not averaged: the same signal in both channels reads about 3
        // dB louder than in one.
        frameEnergy += y * y;

        sumSquares += x * x;
        if (ax > peak) peak = ax;

        if (!bandsAndDc)
            continue;
        // Three one-poles fed in parallel with x; the differences are the bands.
        double* s = bandSplit[c];
        s[0] = flushTiny(s[0] + (x - s[0]) * splitCoeff[0]);
        s[1] = flushTiny(s[1] + (x - s[1]) * splitCoeff[1]);
        s[2] = flushTiny(s[2] + (x - s[2]) * splitCoeff[2]);
        // The differences telescope: s[0] + d1 + d2 + d3 gives x back, up to rounding. The band
        // energies need not add up to x * x, because neighbouring bands overlap.
        const double d1 = s[1] - s[0];
        const double d2 = s[2] - s[1];
        const double d3 = x - s[2];
        bandSum[0] += s[0] * s[0];
        bandSum[1] += d1 * d1;
        bandSum[2] += d2 * d2;
        bandSum[3] += d3 * d3;
    }

    // These sums use right even when count is 1, so a mono caller passing the same sample twice
    // gets a correlation of 1.
    sumLL += l * l;
    sumLR += l * r;
    sumRR += r * r;
    ++frames;

    blockEnergy += frameEnergy;
    if (++blockFrames == framesPerBlock)
        finishSubBlock();
}

// Stores the mean energy of the finished 100 ms and, from the fourth block on, files the mean of
// the last four. Each histogram entry thus covers 400 ms and overlaps the one before by 300 ms.
void LoudnessMeter::finishSubBlock() noexcept
{
    recentBlocks[recentIndex] = blockEnergy / static_cast<double>(framesPerBlock);
    // Wraps 3 to 0. The order within the ring does not matter, since the four entries are only
    // averaged.
    recentIndex = (recentIndex + 1) & 3u;
    blockEnergy = 0.0;
    blockFrames = 0;
    ++blocksDone;
    // Until four blocks exist the ring still holds zeros from reset(), which would pull the mean
    // down.
    if (blocksDone < 4) return;

    const double z = 0.25 * (recentBlocks[0] + recentBlocks[1] + recentBlocks[2] + recentBlocks[3]);
    const double lb = 10.0 * std::log10(std::max(z, 1e-20)) - 0.691;
    // Absolute gate: quiet blocks never enter the histogram. Silence, floored to about -200.7
    // above, leaves here.
    if (lb < -70.0) return;
    // Bins are 0.1 wide from -90 upwards: -23.04 gives 669.6, so bin 669, whose lower edge is
    // -23.1.
    long bin = static_cast<long>((lb + 90.0) * 10.0); // truncation
    bin = std::min(std::max(bin, 0L), static_cast<long>(kHistogramBins - 1));
    // The exact energy is kept beside the count, so binning coarsens only the gate decision in
    // read(), not the averaged loudness.
    histogramEnergy[bin] += z;
    histogramCount[bin] += 1;
    histogramLowest = std::min(histogramLowest, static_cast<int>(bin));
    histogramHighest = std::max(histogramHighest, static_cast<int>(bin));
}

// The per-channel states in the lanes {left, right}; every lane does what push() does for
// its channel, and the shared sums take the left term before the right one. kBands: the
// band energies and channel sums are kept (bandsAndDc).
template <bool kBands>
struct LoudnessMeter::StereoRun {
    LoudnessMeter& meter;
    StereoBiquad stage1, stage2;
    Double2 split0, split1, split2, c0, c1, c2, sums;
    double squares, top, band0, band1, band2, band3, ll, lr, rr, energy;
    uint64_t loud, inBlock;

    // Takes over the running state. Until finish() writes it back, the meter's own copies are
    // stale and must not be read or changed elsewhere.
    explicit StereoRun(LoudnessMeter& m) noexcept
        : meter(m)
    {
        m.channelCount = 2;
        stage1.setCoefficients(m.kStage1[0]);
        stage2.setCoefficients(m.kStage2[0]);
        stage1.s1 = Double2{m.kStage1[0].s1, m.kStage1[1].s1};
        stage1.s2 = Double2{m.kStage1[0].s2, m.kStage1[1].s2};
        stage2.s1 = Double2{m.kStage2[0].s1, m.kStage2[1].s1};
        stage2.s2 = Double2{m.kStage2[0].s2, m.kStage2[1].s2};
        split0 = Double2{m.bandSplit[0][0], m.bandSplit[1][0]};
        split1 = Double2{m.bandSplit[0][1], m.bandSplit[1][1]};
        split2 = Double2{m.bandSplit[0][2], m.bandSplit[1][2]};
        c0 = fastmath::splat(m.splitCoeff[0]);
        c1 = fastmath::splat(m.splitCoeff[1]);
        c2 = fastmath::splat(m.splitCoeff[2]);
        sums = Double2{m.channelSum[0], m.channelSum[1]};
        squares = m.sumSquares;
        top = m.peak;
        band0 = m.bandSum[0];
        band1 = m.bandSum[1];
        band2 = m.bandSum[2];
        band3 = m.bandSum[3];
        ll = m.sumLL;
        lr = m.sumLR;
        rr = m.sumRR;
        energy = m.blockEnergy;
        loud = m.nearFullScale;
        inBlock = m.blockFrames;
    }

    void step(float left, float right) noexcept
    {
        const Double2 x = {finiteOrZero(left), finiteOrZero(right)};
        const Double2 ax = fastmath::abs2(x);
        if (kBands)
            sums += x;
        // Adding the comparison results as 0 or 1 avoids a branch per sample.
        loud += static_cast<uint64_t>(ax[0] >= 0.999) + static_cast<uint64_t>(ax[1] >= 0.999);
        const Double2 y = stage2.process(stage1.process(x));
        const Double2 y2 = y * y;
        const Double2 x2 = x * x;
        // Two separate additions, as in push(): adding the pair first could round differently.
        squares += x2[0];
        squares += x2[1];
        top = std::max(top, std::max(ax[0], ax[1]));
        if (kBands) {
            split0 = StereoOnePole::flush(split0 + (x - split0) * c0);
            split1 = StereoOnePole::flush(split1 + (x - split1) * c1);
            split2 = StereoOnePole::flush(split2 + (x - split2) * c2);
            const Double2 d0 = split0 * split0;
            const Double2 d1 = (split1 - split0) * (split1 - split0);
            const Double2 d2 = (split2 - split1) * (split2 - split1);
            const Double2 d3 = (x - split2) * (x - split2);
            band0 += d0[0];
            band0 += d0[1];
            band1 += d1[0];
            band1 += d1[1];
            band2 += d2[0];
            band2 += d2[1];
            band3 += d3[0];
            band3 += d3[1];
        }
        ll += x[0] * x[0];
        lr += x[0] * x[1];
        rr += x[1] * x[1];
        // Here the pair is summed first, because push() also collects the frame's energy before
        // adding it to the block.
        energy += y2[0] + y2[1];
        // finishSubBlock() works on the meter's members, so the energy is handed over first and
        // the cleared values are fetched back. It touches none of the other values held here.
        if (++inBlock == meter.framesPerBlock) {
            meter.blockEnergy = energy;
            meter.blockFrames = inBlock;
            meter.finishSubBlock();
            energy = meter.blockEnergy;
            inBlock = meter.blockFrames;
        }
    }

    // Has to follow the last step(), or the run is lost apart from its completed blocks. Without
    // kBands the band and channel sums go back unchanged.
    void finish(uint32_t frames) noexcept
    {
        LoudnessMeter& m = meter;
        m.kStage1[0].s1 = stage1.s1[0];
        m.kStage1[1].s1 = stage1.s1[1];
        m.kStage1[0].s2 = stage1.s2[0];
        m.kStage1[1].s2 = stage1.s2[1];
        m.kStage2[0].s1 = stage2.s1[0];
        m.kStage2[1].s1 = stage2.s1[1];
        m.kStage2[0].s2 = stage2.s2[0];
        m.kStage2[1].s2 = stage2.s2[1];
        for (int c = 0; c < 2; ++c) {
            m.bandSplit[c][0] = split0[c];
            m.bandSplit[c][1] = split1[c];
            m.bandSplit[c][2] = split2[c];
            m.channelSum[c] = sums[c];
        }
        m.sumSquares = squares;
        m.peak = top;
        m.bandSum[0] = band0;
        m.bandSum[1] = band1;
        m.bandSum[2] = band2;
        m.bandSum[3] = band3;
        m.sumLL = ll;
        m.sumLR = lr;
        m.sumRR = rr;
        m.blockEnergy = energy;
        m.blockFrames = inBlock;
        m.nearFullScale = loud;
        m.frames += frames;
    }
};

template <bool kBands>
inline void LoudnessMeter::pushStereoRun(const float* left, const float* right, uint32_t n) noexcept
{
    StereoRun<kBands> run(*this);
    for (uint32_t i = 0; i < n; ++i)
        run.step(left[i], right[i]);
    run.finish(n);
}

// Advances two meters in step. They must be different objects: each run holds its own copy of the
// state, and the second finish() would overwrite the first.
template <bool kBands>
inline void LoudnessMeter::pushStereoRuns(LoudnessMeter& a, const float* leftA, const float* rightA, LoudnessMeter& b,
                                          const float* leftB, const float* rightB, uint32_t n) noexcept
{
    StereoRun<kBands> runA(a);
    StereoRun<kBands> runB(b);
    for (uint32_t i = 0; i < n; ++i) {
        runA.step(leftA[i], rightA[i]);
        runB.step(leftB[i], rightB[i]);
    }
    runA.finish(n);
    runB.finish(n);
}

namespace {
KELVORA_CLONED
void stereoMeterRun(LoudnessMeter& meter, const float* left, const float* right, uint32_t n) noexcept
{
    if (meter.bandsAndDc)
        meter.pushStereoRun<true>(left, right, n);
    else
        meter.pushStereoRun<false>(left, right, n);
}

KELVORA_CLONED
void stereoMeterRuns(LoudnessMeter& a, const float* leftA, const float* rightA, LoudnessMeter& b, const float* leftB,
                     const float* rightB, uint32_t n) noexcept
{
    // Only a's flag is looked at; pushRuns() comes here only when b's is equal.
    if (a.bandsAndDc)
        LoudnessMeter::pushStereoRuns<true>(a, leftA, rightA, b, leftB, rightB, n);
    else
        LoudnessMeter::pushStereoRuns<false>(a, leftA, rightA, b, leftB, rightB, n);
}
} // namespace

void LoudnessMeter::pushRun(uint32_t count, const float* left, const float* right, uint32_t n) noexcept
{
    // Mono goes frame by frame through push(), and right is still read, so it must point to n
    // samples here too.
    if (count == 1) {
        for (uint32_t i = 0; i < n; ++i)
            push(1, left[i], right[i]);
        return;
    }
    stereoMeterRun(*this, left, right, n);
}

void LoudnessMeter::pushRuns(LoudnessMeter& a, const float* leftA, const float* rightA, LoudnessMeter& b,
                             const float* leftB, const float* rightB, uint32_t count, uint32_t n) noexcept
{
    if (count == 1 || a.bandsAndDc != b.bandsAndDc) {
        a.pushRun(count, leftA, rightA, n);
        b.pushRun(count, leftB, rightB, n);
        return;
    }
    stereoMeterRuns(a, leftA, rightA, b, leftB, rightB, n);
}

// Changes nothing, so it can be called mid-stream. An unfinished 100 ms block is missing from the
// loudness but already counted in the peak and sums.
LoudnessReading LoudnessMeter::read() const noexcept
{
    LoudnessReading r;
    // Stays at -90 when no 400 ms block has passed the absolute gate, as with very short or silent
    // input.
    r.integratedLufs = -90.0f;
    const double div = static_cast<double>(std::max<uint64_t>(frames, 1));
    r.dcOffset[0] = channelSum[0] / div;
    r.dcOffset[1] = channelSum[1] / div;
    r.frames = frames;
    r.nearFullScaleSamples = nearFullScale;
    r.samplePeakDb = static_cast<float>(
        20.0 * std::log10(std::max(static_cast<double>(static_cast<float>(peak)), kLevelFloor)));

    // Only the filled bins: an empty bin adds exactly nothing to either sum.
    double e = 0.0;
    uint64_t n = 0;
    for (int j = histogramLowest; j <= histogramHighest; ++j) {
        e += histogramEnergy[j];
        n += histogramCount[j];
    }
    if (n > 0) {
        // Relative gate, 10 below the mean loudness of the blocks that passed the absolute one: a
        // mean of -20 puts it at -30.
        const double gate = 10.0 * std::log10(e / static_cast<double>(n)) - 0.691 - 10.0;
        double eg = 0.0;
        uint64_t ng = 0;
        // Whole bins only: the bin holding the gate is left out even where it lies above.
        for (int j = histogramLowest; j <= histogramHighest; ++j) {
            // Compares the bin's lower edge: with a gate of -30.05, bin 599 (-30.1) is dropped and
            // bin 600 (-30.0) is kept.
            if (j * 0.1 - 90.0 >= gate) {
                eg += histogramEnergy[j];
                ng += histogramCount[j];
            }
        }
        if (ng > 0)
            r.integratedLufs = static_cast<float>(
                10.0 * std::log10(std::max(eg / static_cast<double>(ng), 1e-20)) - 0.691);
    }

    // Mean per sample over all channels, using the channel count of the latest push; the count
    // should therefore stay the same between resets.
    const double m = static_cast<double>(std::max<uint64_t>(frames * channelCount, 1));
    const float rms = static_cast<float>(std::sqrt(sumSquares / m));
    // A full-scale sine gives about 3 dB; silence gives about 0, since both levels sit on the
    // floor.
    r.crestDb = static_cast<float>(
        r.samplePeakDb - 20.0 * std::log10(std::max(static_cast<double>(rms), kLevelFloor)));
    for (int k = 0; k < 4; ++k) r.bandEnergy[k] = bandSum[k] / m;

    // Runs from 1 for identical channels to -1 for inverted ones; the floor makes silence read 0
    // instead of dividing by zero.
    r.correlation = sumLR / std::sqrt(std::max(sumLL * sumRR, 1e-30));
    return r;
}

} // namespace kelvora
