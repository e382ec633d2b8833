/*
 * Measures how the energy of a stereo buffer spreads over 1/3-octave bands. thirdOctaveBands lays
 * out the bands for a sample rate, measureBandSpectrum fills them from averaged windowed
 * transforms, and bandLevelsDb turns the result into decibels. A measurement owns its transform
 * and buffers; what threads share is the planner mutex, held while a plan is made or destroyed but
 * not while it runs.
 */
#include "BandSpectrum.hpp"

#include "Biquad.hpp"
#include "OfflineError.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kelvora {

namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& plannerMutex()
{
    static std::mutex m;
    return m;
}

// Owns one transform's buffers and plan. Copying is deleted because two owners would free the same
// memory twice.
struct RealFft {
    int size;
    double* in;
    fftw_complex* out;
    fftw_plan plan;

    explicit RealFft(int n) : size(n)
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        in = fftw_alloc_real(static_cast<std::size_t>(n));
        // A real input of n values has n / 2 + 1 distinct bins, from 0 Hz up to the Nyquist
        // frequency.
        out = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        // FFTW_ESTIMATE chooses a plan without timing trial transforms, which keeps the time under
        // the lock short.
        plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    ~RealFft()
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        fftw_destroy_plan(plan);
        fftw_free(out);
        fftw_free(in);
    }
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
};

// Largest power of two up to n, capped at 2^20; 0 gives 1. For 48000 Hz the caller passes 95999
// and gets 65536 frames, about 1.37 s.
int powerOfTwoAtMost(std::size_t n)
{
    int p = 1;
    while (static_cast<std::size_t>(p) * 2 <= n && p < (1 << 20))
        p *= 2;
    return p;
}

} // namespace

BandSpectrum thirdOctaveBands(double sampleRate)
{
    BandSpectrum s;
    const double nyquist = sampleRate / 2.0;
    for (int n = 13; n <= 43; ++n) { // 10^(1.3) = 20 Hz .. 10^(4.3) = 20 kHz
        const double centre = std::pow(10.0, n / 10.0);
        const double lower = centre * std::pow(10.0, -0.05);
        // The top band may be cut short by the Nyquist frequency.
        const double upper = std::min(centre * std::pow(10.0, 0.05), nyquist);
        // At 32000 Hz the last band kept is centred near 15849 Hz, its upper edge cut from about
        // 17783 to 16000.
        if (centre >= nyquist)
            break;
        s.centreHz.push_back(centre);
        s.lowerHz.push_back(lower);
        s.upperHz.push_back(upper);
    }
    s.meanSquare.assign(s.centreHz.size(), 0.0);
    return s;
}

BandSpectrum measureBandSpectrum(const ensemble::Audio& audio, const std::atomic<std::uint8_t>* cancel)
{
    BandSpectrum s = thirdOctaveBands(audio.sampleRate > 0 ? audio.sampleRate : 44100.0);
    const std::size_t frames = audio.frames();
    // Past this point n is well above 1 and fits in the buffer, so the hop is not 0 and starts has
    // at least one entry.
    if (frames < 256 || audio.sampleRate == 0 || s.centreHz.empty())
        return s;

    // About one second per transform (a bin under 1.5 Hz wide at up to 96 kHz), less for a
    // shorter buffer.
    const int n = std::min(powerOfTwoAtMost(static_cast<std::size_t>(audio.sampleRate) * 2 - 1),
                           powerOfTwoAtMost(frames));
    RealFft fft(n);
    std::vector<double> window(static_cast<std::size_t>(n));
    double windowEnergy = 0.0;
    for (int i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / n);
        windowEnergy += window[i] * window[i];
    }

    // Frame starts: every half transform, plus one flush with the end so the tail counts.
    std::vector<std::size_t> starts;
    const std::size_t hop = static_cast<std::size_t>(n / 2);
    for (std::size_t start = 0; start + n <= frames; start += hop)
        starts.push_back(start);
    // With n = 1024 and 1500 frames the loop yields start 0 alone; this adds 476.
    if (starts.back() + n < frames)
        starts.push_back(frames - n);

    const int bins = n / 2 + 1;
    std::vector<double> power(static_cast<std::size_t>(bins), 0.0);
    const float* x = audio.samples.data();
    for (std::size_t start : starts)
        for (int c = 0; c < 2; ++c) {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0)
                throw OfflineError("Trabajo cancelado.");
            for (int i = 0; i < n; ++i) {
                const double v = x[2 * (start + i) + c];
                // A non-finite sample counts as silence; one NaN would otherwise spread to all
                // bins.
                fft.in[i] = std::isfinite(v) ? v * window[i] : 0.0;
            }
            fftw_execute(fft.plan);
            for (int k = 0; k < bins; ++k)
                power[k] += fft.out[k][0] * fft.out[k][0] + fft.out[k][1] * fft.out[k][1];
        }
    // Parseval with the window's energy: the one-sided bins add up to the mean square.
    const double scale = 1.0 / (static_cast<double>(n) * windowEnergy * starts.size() * 2.0);
    // Inner bins count twice because they also stand for their mirrored negative frequencies; 0 Hz
    // and the Nyquist bin have no mirror.
    for (int k = 0; k < bins; ++k)
        power[k] *= (k == 0 || k == n / 2 ? 1.0 : 2.0) * scale;

    // Bin k stands for the frequencies within half a bin of k * df.
    const double df = static_cast<double>(audio.sampleRate) / n;
    for (std::size_t b = 0; b < s.centreHz.size(); ++b) {
        const double lo = s.lowerHz[b], hi = s.upperHz[b];
        const int first = std::max(0, static_cast<int>(std::floor(lo / df - 0.5)));
        const int last = std::min(bins - 1, static_cast<int>(std::ceil(hi / df + 0.5)));
        double sum = 0.0;
        for (int k = first; k <= last; ++k) {
            // With df = 1 and a lower edge of 17.8 Hz, bin 18 covers 17.5 to 18.5 and gives the
            // band 0.7 of its power.
            const double overlap = std::min(hi, (k + 0.5) * df) - std::max(lo, (k - 0.5) * df);
            if (overlap > 0.0)
                sum += power[k] * overlap / df;
        }
        s.meanSquare[b] = sum;
    }
    return s;
}

std::vector<double> bandLevelsDb(const BandSpectrum& spectrum)
{
    std::vector<double> db;
    db.reserve(spectrum.meanSquare.size());
    // The inner floor keeps zero energy from reaching the logarithm; the outer one sets the -150
    // dB limit.
    for (double e : spectrum.meanSquare)
        db.push_back(std::max(10.0 * std::log10(std::max(e, 1e-30)), -150.0));
    return db;
}

} // namespace kelvora
