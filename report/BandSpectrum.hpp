#pragma once
// Long-term spectrum in 1/3-octave bands: the nominal base-10 centres from 20 Hz to 20 kHz
// that lie under the Nyquist frequency, edges at centre * 10^(+-1/20), the top edge cut at
// the Nyquist frequency.
// A band's value is its share of the mean square per sample, the two channels averaged, so
// the bands of a signal add up to its mean square (what lies below 17.8 Hz or above the last
// band is not shown). Measured as a Welch average of Hann-windowed FFTs (FFTW) of about one
// second, half overlapped; each FFT bin is shared between the bands its width overlaps.
#include "Audio.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvora {

struct BandSpectrum {
    std::vector<double> centreHz;
    std::vector<double> lowerHz;
    std::vector<double> upperHz;
    std::vector<double> meanSquare; // per band, linear
};

// The bands for a sample rate, with meanSquare all 0.
BandSpectrum thirdOctaveBands(double sampleRate);

// The buffer's spectrum. Buffers shorter than 256 frames give all-zero bands. Safe to call
// from several threads at once.
BandSpectrum measureBandSpectrum(const ensemble::Audio& audio);

// The same for a stream of a known length fed in pieces of any size: the transforms run as
// their frames arrive, holding at most two transforms' worth of frames.
class BandSpectrumMeter {
public:
    BandSpectrumMeter(std::uint32_t sampleRate, std::uint64_t totalFrames);
    ~BandSpectrumMeter();
    BandSpectrumMeter(const BandSpectrumMeter&) = delete;
    BandSpectrumMeter& operator=(const BandSpectrumMeter&) = delete;

    void push(const float* interleaved, std::size_t frames);
    // After the last frame: the bands.
    BandSpectrum finish();

private:
    void transform(std::size_t at);

    struct Fft;
    BandSpectrum bands;
    std::uint32_t rate = 0;
    std::uint64_t total = 0;
    int size = 0;                   // frames per transform; 0 when the stream is too short
    std::unique_ptr<Fft> fft;
    std::vector<double> window;
    double windowEnergy = 0.0;
    std::vector<double> power;      // summed one-sided bin powers
    std::size_t transforms = 0;
    std::vector<float> held;        // interleaved frames from heldFrom on
    std::uint64_t heldFrom = 0;
    std::uint64_t received = 0;
    std::uint64_t nextStart = 0;    // the next regular transform's first frame
    std::uint64_t lastStart = 0;    // the last transform's first frame
};

// 10 * log10(meanSquare) per band, floored at -150 dB.
std::vector<double> bandLevelsDb(const BandSpectrum& spectrum);

} // namespace kelvora
