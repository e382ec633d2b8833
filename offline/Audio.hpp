#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ensemble {

// A decoded or rendered buffer: always two channels, interleaved left/right as 32-bit floats
// at full scale (1.0 = 0 dBFS). A mono source is stored with both channels equal. Plain value:
// copyable and movable; shared between proposals through a shared_ptr where needed.
struct Audio
{
    std::uint32_t sampleRate = 0;
    std::vector<float> samples;

    std::size_t frames() const noexcept { return samples.size() / 2; }
};

} // namespace ensemble
