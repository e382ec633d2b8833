#pragma once
// A deterministic stereo demo mix for `kelvora demo`: drums with real transients, a bass
// line with genuine low end, a chord pad and a lead, arranged over about 30 seconds.
// Same arguments, same samples on every machine (own noise generator, no clock).
#include "Audio.hpp"

#include <cstdint>

namespace kelvora {

ensemble::Audio synthesiseDemoMix(uint32_t sampleRate = 44100, double seconds = 30.0);

} // namespace kelvora
