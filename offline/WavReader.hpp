#pragma once

#include "Audio.hpp"

#include <string>

namespace kelvora {

// Reads a RIFF/WAVE file (PCM 16/24/32 or float 32/64, mono or stereo, 16-96 kHz,
// 0.1-600 s) completely into a stereo buffer. Every refusal throws OfflineError with the
// user's message; nothing is returned then and the file is closed.
ensemble::Audio readWavFile(const std::string& path);

} // namespace kelvora
