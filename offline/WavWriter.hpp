#pragma once

#include "Audio.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace kelvora {

// Writes `audio` × `gain` as a 24-bit stereo PCM WAV at the buffer's sample rate. The bytes go
// to a uniquely named temporary file next to `path`, which a rename then moves over `path`
// once they are on the disk (the folder is flushed after the rename too), so an existing
// destination is either replaced by a complete file or left untouched, even by a power cut.
// Throws OfflineError with the user's message on any refusal or failure.
// A caller that can stop its job passes `cancel`: once set, the write stops at the next
// buffer, the temporary file is removed and "Trabajo cancelado." is thrown. `progress`, if
// given, runs from 0 to 100 percent of the samples written. The plug-in's export passes
// neither: it does not poll.
void writeWavFile(const std::string& path, const ensemble::Audio& audio, float gain,
                  const std::atomic<std::uint8_t>* cancel = nullptr, std::atomic<float>* progress = nullptr);

// Saves a plain-text report to `path` the same way: a temporary file of this save's own next
// to the destination, flushed to the disk, then a rename. Throws OfflineError with the user's
// message on failure.
void saveReport(const std::string& path, const std::string& text);

// True when the two paths name the same file: equal as strings, or both readable with the
// same device and inode (hard links, "./" prefixes, symbolic links). False when either does
// not exist yet.
bool isSameFile(const std::string& a, const std::string& b);

} // namespace kelvora
