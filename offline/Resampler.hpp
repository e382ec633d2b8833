#pragma once
// Sample-rate conversion of interleaved stereo floats by libsoxr, fed in pieces of any size:
// linear phase, at its very high quality (28-bit precision, 175 dB rejection) for delivered
// masters, or its high quality (20-bit) where the result is only measured. Failures throw
// OfflineError with the user's message.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvora {

class Resampler {
public:
    enum class Quality { High, VeryHigh };
    Resampler(std::uint32_t fromRate, std::uint32_t toRate, Quality quality);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts as much of `in` (frames) as fits in `out` (capacity in frames); `used` says how
    // many input frames were taken. Returns the frames written.
    std::size_t process(const float* in, std::size_t frames, float* out, std::size_t capacity, std::size_t& used);
    // After the last input: what the filter still holds, a piece at a time; 0 when done.
    std::size_t drain(float* out, std::size_t capacity);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace kelvora
