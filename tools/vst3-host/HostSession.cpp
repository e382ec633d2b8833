/*
 * Loads one VST3 plug-in through JUCE and keeps raw VST3 pointers beside the JUCE instance, so
 * values can be read and blocks run by either route. The constructor finds the class, creates the
 * instance, then takes the component and its controller from it; later lookups by title go through
 * the parameter list built there. Writes and ordinary audio pass through JUCE, while plain reads,
 * latency and direct blocks talk to the plug-in's own interfaces. prepare() has to come before
 * audio. The change list at the end carries parameter points into and out of a direct block.
 */
#include "HostSession.hpp"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace kelvora_host {

namespace {

// The cast only changes the pointer type, as both character types are 16 bits wide. Reading stops
// at the terminating zero, and the result is UTF-8, the form that titles are compared in.
std::string fromUtf16(const Steinberg::Vst::TChar* text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)))
        .toStdString();
}

// getExtensions() calls back the visit method that fits the plug-in's format, so `component` stays
// null for anything that isn't VST3.
struct ComponentFinder : juce::ExtensionsVisitor {
    Steinberg::Vst::IComponent* component = nullptr;
    void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
};

} // namespace

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------

HostSession::HostSession(const juce::String& bundlePath, double sampleRate, int blockSize)
    : rate(sampleRate), block(blockSize)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundlePath);
    if (types.isEmpty()) {
        loadError = "no VST3 class found in " + bundlePath;
        return;
    }
    // A bundle may hold several classes; only the first one found is loaded.
    desc = *types[0];
    plugin = format.createInstanceFromDescription(desc, sampleRate, blockSize, loadError);
    if (plugin == nullptr)
        return;

    ComponentFinder finder;
    plugin->getExtensions(finder);
    component = finder.component;
    // This succeeds only when one object implements both component and controller; a plug-in with
    // a separate controller class ends in the error below. A successful query adds a reference,
    // which the destructor gives back.
    if (finder.component == nullptr
        || finder.component->queryInterface(Steinberg::Vst::IEditController_iid,
                                            reinterpret_cast<void**>(&controller))
               != Steinberg::kResultOk
        || controller == nullptr) {
        loadError = "the component does not answer as its edit controller";
        controller = nullptr;
        return;
    }
    for (Steinberg::int32 i = 0; i < controller->getParameterCount(); ++i) {
        Steinberg::Vst::ParameterInfo info{};
        // A skipped entry leaves no gap, so a position in `params` can differ from the
        // controller's index. Use the stored id to address a parameter.
        if (controller->getParameterInfo(i, info) != Steinberg::kResultOk)
            continue;
        ControllerParameter p;
        p.id = info.id;
        p.title = fromUtf16(info.title);
        p.units = fromUtf16(info.units);
        p.stepCount = info.stepCount;
        p.flags = info.flags;
        p.defaultNormalized = info.defaultNormalizedValue;
        params.push_back(p);
    }
}

HostSession::~HostSession()
{
    // The controller reference goes back while the plug-in is still loaded; after plugin.reset()
    // the pointer could refer to code that is gone. `component` is not released, since no
    // reference was taken for it.
    if (controller != nullptr)
        controller->release();
    if (plugin != nullptr && prepared)
        plugin->releaseResources();
    plugin.reset();
}

// Exact, case-sensitive match; with duplicate titles the first in controller order wins. The
// pointer stays good for the life of the session, because `params` is filled only in the
// constructor.
const ControllerParameter* HostSession::find(const std::string& title) const
{
    for (const auto& p : params)
        if (p.title == title)
            return &p;
    return nullptr;
}

// An unknown title gives NaN, which compares unequal even to itself, so callers must test for it
// with std::isnan.
double HostSession::plain(const std::string& title) const
{
    const ControllerParameter* p = find(title);
    if (p == nullptr || controller == nullptr)
        return std::nan("");
    return controller->normalizedParamToPlain(p->id, controller->getParamNormalized(p->id));
}

double HostSession::plainFromNormalized(const std::string& title, double normalized) const
{
    const ControllerParameter* p = find(title);
    if (p == nullptr || controller == nullptr)
        return std::nan("");
    return controller->normalizedParamToPlain(p->id, normalized);
}

juce::AudioProcessorParameter* HostSession::juceParameter(const std::string& title) const
{
    // The length limit of 1024 keeps long names from being cut short, which would make them miss
    // the controller's title.
    for (auto* p : plugin->getParameters())
        if (p->getName(1024).toStdString() == title)
            return p;
    return nullptr;
}

bool HostSession::setPlain(const std::string& title, double value)
{
    const ControllerParameter* p = find(title);
    juce::AudioProcessorParameter* jp = juceParameter(title);
    if (p == nullptr || jp == nullptr || controller == nullptr)
        return false;
    // The controller does the plain-to-normalized mapping, since JUCE's setter takes 0 to 1. The
    // narrowing to float means a value read back may differ slightly from the one written.
    const double normalized = controller->plainParamToNormalized(p->id, value);
    jp->beginChangeGesture();
    jp->setValueNotifyingHost(static_cast<float>(normalized));
    jp->endChangeGesture();
    return true;
}

void HostSession::prepare()
{
    plugin->enableAllBuses();
    plugin->setPlayConfigDetails(2, 2, rate, block);
    plugin->prepareToPlay(rate, block);
    // Lets processDirect() run and tells the destructor that there are resources to release.
    prepared = true;
}

void HostSession::process(juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    plugin->processBlock(buffer, midi);
}

void HostSession::idle(int blocks)
{
    juce::AudioBuffer<float> buffer(2, block);
    for (int i = 0; i < blocks; ++i) {
        // Processing overwrites the buffer, so without this clear each block would be fed the
        // previous block's output.
        buffer.clear();
        process(buffer);
    }
}

bool HostSession::processDirect(ParameterChangeList& input, ParameterChangeList& output)
{
    using namespace Steinberg::Vst;
    IAudioProcessor* processor = nullptr;
    // Needs the prepared flag because VST3 processing is only allowed once the plug-in has been
    // set up and activated, which prepareToPlay() does.
    if (!prepared || component == nullptr
        || component->queryInterface(IAudioProcessor_iid, reinterpret_cast<void**>(&processor)) != Steinberg::kResultOk
        || processor == nullptr)
        return false;
    // Separate input and output storage, two channels each way to match prepare(). With a block
    // size of 512, each of the four vectors holds 512 zeros.
    std::vector<float> in[2], out[2];
    float* inPointers[2];
    float* outPointers[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(static_cast<size_t>(block), 0.0f);
        out[c].assign(static_cast<size_t>(block), 0.0f);
        inPointers[c] = in[c].data();
        outPointers[c] = out[c].data();
    }
    AudioBusBuffers inBus{}, outBus{};
    inBus.numChannels = outBus.numChannels = 2;
    inBus.channelBuffers32 = inPointers;
    outBus.channelBuffers32 = outPointers;
    // Fields not set below keep the defaults of ProcessData, so the plug-in gets no events and no
    // process context.
    ProcessData data;
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = block;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = &input;
    data.outputParameterChanges = &output;
    const bool ok = processor->process(data) == Steinberg::kResultOk;
    // Balances the reference added by queryInterface, whether or not processing succeeded.
    processor->release();
    return ok;
}

int HostSession::processorLatency() const
{
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    if (component == nullptr
        || component->queryInterface(Steinberg::Vst::IAudioProcessor_iid, reinterpret_cast<void**>(&processor))
               != Steinberg::kResultOk
        || processor == nullptr)
        return -1;
    // The plug-in reports an unsigned count, so the -1 above can't be mistaken for an ordinary
    // latency.
    const int latency = static_cast<int>(processor->getLatencySamples());
    processor->release();
    return latency;
}

juce::MemoryBlock HostSession::componentState() const
{
    juce::MemoryBlock all;
    plugin->getStateInformation(all);
    // JUCE wraps the state in XML behind a small binary header; this yields null if the data lacks
    // that header.
    auto xml = juce::AudioProcessor::getXmlFromBinary(all.getData(), static_cast<int>(all.getSize()));
    juce::MemoryBlock component;
    // Without an IComponent element the block stays empty. The encoding is JUCE's own base64 form,
    // which starts with the byte count, so it must be paired with toBase64Encoding().
    if (xml != nullptr)
        if (auto* element = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(element->getAllSubText());
    return component;
}

bool HostSession::loadComponentState(const juce::MemoryBlock& componentState)
{
    // Rebuilds the wrapper that componentState() unpacks, with the component part alone and no
    // separate controller state.
    juce::XmlElement xml("VST3PluginState");
    xml.createNewChildElement("IComponent")->addTextElement(componentState.toBase64Encoding());
    juce::MemoryBlock all;
    juce::AudioProcessor::copyXmlToBinary(xml, all);
    plugin->setStateInformation(all.getData(), static_cast<int>(all.getSize()));
    return true;
}

StateChunk HostSession::componentChunk() const
{
    const juce::MemoryBlock data = componentState();
    // The size is passed explicitly because the block has no terminating zero.
    return StateChunk::parse(std::string(static_cast<const char*>(data.getData()), data.getSize()));
}

bool HostSession::loadComponentChunk(const StateChunk& chunk)
{
    const std::string text = chunk.serialise();
    return loadComponentState(juce::MemoryBlock(text.data(), text.size()));
}

// ---------------------------------------------------------------------------------------

Steinberg::tresult PLUGIN_API ParameterChangeList::queryInterface(const Steinberg::TUID iid, void** obj)
{
    // Hands out `this` without counting, as addRef() and release() do nothing: the caller owns the
    // list and must keep it alive while the plug-in uses it.
    if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::Vst::IParameterChanges_iid)
        || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown_iid)) {
        *obj = this;
        return Steinberg::kResultOk;
    }
    *obj = nullptr;
    return Steinberg::kNoInterface;
}

Steinberg::int32 PLUGIN_API ParameterChangeList::getParameterCount()
{
    return static_cast<Steinberg::int32>(queues.size());
}

Steinberg::Vst::IParamValueQueue* PLUGIN_API ParameterChangeList::getParameterData(Steinberg::int32 index)
{
    // Valid indices run from 0 to the count minus one; with two queues, index 2 gives null.
    return index >= 0 && static_cast<size_t>(index) < queues.size() ? &queues[static_cast<size_t>(index)] : nullptr;
}

Steinberg::Vst::IParamValueQueue* PLUGIN_API ParameterChangeList::addParameterData(const Steinberg::Vst::ParamID& id,
                                                                                     Steinberg::int32& index)
{
    // One queue per id: adding ids 7, 9, 7 sets `index` to 0, 1, 0 and leaves two queues.
    for (size_t i = 0; i < queues.size(); ++i)
        if (queues[i].paramId == id) {
            index = static_cast<Steinberg::int32>(i);
            return &queues[i];
        }
    // Appending to a deque leaves earlier elements in place, so queue pointers already handed out
    // remain valid. A vector could move them.
    queues.emplace_back(id);
    index = static_cast<Steinberg::int32>(queues.size() - 1);
    return &queues.back();
}

void ParameterChangeList::add(Steinberg::Vst::ParamID id, double normalized)
{
    Steinberg::int32 index = 0;
    // The point sits at sample offset 0, the start of the block. `index` is first the queue's
    // position, then is overwritten with the point's, and both are dropped.
    addParameterData(id, index)->addPoint(0, normalized, index);
}

double ParameterChangeList::last(Steinberg::Vst::ParamID id) const
{
    // A queue can exist without points, if it was added and never filled, and counts as no value.
    // Normalized values lie between 0 and 1, so -1.0 can't collide with one.
    for (const Queue& q : queues)
        if (q.paramId == id && !q.points.empty())
            return q.points.back().second;
    return -1.0;
}

Steinberg::tresult PLUGIN_API ParameterChangeList::Queue::queryInterface(const Steinberg::TUID iid, void** obj)
{
    if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::Vst::IParamValueQueue_iid)
        || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown_iid)) {
        *obj = this;
        return Steinberg::kResultOk;
    }
    *obj = nullptr;
    return Steinberg::kNoInterface;
}

Steinberg::tresult PLUGIN_API ParameterChangeList::Queue::getPoint(Steinberg::int32 index, Steinberg::int32& offset,
                                                                   Steinberg::Vst::ParamValue& value)
{
    // On a bad index `offset` and `value` are left untouched, so check the result before using
    // them.
    if (index < 0 || static_cast<size_t>(index) >= points.size())
        return Steinberg::kInvalidArgument;
    offset = points[static_cast<size_t>(index)].first;
    value = points[static_cast<size_t>(index)].second;
    return Steinberg::kResultOk;
}

Steinberg::tresult PLUGIN_API ParameterChangeList::Queue::addPoint(Steinberg::int32 offset,
                                                                   Steinberg::Vst::ParamValue value,
                                                                   Steinberg::int32& index)
{
    // Appends without sorting or merging equal offsets, so points should arrive in rising offset
    // order. last() returns the newest point added, not the one with the highest offset.
    points.emplace_back(offset, value);
    index = static_cast<Steinberg::int32>(points.size() - 1);
    return Steinberg::kResultOk;
}

} // namespace kelvora_host
