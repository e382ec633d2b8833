#pragma once
// Long-term spectrum in 1/3-octave bands: the nominal base-10 centres from 20 Hz to 20 kHz
// that lie under the Nyquist frequency, edges at centre * 10^(+-1/20), the top edge cut at
// the Nyquist frequency.
// A band's value is its share of the mean square per sample, the two channels averaged, so
// the bands of a signal add up to its mean square (what lies below 17.8 Hz or above the last
// band is not shown). Measured as a Welch average of Hann-windowed FFTs (FFTW) of about one
// second, half overlapped; each FFT bin is shared between the bands its width overlaps.
#include "Audio.hpp"

#include <atomic>
#include <cstdint>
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
// from several threads at once. Once `cancel` (if given) is set, it stops within one
// transform and throws OfflineError "Trabajo cancelado.".
BandSpectrum measureBandSpectrum(const ensemble::Audio& audio, const std::atomic<std::uint8_t>* cancel = nullptr);

// 10 * log10(meanSquare) per band, floored at -150 dB.
std::vector<double> bandLevelsDb(const BandSpectrum& spectrum);

} // namespace kelvora
