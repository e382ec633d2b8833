#pragma once
// One plug-in instance loaded from the VST3 bundle through JUCE's VST3 hosting, plus what a
// test needs beyond JUCE's own objects: the plug-in's VST3 edit controller (JUCE does not
// forward output parameters or parameter-change requests to its parameter objects), plain
// parameter values by name, audio blocks, and the component state chunk as key/value text.
#include <juce_audio_processors/juce_audio_processors.h>

#include "HostChecks.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Steinberg { namespace Vst { class IEditController; class IComponent; } }

namespace kelvora_host {

struct ControllerParameter {
    unsigned int id = 0;
    std::string title;
    std::string units;
    int stepCount = 0;
    int flags = 0;
    double defaultNormalized = 0.0;
};

class HostSession
{
public:
    // Loads the bundle at `sampleRate`; on failure `error` says why and instance() is null.
    HostSession(const juce::String& bundlePath, double sampleRate, int blockSize);
    ~HostSession();

    juce::AudioPluginInstance* instance() const { return plugin.get(); }
    const juce::PluginDescription& description() const { return desc; }
    const juce::String& error() const { return loadError; }
    double sampleRate() const { return rate; }
    int blockSize() const { return block; }

    // Every parameter the edit controller lists, in its order.
    const std::vector<ControllerParameter>& controllerParameters() const { return params; }
    const ControllerParameter* find(const std::string& title) const;

    // Plain values through the edit controller (output parameters included).
    double plain(const std::string& title) const;
    double plainFromNormalized(const std::string& title, double normalized) const;
    // Writes a plain value through JUCE's parameter object, as automation would.
    bool setPlain(const std::string& title, double value);

    void prepare();
    // Processes one block in place; the output replaces the contents of `buffer`.
    void process(juce::AudioBuffer<float>& buffer);
    // Processes `blocks` blocks of silence (lets output parameters refresh).
    void idle(int blocks);

    // Latency as the plug-in's VST3 audio processor reports it right now, bypassing JUCE's
    // copy (which JUCE only refreshes in prepareToPlay and on a restart request).
    int processorLatency() const;

    juce::MemoryBlock componentState() const;
    bool loadComponentState(const juce::MemoryBlock& componentState);
    // The same, as the framework's chunk.
    StateChunk componentChunk() const;
    bool loadComponentChunk(const StateChunk& chunk);

private:
    juce::AudioProcessorParameter* juceParameter(const std::string& title) const;

    juce::VST3PluginFormat format;
    juce::PluginDescription desc;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    std::vector<ControllerParameter> params;
    juce::String loadError;
    double rate;
    int block;
    bool prepared = false;
};

} // namespace kelvora_host
