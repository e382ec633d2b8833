#pragma once

#include "Audio.hpp"

#include <string>

namespace kelvora {

// Writes `audio` × `gain` as a 24-bit stereo PCM WAV at the buffer's sample rate. The bytes go
// to a uniquely named temporary file next to `path`, which a rename then moves over `path`,
// so an existing destination is either replaced by a complete file or left untouched.
// Throws OfflineError with the user's message on any refusal or failure.
void writeWavFile(const std::string& path, const ensemble::Audio& audio, float gain);

// Saves a plain-text report to `path` the same way: a temporary file of this save's own next
// to the destination, then a rename. Throws OfflineError with the user's message on failure.
void saveReport(const std::string& path, const std::string& text);

// True when the two paths name the same file: equal as strings, or both readable with the
// same device and inode (hard links, "./" prefixes, symbolic links). False when either does
// not exist yet.
bool isSameFile(const std::string& a, const std::string& b);

} // namespace kelvora
