#pragma once

#include "Audio.hpp"

#include <cstdint>
#include <string>

namespace kelvora {

// Reads an audio file completely into a stereo buffer, within the limits of what the
// plug-in holds in memory (512 MiB, 0.1-600 s): a RIFF/WAVE file (PCM 16/24/32 or float
// 32/64, mono or stereo, 16-96 kHz), or RF64, W64, AIFF/AIFF-C or FLAC in the same terms
// (AudioFile.hpp). Every refusal throws OfflineError with the user's message; nothing is
// returned then and the file is closed. `fileChannels`, if given, receives the file's own
// channel count (1 or 2): a mono file arrives with both channels equal.
ensemble::Audio readWavFile(const std::string& path, std::uint16_t* fileChannels = nullptr);

} // namespace kelvora
