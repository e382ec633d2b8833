#include "BandSpectrum.hpp"

#include "Biquad.hpp"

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
        if (centre >= nyquist)
            break;
        s.centreHz.push_back(centre);
        s.lowerHz.push_back(lower);
        s.upperHz.push_back(upper);
    }
    s.meanSquare.assign(s.centreHz.size(), 0.0);
    return s;
}

struct BandSpectrumMeter::Fft {
    int size;
    double* in;
    fftw_complex* out;
    fftw_plan plan;

    explicit Fft(int n) : size(n)
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        in = fftw_alloc_real(static_cast<std::size_t>(n));
        out = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    ~Fft()
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        fftw_destroy_plan(plan);
        fftw_free(out);
        fftw_free(in);
    }
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
};

BandSpectrumMeter::BandSpectrumMeter(std::uint32_t sampleRate, std::uint64_t totalFrames)
    : bands(thirdOctaveBands(sampleRate > 0 ? sampleRate : 44100.0)), rate(sampleRate), total(totalFrames)
{
    if (totalFrames < 256 || sampleRate == 0 || bands.centreHz.empty())
        return;
    // About one second per transform (a bin under 1.5 Hz wide at up to 96 kHz), less for a
    // shorter stream.
    size = std::min(powerOfTwoAtMost(static_cast<std::size_t>(sampleRate) * 2 - 1),
                    powerOfTwoAtMost(static_cast<std::size_t>(std::min<std::uint64_t>(totalFrames, 1u << 30))));
    fft = std::make_unique<Fft>(size);
    window.resize(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / size);
        windowEnergy += window[i] * window[i];
    }
    power.assign(static_cast<std::size_t>(size / 2 + 1), 0.0);
    held.reserve(4 * static_cast<std::size_t>(size));
}

BandSpectrumMeter::~BandSpectrumMeter() = default;

void BandSpectrumMeter::transform(std::size_t at)
{
    const int n = size;
    const float* x = held.data() + 2 * at;
    const int bins = n / 2 + 1;
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < n; ++i) {
            const double v = x[2 * i + c];
            fft->in[i] = std::isfinite(v) ? v * window[i] : 0.0;
        }
        fftw_execute(fft->plan);
        for (int k = 0; k < bins; ++k)
            power[k] += fft->out[k][0] * fft->out[k][0] + fft->out[k][1] * fft->out[k][1];
    }
    ++transforms;
}

void BandSpectrumMeter::push(const float* interleaved, std::size_t frames)
{
    if (size == 0)
        return;
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    const std::uint64_t hop = n / 2;
    while (frames > 0) {
        // Keep what a transform still needs: from the next regular start, and always the
        // last `size` frames (the closing transform ends with the stream).
        const std::uint64_t keepFrom = std::min(nextStart, received > n ? received - n : 0);
        if (keepFrom > heldFrom && held.size() >= 4 * n) {
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(2 * (keepFrom - heldFrom)));
            heldFrom = keepFrom;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frames, n));
        held.insert(held.end(), interleaved, interleaved + 2 * take);
        received += take;
        interleaved += 2 * take;
        frames -= take;
        while (nextStart + n <= received) {
            transform(static_cast<std::size_t>(nextStart - heldFrom));
            lastStart = nextStart;
            nextStart += hop;
        }
    }
}

BandSpectrum BandSpectrumMeter::finish()
{
    BandSpectrum s = bands;
    if (size == 0 || transforms == 0)
        return s;
    const int n = size;
    // One more transform flush with the end, so the tail counts.
    if (lastStart + static_cast<std::uint64_t>(n) < received)
        transform(static_cast<std::size_t>(received - static_cast<std::uint64_t>(n) - heldFrom));

    // Parseval with the window's energy: the one-sided bins add up to the mean square.
    const int bins = n / 2 + 1;
    const double scale = 1.0 / (static_cast<double>(n) * windowEnergy * transforms * 2.0);
    std::vector<double> p = power;
    for (int k = 0; k < bins; ++k)
        p[k] *= (k == 0 || k == n / 2 ? 1.0 : 2.0) * scale;

    // Bin k stands for the frequencies within half a bin of k * df.
    const double df = static_cast<double>(rate) / n;
    for (std::size_t b = 0; b < s.centreHz.size(); ++b) {
        const double lo = s.lowerHz[b], hi = s.upperHz[b];
        const int first = std::max(0, static_cast<int>(std::floor(lo / df - 0.5)));
        const int last = std::min(bins - 1, static_cast<int>(std::ceil(hi / df + 0.5)));
        double sum = 0.0;
        for (int k = first; k <= last; ++k) {
            const double overlap = std::min(hi, (k + 0.5) * df) - std::max(lo, (k - 0.5) * df);
            if (overlap > 0.0)
                sum += p[k] * overlap / df;
        }
        s.meanSquare[b] = sum;
    }
    return s;
}

BandSpectrum measureBandSpectrum(const ensemble::Audio& audio)
{
    BandSpectrumMeter meter(audio.sampleRate, audio.frames());
    meter.push(audio.samples.data(), audio.frames());
    return meter.finish();
}

std::vector<double> bandLevelsDb(const BandSpectrum& spectrum)
{
    std::vector<double> db;
    db.reserve(spectrum.meanSquare.size());
    for (double e : spectrum.meanSquare)
        db.push_back(std::max(10.0 * std::log10(std::max(e, 1e-30)), -150.0));
    return db;
}

} // namespace kelvora
