#pragma once
// The estimated true peak of a stereo stream: four-times oversampled with windowed-sinc
// interpolation (48 taps, 23 frames back and 24 ahead), linear, both channels. The scanner
// takes interleaved frames in pieces of any size and gives exactly what one call on the
// whole buffer gives; its windows live inside it, so it belongs on the heap (about 17 KB).
#include "Audio.hpp"

#include <cstddef>

namespace kelvora {

class TruePeakScanner {
public:
    static constexpr int kTaps = 48;
    static constexpr std::ptrdiff_t kBefore = 23; // taps reaching back from frame n; 24 reach forward
    static constexpr std::ptrdiff_t kBlock = 1024;

    TruePeakScanner() noexcept { reset(); }
    void reset() noexcept;
    void push(const float* interleaved, std::size_t frames) noexcept;
    // The peak of everything pushed, the stream ending there (zeros after it). The scanner
    // starts again empty.
    float finish() noexcept;

private:
    void filterBlock(std::ptrdiff_t count) noexcept;

    // The current block's window: 23 frames before it, its frames, 24 after it.
    alignas(64) double left[kBlock + kTaps - 1];
    alignas(64) double right[kBlock + kTaps - 1];
    std::ptrdiff_t filled = kBefore;
    float samplePeak = 0.0f;
    double peak = 0.0;
};

// Four-times-oversampled peak (linear) of both channels of a buffer.
float estimateTruePeak(const ensemble::Audio& audio);

} // namespace kelvora
