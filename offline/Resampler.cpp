/*
 * Wraps one soxr stream whose filter history carries over between process calls, so pieces must
 * arrive in stream order, with drain called after the last.
 */
#include "Resampler.hpp"

#include "OfflineError.hpp"

#include <soxr.h>

namespace kelvora {

namespace {
const char* const kResamplerFailed = "No se pudo convertir la frecuencia de muestreo.";
}

struct Resampler::State {
    soxr_t soxr = nullptr;
    // Also runs when the constructor throws, since the already built state member is destroyed
    // even though ~Resampler is not called.
    ~State() { soxr_delete(soxr); }
};

Resampler::Resampler(std::uint32_t fromRate, std::uint32_t toRate, Quality quality) : state(std::make_unique<State>())
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t settings = soxr_quality_spec(quality == Quality::VeryHigh ? SOXR_VHQ : SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    state->soxr = soxr_create(fromRate, toRate, 2, &error, &io, &settings, nullptr);
    if (error != nullptr || state->soxr == nullptr)
        throw OfflineError(kResamplerFailed);
}

// Defined here because unique_ptr needs the complete State to delete it.
Resampler::~Resampler() = default;

std::size_t Resampler::process(const float* in, std::size_t frames, float* out, std::size_t capacity,
                               std::size_t& used)
{
    std::size_t made = 0;
    used = 0;
    // Input can be left over once out is full; the caller offers it again from in + 2 * used.
    if (soxr_process(state->soxr, in, frames, &used, out, capacity, &made) != nullptr)
        throw OfflineError(kResamplerFailed);
    return made;
}

std::size_t Resampler::drain(float* out, std::size_t capacity)
{
    std::size_t made = 0;
    // A null input tells soxr that the stream has ended.
    if (soxr_process(state->soxr, nullptr, 0, nullptr, out, capacity, &made) != nullptr)
        throw OfflineError(kResamplerFailed);
    return made;
}

} // namespace kelvora
