/*
 * Builds and tears down the plug-in instance, describes it to the host, and routes parameter and
 * program changes into the shared atomics. The constructor fills the shared values before it
 * starts the worker thread; the destructor stops and joins that thread before it frees the
 * proposals. A program load goes through setParameterValue like a parameter change, and there the
 * value is clamped and it is decided whether the rendered master is stale and playback stops. When
 * playback is switched off from here, the new value is stored first and a bit in hostNotifyMask
 * then marks the parameter for the host.
 */
#include "KelvoraPlugin.hpp"

#include <cmath>

START_NAMESPACE_DISTRHO

Plugin* createPlugin()
{
    return new kelvora::KelvoraPlugin();
}

END_NAMESPACE_DISTRHO

namespace kelvora {

const char* const kProgramNames[3] = {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"};

namespace {

// Latency the chain will report for a rate: 5 ms of look-ahead at the clamped rate plus
// the 16 samples of the clipper's oversampling filters. Hosts read it before activating,
// so the constructor reports it too.
uint32_t latencyForRate(double sampleRate) noexcept
{
    // Clamping to 16000..192000 Hz bounds the result: 48000 Hz gives 240 + 16 = 256 samples, and a
    // rate of 0 is treated as 16000 Hz, giving 80 + 16 = 96.
    const double rate = std::fmin(std::fmax(sampleRate, 16000.0), 192000.0);
    return static_cast<uint32_t>(std::lround(0.005 * rate)) + 16u;
}

} // namespace

KelvoraPlugin::KelvoraPlugin()
    : MasterAccess(kParameterCount, kProgramCount, kStateCount)
{
    // The output parameters are filled here too, because getParameterValue reads most of them from
    // the same array.
    for (uint32_t i = 0; i < kParameterCount; ++i)
        params[i].store(kParameterTable[i].defaultValue);
    for (auto& v : liveSnapshot)
        v.store(0.0f);
    for (auto& v : referenceShares)
        v.store(0.0f);

    for (int b = 0; b < 4; ++b) {
        published.bandShare[b].store(0.0f);
        published.bandCorrectionDb[b].store(0.0f);
    }
    published.dcOffset[0].store(0.0f);
    published.dcOffset[1].store(0.0f);
    published.glueReferenceDb.store(0.0f);
    published.measuredLufs.store(-90.0f);
    published.crestDb.store(0.0f);
    published.correlation.store(0.0f);
    // While this is false, installPublishedProfile returns early, so the placeholder values above
    // never reach the chain.
    published.valid.store(false);

    setLatency(latencyForRate(getSampleRate()));

    // The thread starts last because it shares the members set above, and atomics declared without
    // an initialiser must not be read before their first store.
    worker = std::thread([this] { workerLoop(); });
}

KelvoraPlugin::~KelvoraPlugin()
{
    // The flags go up before the wake-up so that a worker woken by it finds them already set.
    stopRequested.store(1);
    cancelRequested.store(1);
    workerWake.notify_all();
    // Only after the join may the proposals be freed, since until then the worker can still
    // create, use or retire them.
    if (worker.joinable())
        worker.join();

    activeProposal.store(nullptr);
    audioHazard.store(nullptr);
    for (auto& p : proposals)
        p.reset();
    retiredProposals.clear();
}

// ---------------------------------------------------------------------------------------
// Descriptor

const char* KelvoraPlugin::getLabel() const { return "KelvoraMaster"; }

const char* KelvoraPlugin::getDescription() const
{
    return "Adaptive mastering: live master bus analysis and offline WAV mastering. "
           "Not a trained AI model. 0.3.0 beta.";
}

const char* KelvoraPlugin::getMaker() const { return "Kelvora"; }

const char* KelvoraPlugin::getHomePage() const { return "https://kelvora.audio/master"; }

const char* KelvoraPlugin::getLicense() const
{
    // One line for people; the address in it is what LV2 metadata needs as the licence.
    return "Proprietary, all rights reserved (https://kelvora.audio/master/license); includes the "
           "DPF framework under its ISC licence, whose notices are included";
}

uint32_t KelvoraPlugin::getVersion() const { return d_version(0, 3, 0); }

int64_t KelvoraPlugin::getUniqueId() const { return d_cconst('K', 'v', 'x', '4'); }

// ---------------------------------------------------------------------------------------
// Initialisation

void KelvoraPlugin::initAudioPort(bool input, uint32_t index, AudioPort& port)
{
    Plugin::initAudioPort(input, index, port);
    // The shared group presents the two channels of each direction to the host as one stereo pair.
    port.groupId = kPortGroupStereo;
}

void KelvoraPlugin::initParameter(uint32_t index, Parameter& parameter)
{
    if (index >= kParameterCount)
        return;
    const ParameterInfo& row = kParameterTable[index];
    parameter.name = row.name;
    parameter.symbol = row.symbol;
    parameter.unit = row.unit;
    parameter.ranges.def = row.defaultValue;
    parameter.ranges.min = row.minimum;
    parameter.ranges.max = row.maximum;

    // Output parameters stop here with the output hint alone, so they are never offered for
    // automation.
    if (index >= kInputParameterCount) {
        parameter.hints = kParameterIsOutput;
        return;
    }
    uint32_t hints = kParameterIsAutomatable;
    if (isIntegerParameter(index))
        hints |= kParameterIsInteger;
    if (isBooleanParameter(index))
        hints |= kParameterIsBoolean;
    parameter.hints = hints;
    // Set the designation alone: the framework's initDesignation would also replace the
    // name and symbol, and saved projects address this parameter as "bypass".
    if (index == kBypass)
        parameter.designation = kParameterDesignationBypass;
}

void KelvoraPlugin::initProgramName(uint32_t index, String& programName)
{
    if (index < kProgramCount)
        programName = kProgramNames[index];
}

void KelvoraPlugin::initState(uint32_t index, State& state)
{
    if (index >= kStateCount)
        return;
    // The rows are matched to the state keys by position, so a new key needs its row at the same
    // index as in StateIndex; a row left out at the end would silently become 0.
    static constexpr uint32_t kHints[kStateCount] = {
        kStateIsFilenamePath,                      // source
        kStateIsFilenamePath,                      // reference
        0,                                         // generate
        0,                                         // export
        kStateIsHostReadable | kStateIsOnlyForUI,  // info
        kStateIsHostReadable,                      // profile
        0,                                         // seek
        0,                                         // analysis
        kStateIsHostReadable | kStateIsOnlyForUI,  // report
        0,                                         // report_export
    };
    state.key = kStateKeys[index];
    state.label = kStateKeys[index];
    state.defaultValue = "";
    state.hints = kHints[index];
}

// ---------------------------------------------------------------------------------------
// Parameters and programs

float KelvoraPlugin::getParameterValue(uint32_t index) const
{
    switch (index) {
    case kDirty:
        return dirty.load() != 0 ? 1.0f : 0.0f;
    case kStatus:
        return static_cast<float>(status.load());
    case kProgress: {
        const float stored = progress.load();
        const int rendering = renderingIndex.load();
        // While the proposals render, each one's own 0..100 fills a third of the bar: the second
        // proposal (index 1) at 50 gives (0.5 + 1) * 100 / 3 = 50, and the third at 50 gives about
        // 83.3. In other states the stored value is returned as it is.
        if (status.load() == static_cast<int>(StatusCode::Working) && rendering >= 0)
            return (stored * 0.01f + static_cast<float>(rendering)) * 100.0f / 3.0f;
        return stored;
    }
    default:
        return index < kParameterCount ? params[index].load() : 0.0f;
    }
}

void KelvoraPlugin::setParameterValue(uint32_t index, float value)
{
    // Output parameters cannot be written from outside. NaN has to be refused before the clamp,
    // because fmax and fmin ignore a NaN operand and would turn it into the minimum.
    if (index >= kInputParameterCount || !std::isfinite(value))
        return;
    const ParameterInfo& row = kParameterTable[index];
    value = std::fmin(std::fmax(value, row.minimum), row.maximum);
    if (isIntegerParameter(index))
        value = std::round(value);

    const float previous = params[index].exchange(value);

    // A style change only selects another proposal, so it stops playback but leaves dirty and
    // settingsGeneration alone; the rendered master does not become stale.
    if (index == kStyle) {
        if (value != previous) {
            selectedStyle.store(static_cast<int>(value));
            stopPlayback();
        }
        return;
    }
    if (value == previous)
        return;
    // Sound-shaping settings make the rendered master stale; switches do not.
    const bool shapesSound = index <= kOutput || (index >= kLowControl && index <= kMaximize)
                             || (index >= kBassMono && index <= kGenre);
    if (!shapesSound)
        return;
    // Raising dirty also makes fileReportText stop showing the active proposal.
    settingsGeneration.fetch_add(1);
    dirty.store(1);
    stopPlayback();
}

void KelvoraPlugin::loadProgram(uint32_t index)
{
    // Program index and style value are the same number, so loading a program changes no other
    // parameter.
    if (index < kProgramCount)
        setParameterValue(kStyle, static_cast<float>(index));
}

void KelvoraPlugin::ioChanged(uint16_t numInputs, uint16_t)
{
    // Below two inputs, advanceLearning feeds inputs[0] to both sides of the meter instead of
    // reading a second channel.
    channelCount = numInputs;
}

void KelvoraPlugin::notifyHost(uint32_t index) noexcept
{
    // One bit stands for one parameter, so repeated changes before the mask is collected merge
    // into one notice. The index must stay below 64, or the shift is undefined.
    hostNotifyMask.fetch_or(uint64_t{1} << index);
}

void KelvoraPlugin::stopPlayback() noexcept
{
    // The value is stored before the host is told: the VST3 binding reads it back.
    if (params[kPlay].exchange(0.0f) != 0.0f)
        notifyHost(kPlay);
}

} // namespace kelvora
