#pragma once
// How hard the limiter and the clipper worked over the course of one offline render: the
// largest reduction (dB, >= 0) of each render block, in the order the blocks ran. Block i
// covers the chain's input frames [i * framesPerBlock, (i + 1) * framesPerBlock); the master
// is the chain's output moved back by latencyFrames, so block i acts on master frames from
// i * framesPerBlock - latencyFrames on.
#include <cstdint>
#include <vector>

namespace kelvora {

struct GainTrace {
    uint32_t sampleRate = 0;
    uint32_t framesPerBlock = 0;
    uint32_t latencyFrames = 0;
    std::vector<float> limiterDb;
    std::vector<float> clipDb;

    bool empty() const noexcept { return limiterDb.empty(); }
};

} // namespace kelvora
