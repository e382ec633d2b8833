#include "GlueCompressor.hpp"

namespace kelvora {

void GlueCompressor::prepare(double fs) noexcept
{
    sampleRate = fs;
    gainCoeff = static_cast<float>(onePoleFromTime(0.01, fs));
    cachedStyle = -1.0f;
    updateBallistics(1.0f);
    reset();
}

void GlueCompressor::reset() noexcept
{
    detectorSplit.reset();
    detectorSplit.setCoefficient(onePoleFromCutoff(150.0, sampleRate));
    envelope = 0.0f;
    glueGain = 1.0f;
}

// Attack 40/29/18 ms and release 220/155/90 ms for style 0/1/2, continuous in between;
// ratio 1.2/1.5/1.8 and a largest reduction of 1.5/2.25/3 dB.
void GlueCompressor::updateBallistics(float style) noexcept
{
    const double s = static_cast<double>(style);
    const double attackSeconds = 0.04 - 0.011 * s;
    const double releaseSeconds = 0.22 - 0.065 * s;
    attackA = static_cast<float>(std::exp(-1.0 / (attackSeconds * sampleRate)));
    releaseA = static_cast<float>(std::exp(-1.0 / (releaseSeconds * sampleRate)));
    slope = 1.0 - 1.0 / (1.2 + 0.3 * s);
    limit = 1.5 + 0.75 * s;
    cachedStyle = style;
}

} // namespace kelvora
