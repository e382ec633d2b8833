// Measuring tool of bench/quality.sh: compares masters with their input on real music.
// Loudness, true peak, loudness range and short-term loudness come from libebur128, an
// independent BS.1770 meter; band energies from an averaged FFT power spectrum with sharp band
// edges. Files are read with the engine's WAV reader, so a mono file is measured as two equal
// channels, exactly as the engine masters it.
//
//   kelvora_quality_meter compare INPUT.wav MASTER.wav:TARGET_LUFS ...   one TSV row per master
//   kelvora_quality_meter header                                        the column names
//   kelvora_quality_meter loudness FILE.wav                              integrated loudness
//   kelvora_quality_meter bands FILE.wav                                 band shares, see below
//   kelvora_quality_meter shortterm FILE.wav [STEP_S]                    time and short-term LUFS
//   kelvora_quality_meter track FILE.wav                                 one TSV row, see trackHeader
//   kelvora_quality_meter track-header                                   its column names
//   kelvora_quality_meter chain-response                                 the chain at low level, 10-20 kHz
#include "ChannelProfile.hpp"
#include "MasterChain.hpp"
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "WavReader.hpp"

#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

double toDb(double linear, double floorDb = -200.0)
{
    return linear > 0.0 ? std::max(20.0 * std::log10(linear), floorDb) : floorDb;
}

double powerDb(double energy, double floorDb = -200.0)
{
    return energy > 0.0 ? std::max(10.0 * std::log10(energy), floorDb) : floorDb;
}

// ---------------------------------------------------------------------------------------------
// libebur128

struct Ebur128Figures {
    double integratedLufs = -HUGE_VAL;
    double truePeakDb = -HUGE_VAL;
    double rangeLu = 0.0;
};

Ebur128Figures measureEbur128(const ensemble::Audio& a)
{
    ebur128_state* st = ebur128_init(2, a.sampleRate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr)
        throw std::runtime_error("libebur128 could not start");
    ebur128_add_frames_float(st, a.samples.data(), a.frames());
    Ebur128Figures f;
    ebur128_loudness_global(st, &f.integratedLufs);
    ebur128_loudness_range(st, &f.rangeLu);
    double peak = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    f.truePeakDb = toDb(peak);
    ebur128_destroy(&st);
    return f;
}

// ---------------------------------------------------------------------------------------------
// Averaged power spectrum (FFTW): Hann windows with 75 % overlap (their squares add up to a constant,
// so every sample weighs the same), both channels summed. Band energies are sums over bins.

struct Spectrum {
    double binHz = 1.0;
    std::vector<double> power; // bins 0 .. N/2

    // Energy of the bins whose centre lies in [fromHz, toHz).
    double band(double fromHz, double toHz) const
    {
        double e = 0.0;
        for (std::size_t k = 0; k < power.size(); ++k) {
            const double f = static_cast<double>(k) * binHz;
            if (f >= fromHz && f < toHz)
                e += power[k];
        }
        return e;
    }
};

Spectrum averagedSpectrum(const ensemble::Audio& a)
{
    constexpr std::size_t kSize = 16384;
    constexpr std::size_t kHop = kSize / 4;
    Spectrum s;
    s.binHz = static_cast<double>(a.sampleRate) / kSize;
    s.power.assign(kSize / 2 + 1, 0.0);
    std::vector<double> window(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / kSize);
    fftw_complex* z = fftw_alloc_complex(kSize);
    const fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(kSize), z, z, FFTW_FORWARD, FFTW_ESTIMATE);
    const std::ptrdiff_t frames = static_cast<std::ptrdiff_t>(a.frames());
    // Frames start before the file so its edges are weighed like the rest.
    for (std::ptrdiff_t start = -static_cast<std::ptrdiff_t>(kSize - kHop); start < frames;
         start += static_cast<std::ptrdiff_t>(kHop)) {
        for (std::size_t i = 0; i < kSize; ++i) {
            const std::ptrdiff_t n = start + static_cast<std::ptrdiff_t>(i);
            const bool inside = n >= 0 && n < frames;
            // Left in the real part, right in the imaginary part: one transform for both.
            z[i][0] = inside ? a.samples[2 * n] * window[i] : 0.0;
            z[i][1] = inside ? a.samples[2 * n + 1] * window[i] : 0.0;
        }
        fftw_execute(plan);
        for (std::size_t k = 0; k <= kSize / 2; ++k) {
            const std::complex<double> zk(z[k][0], z[k][1]);
            const std::size_t m = (kSize - k) % kSize;
            const std::complex<double> zn(z[m][0], -z[m][1]);
            const double left = std::norm(0.5 * (zk + zn));
            const double right = std::norm(0.5 * (zk - zn));
            s.power[k] += left + right;
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(z);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Time-domain figures.

struct Window {
    std::size_t from, to; // frames [from, to)
};

struct TimeFigures {
    double peak = 0.0, sumSquares = 0.0;
    double sumLR = 0.0, sumLL = 0.0, sumRR = 0.0, sumMid = 0.0, sumSide = 0.0;
    double dcDb[3] = {};       // largest |mean| of the two channels over the first, middle and last second
    double onsetPeakDb = 0.0;  // peak of the first 50 ms minus peak of the rest
    double onsetRms = 0.0;     // RMS of the first 50 ms
    double restRms = 0.0;      // RMS of the rest
    double tailRmsDb = -200;   // RMS level of the last second
    double endPeakDb = -200;   // peak of the last half second
    bool tailSilent = false;   // the last second is digital silence
};

TimeFigures timeFigures(const ensemble::Audio& a)
{
    TimeFigures f;
    const std::size_t frames = a.frames();
    const float* x = a.samples.data();
    const std::size_t second = std::min<std::size_t>(a.sampleRate, frames);
    const std::size_t onset = std::min<std::size_t>(a.sampleRate / 20, frames);
    double onsetPeak = 0.0, restPeak = 0.0, onsetSq = 0.0, restSq = 0.0, tailPeak = 0.0, tailSq = 0.0, endPeak = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double l = x[2 * i], r = x[2 * i + 1];
        const double p = std::max(std::fabs(l), std::fabs(r));
        f.peak = std::max(f.peak, p);
        f.sumSquares += l * l + r * r;
        f.sumLR += l * r;
        f.sumLL += l * l;
        f.sumRR += r * r;
        f.sumMid += 0.25 * (l + r) * (l + r);
        f.sumSide += 0.25 * (l - r) * (l - r);
        if (i < onset) {
            onsetPeak = std::max(onsetPeak, p);
            onsetSq += l * l + r * r;
        } else {
            restPeak = std::max(restPeak, p);
            restSq += l * l + r * r;
        }
        if (i >= frames - second) {
            tailPeak = std::max(tailPeak, p);
            tailSq += l * l + r * r;
        }
        if (i >= frames - second / 2)
            endPeak = std::max(endPeak, p);
    }
    f.onsetPeakDb = toDb(onsetPeak) - toDb(restPeak);
    f.onsetRms = std::sqrt(onsetSq / std::max<double>(2.0 * onset, 1.0));
    f.restRms = std::sqrt(restSq / std::max<double>(2.0 * (frames - onset), 1.0));
    f.tailRmsDb = toDb(std::sqrt(tailSq / std::max<double>(2.0 * second, 1.0)));
    f.endPeakDb = toDb(endPeak);
    f.tailSilent = frames > 0 && tailPeak == 0.0;
    const std::size_t middle = frames / 2 - std::min(frames / 2, second / 2);
    const Window windows[3] = {{0, second}, {middle, middle + second}, {frames - second, frames}};
    for (int w = 0; w < 3; ++w) {
        double sl = 0.0, sr = 0.0;
        for (std::size_t i = windows[w].from; i < windows[w].to; ++i) {
            sl += x[2 * i];
            sr += x[2 * i + 1];
        }
        const double n = static_cast<double>(std::max<std::size_t>(windows[w].to - windows[w].from, 1));
        f.dcDb[w] = toDb(std::max(std::fabs(sl / n), std::fabs(sr / n)), -150.0);
    }
    return f;
}

// ---------------------------------------------------------------------------------------------

struct FileFigures {
    Ebur128Figures loudness;
    Spectrum spectrum;
    TimeFigures time;
    double crestDb = 0.0;
    double correlation = 0.0;
    double widthDb = 0.0;
};

FileFigures measureFile(const std::string& path)
{
    const ensemble::Audio a = kelvora::readWavFile(path);
    FileFigures f;
    f.loudness = measureEbur128(a);
    f.spectrum = averagedSpectrum(a);
    f.time = timeFigures(a);
    const double rms = std::sqrt(f.time.sumSquares / std::max<double>(2.0 * a.frames(), 1.0));
    f.crestDb = toDb(f.time.peak) - toDb(rms);
    f.correlation = f.time.sumLR / std::sqrt(std::max(f.time.sumLL * f.time.sumRR, 1e-30));
    f.widthDb = powerDb(f.time.sumSide, -99.0) - powerDb(f.time.sumMid, -99.0);
    f.widthDb = std::max(f.widthDb, -99.0);
    return f;
}

// The four bands of the comparison and the sub-bass octave where centring cancels first. The
// lowest band starts at 20 Hz so that removing a DC offset does not count as losing bass.
constexpr double kBandEdges[5][2] = {{20, 120}, {120, 2000}, {2000, 6000}, {6000, 1e9}, {20, 40}};

const char* const kColumns =
    "target\tlufs_in\tlufs_out\terr_lu\ttp_out\tlra_in\tlra_out\td_lra\tcrest_in\tcrest_out\td_crest"
    "\td_band_lt120\td_band_120_2k\td_band_2k_6k\td_band_gt6k\td_band_20_40"
    "\tcorr_in\tcorr_out\twidth_in\twidth_out\td_width"
    "\tonset_in\tonset_out\tonset_gain"
    "\tdc_in_start\tdc_in_mid\tdc_in_end\tdc_out_start\tdc_out_mid\tdc_out_end"
    "\ttail_in_silent\ttail_out\tend_peak_out";

void printComparison(const FileFigures& in, const FileFigures& out, double target)
{
    const double matched = out.loudness.integratedLufs - in.loudness.integratedLufs;
    std::printf("%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\t%.1f\t%.1f\t%.2f\t%.2f\t%.2f", target, in.loudness.integratedLufs,
                out.loudness.integratedLufs, out.loudness.integratedLufs - target, out.loudness.truePeakDb,
                in.loudness.rangeLu, out.loudness.rangeLu, out.loudness.rangeLu - in.loudness.rangeLu, in.crestDb,
                out.crestDb, out.crestDb - in.crestDb);
    for (const auto& edge : kBandEdges) {
        const double ein = in.spectrum.band(edge[0], edge[1]);
        const double eout = out.spectrum.band(edge[0], edge[1]);
        std::printf("\t%.2f", powerDb(eout, -300) - powerDb(ein, -300) - matched);
    }
    std::printf("\t%.3f\t%.3f\t%.1f\t%.1f\t%.1f", in.correlation, out.correlation, in.widthDb, out.widthDb,
                out.widthDb - in.widthDb);
    // How much more gain the first 50 ms received than the rest of the file.
    const double onsetGain = in.time.onsetRms > 3.16e-4
                                 ? toDb(out.time.onsetRms / in.time.onsetRms) - toDb(out.time.restRms / in.time.restRms)
                                 : 0.0;
    std::printf("\t%.1f\t%.1f\t%.1f", in.time.onsetPeakDb, out.time.onsetPeakDb, onsetGain);
    std::printf("\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f", in.time.dcDb[0], in.time.dcDb[1], in.time.dcDb[2],
                out.time.dcDb[0], out.time.dcDb[1], out.time.dcDb[2]);
    std::printf("\t%d\t%.1f\t%.1f\n", in.time.tailSilent ? 1 : 0, out.time.tailRmsDb, out.time.endPeakDb);
}

// Band shares of one file: first as the engine's meter defines them (three one-pole low-passes
// at 150, 600 and 4000 Hz, each fed with the sample; the bands are the lowest output, the
// differences of neighbours and the sample minus the highest; energies summed over both
// channels), written out here independently; then with sharp edges from the spectrum.
void printBands(const std::string& path)
{
    const ensemble::Audio a = kelvora::readWavFile(path);
    const double rate = static_cast<double>(a.sampleRate);
    const double split[3] = {150.0, 600.0, 4000.0};
    double coeff[3];
    for (int k = 0; k < 3; ++k)
        coeff[k] = 1.0 - std::exp(-2.0 * kPi * split[k] / rate);
    double state[2][3] = {};
    double energy[4] = {};
    for (std::size_t i = 0; i < a.frames(); ++i)
        for (int c = 0; c < 2; ++c) {
            const double x = a.samples[2 * i + c];
            double* s = state[c];
            for (int k = 0; k < 3; ++k)
                s[k] += (x - s[k]) * coeff[k];
            const double b[4] = {s[0], s[1] - s[0], s[2] - s[1], x - s[2]};
            for (int k = 0; k < 4; ++k)
                energy[k] += b[k] * b[k];
        }
    const Spectrum spectrum = averagedSpectrum(a);
    const double sharp[4] = {spectrum.band(0, 150), spectrum.band(150, 600), spectrum.band(600, 4000),
                             spectrum.band(4000, 1e9)};
    double meterTotal = 0.0, sharpTotal = 0.0;
    for (int k = 0; k < 4; ++k) {
        meterTotal += energy[k];
        sharpTotal += sharp[k];
    }
    for (int k = 0; k < 4; ++k)
        std::printf("%s%.2f", k ? "\t" : "", 100.0 * energy[k] / std::max(meterTotal, 1e-30));
    for (int k = 0; k < 4; ++k)
        std::printf("\t%.2f", 100.0 * sharp[k] / std::max(sharpTotal, 1e-30));
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// One track of the calibration corpus: its band shares as the engine's own LoudnessMeter reads
// them (what the tonal profile is computed from), its bandwidth and its 1/3-octave shape.

// Centres 1000 * 2^(k/3) for k = -12 .. 12: 62.5 Hz to 16 kHz, edges a sixth of an octave away.
constexpr int kThirds = 25;
double thirdCentre(int k) { return 1000.0 * std::pow(2.0, (k - 12) / 3.0); }

// Highest frequency that holds content: the top of the highest 100 Hz slice whose power
// density is within 70 dB of the loudest slice above 1 kHz. A low-passed file (an encoder
// cuts everything above its bandwidth) ends at its cut-off; a full-band recording goes on,
// however weak, to 20 kHz and beyond.
double bandwidthHz(const Spectrum& s)
{
    const double nyquist = s.binHz * static_cast<double>(s.power.size() - 1);
    std::vector<double> slices;
    for (double from = 1000.0; from + 100.0 <= nyquist; from += 100.0)
        slices.push_back(s.band(from, from + 100.0));
    double loudest = 0.0;
    for (double e : slices)
        loudest = std::max(loudest, e);
    double top = 1000.0;
    for (std::size_t i = 0; i < slices.size(); ++i)
        if (slices[i] > loudest * 1e-7)
            top = 1000.0 + 100.0 * static_cast<double>(i + 1);
    return top;
}

const char* const kTrackColumns = "lufs\tcrest_db\tdense\tshare_low\tshare_lowmid\tshare_mid\tshare_high\tbandwidth_hz";

void printTrackHeader()
{
    std::printf("%s", kTrackColumns);
    for (int k = 0; k < kThirds; ++k)
        std::printf("\tthird_%.0f", thirdCentre(k));
    std::printf("\n");
}

void printTrack(const std::string& path)
{
    const ensemble::Audio a = kelvora::readWavFile(path);
    kelvora::CancelFlag never{0};
    kelvora::ProgressValue progress{0.0f};
    const kelvora::LoudnessReading r = kelvora::measureBuffer(a, never, progress, 0.0f, 100.0f);
    double total = 0.0;
    for (double e : r.bandEnergy)
        total += e;
    std::printf("%.2f\t%.2f\t%d", r.integratedLufs, r.crestDb, kelvora::isDenseSource(r) ? 1 : 0);
    for (double e : r.bandEnergy)
        std::printf("\t%.5f", e / std::max(total, 1e-30));
    const Spectrum spectrum = averagedSpectrum(a);
    std::printf("\t%.0f", bandwidthHz(spectrum));
    for (int k = 0; k < kThirds; ++k) {
        const double f = thirdCentre(k);
        std::printf("\t%.2f", powerDb(spectrum.band(f * std::pow(2.0, -1.0 / 6.0), f * std::pow(2.0, 1.0 / 6.0)), -200.0));
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// The chain's top octave. A sine at -40 dBFS, where every stage is linear (no trim without a
// profile, the glue, clipper and limiter idle), with the dynamic low and harshness cuts off:
// they follow the share of energy in their bands, not the level, and a lone sine would set
// them. The gain at each frequency is relative to 1 kHz.

double chainGainDb(double rate, double frequency)
{
    auto chain = std::make_unique<kelvora::MasterChain>();
    chain->prepare(rate);
    chain->settingsTarget[kelvora::kLowControl] = 0.0f;
    chain->settingsTarget[kelvora::kHarshControl] = 0.0f;
    const double amplitude = 0.01;
    const std::size_t settle = static_cast<std::size_t>(0.25 * rate), measured = static_cast<std::size_t>(rate);
    std::vector<float> left(512), right(512);
    double inSum = 0.0, outSum = 0.0;
    std::size_t n = 0;
    const std::size_t latency = chain->latencySamples();
    while (n < settle + measured + latency) {
        for (std::size_t k = 0; k < 512; ++k, ++n) {
            const double x = amplitude * std::sin(2.0 * kPi * frequency * static_cast<double>(n) / rate);
            left[k] = right[k] = static_cast<float>(x);
            if (n >= settle && n < settle + measured)
                inSum += x * x;
        }
        const float* in[2] = {left.data(), right.data()};
        float* out[2] = {left.data(), right.data()};
        chain->process(in, out, 512, 2);
        for (std::size_t k = 0; k < 512; ++k) {
            const std::size_t at = n - 512 + k; // output frame at, input frame at - latency
            if (at >= settle + latency && at < settle + latency + measured)
                outSum += static_cast<double>(left[k]) * left[k];
        }
    }
    return 10.0 * std::log10(outSum / inSum);
}

// The clipper's interpolation and decimation kernel (65 taps at four times the rate, centred,
// so its delay is 16 input frames whatever the taps) and its response.
std::vector<double> blackmanKernel()
{
    kelvora::OversampledClipper c;
    c.prepare();
    return std::vector<double>(c.kernel, c.kernel + kelvora::OversampledClipper::kTaps);
}

double bessel0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

std::vector<double> kaiserKernel(double cutoff, double beta)
{
    std::vector<double> h(kelvora::OversampledClipper::kTaps);
    double sum = 0.0;
    for (int i = 0; i < 65; ++i) {
        const double r = (i - 32) / 32.0;
        const double x = (i - 32) * cutoff * kPi;
        h[i] = bessel0(beta * std::sqrt(1.0 - r * r)) / bessel0(beta) * (std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x);
        sum += h[i];
    }
    for (double& v : h)
        v /= sum;
    return h;
}

double kernelGain(const std::vector<double>& h, double frequency, double rate4)
{
    double re = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i)
        re += h[i] * std::cos(2.0 * kPi * frequency / rate4 * (static_cast<double>(i) - 32.0));
    return std::fabs(re);
}

// Rejection (dB) at 4x-rate frequency f of what folds back into the audible band.
double rejectionDb(const std::vector<double>& h, double f, double rate4)
{
    return -20.0 * std::log10(kernelGain(h, f, rate4) + 1e-300);
}

struct KernelFigures {
    double twoPassDb[3];   // at 16, 18 and 20 kHz, interpolation and decimation together
    double worstTo20k;     // least rejection of what folds to 20 kHz or below: fs - 20 kHz .. 2 fs
    double worstTo18k;     // the same for what folds to 18 kHz or below
};

KernelFigures kernelFigures(const std::vector<double>& h, double rate)
{
    const double rate4 = 4.0 * rate;
    KernelFigures k{};
    const double at[3] = {16000.0, 18000.0, 20000.0};
    for (int i = 0; i < 3; ++i)
        k.twoPassDb[i] = 40.0 * std::log10(kernelGain(h, at[i], rate4));
    k.worstTo20k = k.worstTo18k = 1e9;
    for (double f = rate - 20000.0; f <= 2.0 * rate; f += 10.0) {
        const double r = rejectionDb(h, f, rate4);
        k.worstTo20k = std::min(k.worstTo20k, r);
        if (f >= rate - 18000.0)
            k.worstTo18k = std::min(k.worstTo18k, r);
    }
    return k;
}

// Least margin (dB) of `candidate`'s rejection over `current`'s at any frequency whose alias
// lands at 20 kHz or below; negative where the candidate lets more through. Rejection beyond
// 80 dB counts as 80 dB: an alias that far down is buried under the music it comes from.
constexpr double kRejectionFloorDb = 80.0;
double rejectionMargin(const std::vector<double>& candidate, const std::vector<double>& current, double rate)
{
    const double rate4 = 4.0 * rate;
    double margin = 1e9;
    for (double f = rate - 20000.0; f <= 2.0 * rate; f += 10.0)
        margin = std::min(margin, rejectionDb(candidate, f, rate4) - std::min(rejectionDb(current, f, rate4), kRejectionFloorDb));
    return margin;
}

void printChainResponse()
{
    const double rates[3] = {44100.0, 48000.0, 96000.0};
    std::printf("Chain at -40 dBFS, dynamic cuts off, gain relative to 1 kHz (dB)\n| rate |");
    for (int f = 10; f <= 20; ++f)
        std::printf(" %d k |", f);
    std::printf("\n|---|");
    for (int f = 10; f <= 20; ++f)
        std::printf("---|");
    std::printf("\n");
    for (double rate : rates) {
        const double reference = chainGainDb(rate, 1000.0);
        std::printf("| %.1f kHz |", rate / 1000.0);
        for (int f = 10; f <= 20; ++f)
            std::printf(" %+.2f |", chainGainDb(rate, 1000.0 * f) - reference);
        std::printf("\n");
    }

    // The best 65-tap Kaiser-windowed sinc (same length, so the same 16-frame delay) that keeps
    // 18 kHz within 0.5 dB at 44.1 kHz, chosen for the least loss of rejection against today's.
    const std::vector<double> current = blackmanKernel();
    std::vector<double> best;
    double bestMargin = -1e9, bestCutoff = 0.0, bestBeta = 0.0;
    for (double cutoff = 0.2; cutoff <= 0.27; cutoff += 0.0025)
        for (double beta = 2.0; beta <= 12.0; beta += 0.25) {
            const std::vector<double> h = kaiserKernel(cutoff, beta);
            if (kernelFigures(h, 44100.0).twoPassDb[1] < -0.5)
                continue;
            const double margin = rejectionMargin(h, current, 44100.0);
            if (margin > bestMargin) {
                bestMargin = margin;
                best = h;
                bestCutoff = cutoff;
                bestBeta = beta;
            }
        }
    std::printf("\nClipper kernel, 65 taps at 4x (delay 16 frames): two passes at 16 / 18 / 20 kHz (dB); least "
                "rejection of what folds to <= 20 kHz and to <= 18 kHz (dB); least margin over today's rejection "
                "at any frequency folding to <= 20 kHz (dB)\n");
    std::printf("| kernel | rate | 16 / 18 / 20 kHz | rejection <= 20k / <= 18k | margin over today |\n|---|---|---|---|---|\n");
    char name[96];
    std::snprintf(name, sizeof name, "Kaiser, cut-off %.4f, beta %.2f", bestCutoff, bestBeta);
    for (const auto& [label, h] : {std::pair<std::string, const std::vector<double>*>{"today (Blackman, 0.45 fs)", &current},
                                   std::pair<std::string, const std::vector<double>*>{name, &best}})
        for (double rate : rates) {
            const KernelFigures k = kernelFigures(*h, rate);
            std::printf("| %s | %.1f kHz | %+.2f / %+.2f / %+.2f | %.1f / %.1f | %+.1f |\n", label.c_str(), rate / 1000.0,
                        k.twoPassDb[0], k.twoPassDb[1], k.twoPassDb[2], k.worstTo20k, k.worstTo18k,
                        rejectionMargin(*h, current, rate));
        }
}

void printShortTerm(const std::string& path, double stepSeconds)
{
    const ensemble::Audio a = kelvora::readWavFile(path);
    ebur128_state* st = ebur128_init(2, a.sampleRate, EBUR128_MODE_S);
    if (st == nullptr)
        throw std::runtime_error("libebur128 could not start");
    const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(stepSeconds * a.sampleRate));
    for (std::size_t from = 0; from < a.frames(); from += step) {
        const std::size_t n = std::min(step, a.frames() - from);
        ebur128_add_frames_float(st, a.samples.data() + 2 * from, n);
        double lufs = -HUGE_VAL;
        ebur128_loudness_shortterm(st, &lufs);
        std::printf("%.2f\t%.2f\n", static_cast<double>(from + n) / a.sampleRate, std::max(lufs, -70.0));
    }
    ebur128_destroy(&st);
}

int usage()
{
    std::fprintf(stderr, "usage: kelvora_quality_meter compare INPUT.wav MASTER.wav:TARGET_LUFS ... | header |"
                         " loudness FILE.wav | bands FILE.wav | shortterm FILE.wav [STEP_S] | track FILE.wav | track-header |"
                         " chain-response\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    try {
        if (mode == "header") {
            std::printf("%s\n", kColumns);
        } else if (mode == "compare" && argc >= 4) {
            const FileFigures in = measureFile(argv[2]);
            for (int i = 3; i < argc; ++i) {
                const std::string arg = argv[i];
                const std::size_t colon = arg.rfind(':');
                if (colon == std::string::npos)
                    return usage();
                const FileFigures out = measureFile(arg.substr(0, colon));
                printComparison(in, out, std::atof(arg.c_str() + colon + 1));
            }
        } else if (mode == "loudness" && argc == 3) {
            std::printf("%.2f\n", measureEbur128(kelvora::readWavFile(argv[2])).integratedLufs);
        } else if (mode == "bands" && argc == 3) {
            printBands(argv[2]);
        } else if (mode == "track" && argc == 3) {
            printTrack(argv[2]);
        } else if (mode == "track-header") {
            printTrackHeader();
        } else if (mode == "chain-response") {
            printChainResponse();
        } else if (mode == "shortterm" && (argc == 3 || argc == 4)) {
            printShortTerm(argv[2], argc == 4 ? std::atof(argv[3]) : 0.5);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvora_quality_meter: %s\n", e.what());
        return 1;
    }
    return 0;
}
