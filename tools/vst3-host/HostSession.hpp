#pragma once
// One plug-in instance loaded from the VST3 bundle through JUCE's VST3 hosting, plus what a
// test needs beyond JUCE's own objects: the plug-in's VST3 edit controller (JUCE does not
// forward output parameters or parameter-change requests to its parameter objects), plain
// parameter values by name, audio blocks, and the component state chunk as key/value text.
#include <juce_audio_processors/juce_audio_processors.h>

#include "HostChecks.hpp"

#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Steinberg { namespace Vst { class IEditController; class IComponent; } }

namespace kelvora_host {

// Parameter changes of one process call as a host hands them over (input) or collects them
// (output): one queue per parameter, points in the order added.
class ParameterChangeList : public Steinberg::Vst::IParameterChanges
{
public:
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                    Steinberg::int32& index) override;

    void add(Steinberg::Vst::ParamID id, double normalized);
    // The last value given for `id`, or a negative number when there is none.
    double last(Steinberg::Vst::ParamID id) const;

private:
    class Queue : public Steinberg::Vst::IParamValueQueue
    {
    public:
        explicit Queue(Steinberg::Vst::ParamID id) : paramId(id) {}
        Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override;
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }
        Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return paramId; }
        Steinberg::int32 PLUGIN_API getPointCount() override { return static_cast<Steinberg::int32>(points.size()); }
        Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& offset,
                                               Steinberg::Vst::ParamValue& value) override;
        Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 offset, Steinberg::Vst::ParamValue value,
                                               Steinberg::int32& index) override;

        Steinberg::Vst::ParamID paramId;
        std::vector<std::pair<Steinberg::int32, double>> points;
    };
    std::deque<Queue> queues; // stable addresses for the plug-in's pointers
};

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
    // One block of silence straight through the plug-in's VST3 audio processor, with the
    // parameter changes given and those it reports back; JUCE takes no part. Needs prepare().
    bool processDirect(ParameterChangeList& input, ParameterChangeList& output);

    Steinberg::Vst::IEditController* editController() const { return controller; }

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
