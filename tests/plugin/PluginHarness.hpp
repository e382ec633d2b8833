#pragma once
// One plug-in instance created the way a host binding creates it, through the framework's
// exporter, with the sample rate and block size set beforehand. Parameter-change requests
// the plug-in sends to the "host" are recorded in order.
#include "src/DistrhoPluginInternal.hpp"

#include "KelvoraPlugin.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvora_test {

struct HostRequest {
    uint32_t index;
    float value;
};

class PluginHarness
{
public:
    explicit PluginHarness(double sampleRate = 48000.0, uint32_t blockSize = 512)
    {
        DISTRHO::d_nextSampleRate = sampleRate;
        DISTRHO::d_nextBufferSize = blockSize;
        DISTRHO::d_nextCanRequestParameterValueChanges = true;
        exporter = std::make_unique<DISTRHO::PluginExporter>(this, nullptr, &onRequest, nullptr);
    }

    DISTRHO::PluginExporter& host() { return *exporter; }
    kelvora::KelvoraPlugin& plugin()
    {
        return *static_cast<kelvora::KelvoraPlugin*>(
            static_cast<DISTRHO::Plugin*>(exporter->getInstancePointer()));
    }

    float get(uint32_t index) const { return exporter->getParameterValue(index); }
    void set(uint32_t index, float value) { exporter->setParameterValue(index, value); }
    std::string state(const char* key) const { return exporter->getStateValue(key).buffer(); }
    void setState(const char* key, const char* value) { exporter->setState(key, value); }

    // Runs one stereo block of the given input (same signal on both channels when only
    // `left` is given); the output stays in `outLeft`/`outRight`.
    void runBlock(const std::vector<float>& left, const std::vector<float>& right)
    {
        outLeft.assign(left.size(), 0.0f);
        outRight.assign(right.size(), 0.0f);
        const float* inputs[2] = {left.data(), right.data()};
        float* outputs[2] = {outLeft.data(), outRight.data()};
        exporter->run(inputs, outputs, static_cast<uint32_t>(left.size()));
    }

    std::vector<HostRequest> requests;
    std::vector<float> outLeft, outRight;

private:
    static bool onRequest(void* self, uint32_t index, float value)
    {
        static_cast<PluginHarness*>(self)->requests.push_back({index, value});
        return true;
    }

    std::unique_ptr<DISTRHO::PluginExporter> exporter;
};

} // namespace kelvora_test
