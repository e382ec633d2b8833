// kelvora_vst3_host: loads the built Kelvora-Master.vst3 in a real VST3 host (JUCE) and
// checks what a DAW sees. Usage:
//   kelvora_vst3_host <check> <path to Kelvora-Master.vst3> [work folder]
// where <check> is describe, parameters, programs, host-program, echo, latency, bypass, meters,
// state, output, offline or all. Prints one line per finding ("ok", "FAIL" or "note"); exit status 0 when every
// check passed. Needs no display.
#include "HostSession.hpp"

#include "ParameterTable.hpp"
#include "RestoredSettings.hpp"

#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

using kelvora_host::HostSession;
using kelvora_host::StateChunk;

namespace {

using kelvora_host::check;
using kelvora_host::failures;
using kelvora_host::note;

// Text for messages only, with six significant digits: 44100 prints as "44100" and 1234567 as
// "1.23457e+06". Comparisons are made on the doubles themselves, so two values that print alike
// can still fail a check.
std::string fmt(double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

// The limit itself counts as near. A NaN on either side makes the comparison false, so a check
// built on this fails instead of passing unnoticed.
bool near(double a, double b, double tolerance)
{
    return std::fabs(a - b) <= tolerance;
}

// Called right after a session is built and before its instance is used. It records the load as a
// check of its own, so a caller can simply return on false: the failure is already counted and its
// message holds the loader's error.
bool loaded(HostSession& s)
{
    check(s.instance() != nullptr, "bundle loads: " + s.error().toStdString());
    return s.instance() != nullptr;
}

// The index is that of a row in the plug-in's parameter table and isn't range-checked. The session
// looks parameters up by this displayed name, while the saved state uses the row's symbol, so the
// two must not be mixed up.
const char* nameOf(uint32_t index)
{
    return kelvora::kParameterTable[index].name;
}

// ---------------------------------------------------------------------------------------

void checkDescribe(const juce::String& bundle, const juce::File&)
{
    HostSession s(bundle, 48000.0, 512);
    if (!loaded(s))
        return;
    const auto& d = s.description();
    // The strings are compared whole, so a change to the name, the vendor or the order of the
    // category parts fails here. Hosts sort and find plug-ins by these.
    check(d.name == "Kelvora Master", "name \"" + d.name.toStdString() + "\"");
    check(d.manufacturerName == "Kelvora", "vendor \"" + d.manufacturerName.toStdString() + "\"");
    check(d.category == "Fx|Mastering|Dynamics|EQ", "category \"" + d.category.toStdString() + "\"");
    check(!d.isInstrument, "not an instrument");
    check(d.numInputChannels == 2 && d.numOutputChannels == 2,
          "2 in / 2 out in the description (" + std::to_string(d.numInputChannels) + "/"
              + std::to_string(d.numOutputChannels) + ")");
    auto* p = s.instance();
    // The description comes from scanning the bundle and this answer from the loaded instance.
    // Both are checked because a host may rely on either.
    check(p->getTotalNumInputChannels() == 2 && p->getTotalNumOutputChannels() == 2,
          "2 in / 2 out on the instance");
    check(p->getBusCount(true) == 1 && p->getBusCount(false) == 1, "one input and one output bus");
    note("version " + d.version.toStdString() + ", format " + d.pluginFormatName.toStdString()
         + ", uid " + std::to_string(d.uniqueId));
}

// Compares what the controller publishes with the parameter table: unit, range, default and
// current value are taken from the table row, the flags from a second list in this function. The
// session is deliberately left unprepared and nothing is written to it, so the current values must
// still be the defaults.
void checkParameters(const juce::String& bundle, const juce::File&)
{
    using namespace Steinberg::Vst;
    HostSession s(bundle, 48000.0, 512);
    if (!loaded(s))
        return;
    const auto& all = s.controllerParameters();
    // The total is checked before any index is used. The positions matter as well as the count:
    // the two hidden parameters take 0 and 1, so row 0 of the table is controller entry 2.
    check(all.size() == 41, "41 controller parameters (39 + 2 hidden), found " + std::to_string(all.size()));
    if (all.size() >= 3) {
        check((all[0].flags & ParameterInfo::kIsHidden) && (all[1].flags & ParameterInfo::kIsHidden),
              "two hidden parameters first: \"" + all[0].title + "\", \"" + all[1].title + "\"");
        check(all[2].title == nameOf(0), "the plug-in's own parameters follow");
    }

    // Flags per index, written out on their own: A automatable, I integer, B boolean,
    // O output (read-only), P the host's bypass.
    const char* const flags[39] = {
        "A", "A", "A", "A", "A", "A", "A", "A", "A", "A", "A",
        "AI", "AIB", "AIBP", "AIB", "AIB", "AIB",
        "A", "A", "A", "A",
        "AIB", "AIB", "AIB", "AI",
        "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O",
    };
    int good = 0;
    for (uint32_t i = 0; i < 39; ++i) {
        const auto& row = kelvora::kParameterTable[i];
        const auto* p = s.find(row.name);
        if (p == nullptr) {
            check(false, std::string("parameter \"") + row.name + "\" present");
            // A parameter that isn't found has nothing to compare. It gets its own failure here
            // and is left out of the good count, so the summary after the loop fails too.
            continue;
        }
        const std::string f = flags[i];
        const bool automatable = (p->flags & ParameterInfo::kCanAutomate) != 0;
        const bool readOnly = (p->flags & ParameterInfo::kIsReadOnly) != 0;
        const bool bypass = (p->flags & ParameterInfo::kIsBypass) != 0;
        const int steps = f.find('B') != std::string::npos ? 1
                          : f.find('I') != std::string::npos
                              ? static_cast<int>(row.maximum - row.minimum) : 0;
        // The range isn't read from a field: converting the normalised ends 0 and 1 to plain
        // values shows the minimum and maximum the plug-in really applies.
        const double minimum = s.plainFromNormalized(row.name, 0.0);
        const double maximum = s.plainFromNormalized(row.name, 1.0);
        const double def = s.plainFromNormalized(row.name, p->defaultNormalized);
        // The tolerance grows with the range, since the conversion error does: a range of 100
        // allows 0.01, while a range of 1 or less stays at 0.0001.
        const double tolerance = 1e-4 * std::max(1.0, double(std::fabs(row.maximum - row.minimum)));
        const bool ok = p->units == row.unit
                        && automatable == (f.find('A') != std::string::npos)
                        && readOnly == (f.find('O') != std::string::npos)
                        && bypass == (f.find('P') != std::string::npos)
                        && p->stepCount == steps
                        && near(minimum, row.minimum, tolerance) && near(maximum, row.maximum, tolerance)
                        && near(def, row.defaultValue, tolerance)
                        && near(s.plain(row.name), row.defaultValue, tolerance);
        // A good parameter prints nothing. A bad one prints everything that was read, so the
        // differing property can be found without running again.
        if (!ok)
            check(false, std::string("parameter ") + std::to_string(i) + " \"" + row.name + "\": unit \""
                             + p->units + "\" range " + fmt(minimum) + ".." + fmt(maximum) + " default "
                             + fmt(def) + " steps " + std::to_string(p->stepCount) + " flags "
                             + std::to_string(p->flags));
        good += ok ? 1 : 0;
    }
    check(good == 39, std::to_string(good) + " of 39 parameters with name, unit, range, default, steps and flags");
    // This number and the width below are written out instead of taken from the table. The loop
    // above would follow an edit of the table; these two fail until the edit is confirmed here as
    // well.
    check(near(s.plainFromNormalized("Techo", s.find("Techo")->defaultNormalized), -1.3, 1e-4),
          "ceiling default -1.3 dBFS");
    check(near(s.plainFromNormalized("Anchura", 1.0), 130.0, 1e-4), "width reaches 130 %");

    // JUCE picks its bypass parameter by the VST3 bypass flag, so this shows the P entry of the
    // flag list working from the host's side.
    auto* bypass = s.instance()->getBypassParameter();
    check(bypass != nullptr && bypass->getName(64) == "Bypass", "JUCE finds the bypass parameter \"Bypass\"");
    int juceAutomatable = 0;
    for (auto* p : s.instance()->getParameters())
        juceAutomatable += p->isAutomatable() ? 1 : 0;
    // Only a note: JUCE's own list isn't compared with the controller's 41 entries, so a different
    // count here fails nothing.
    note("JUCE lists " + std::to_string(s.instance()->getParameters().size()) + " parameters, "
         + std::to_string(juceAutomatable) + " automatable");
}

void checkPrograms(const juce::String& bundle, const juce::File&)
{
    HostSession s(bundle, 48000.0, 512);
    if (!loaded(s))
        return;
    auto* p = s.instance();
    s.prepare();
    check(p->getNumPrograms() == 3, "three programs");
    const char* names[3] = {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"};
    // The second condition keeps the loop from asking for the name of a program that doesn't exist
    // when the count check above has failed.
    for (int i = 0; i < 3 && i < p->getNumPrograms(); ++i)
        check(p->getProgramName(i) == names[i], "program " + std::to_string(i) + " \""
                                                    + p->getProgramName(i).toStdString() + "\"");
    // A program change and a parameter write queued for the same block: the framework answers
    // the program change with a "parameter values changed" restart, and this host then reloads
    // every parameter from the controller, which does not know the pending write yet.
    s.setPlain(nameOf(kelvora::kTarget), -10.0);
    p->setCurrentProgram(2);
    s.idle(2);
    // Reported without a verdict, because the value depends on whether the host's reload or the
    // pending write comes last.
    note("target after a write and a program change in one block: " + fmt(s.plain(nameOf(kelvora::kTarget)))
         + " (written -10)");
    // Puts the target back and lets the write reach the plug-in before the next program change, so
    // that the loop below starts with nothing pending.
    s.setPlain(nameOf(kelvora::kTarget), -12.0);
    s.idle(2);

    // A program's number is also the style value it selects. Program 2 is still selected from the
    // step above, so the first round confirms it and the next two are real changes. The idle
    // blocks give the change time to come back to the values the host shows.
    for (int program : {2, 0, 1}) {
        p->setCurrentProgram(program);
        s.idle(2);
        const double style = s.plain(nameOf(kelvora::kStyle));
        check(near(style, program, 1e-6) && p->getCurrentProgram() == program,
              "program " + std::to_string(program) + " selects style " + fmt(style));
    }
}

// The host's side of the controller for the checks below: it counts restart requests and
// tells those that come while the host is still inside one of its own calls into the plug-in.
struct RecordingHandler : Steinberg::Vst::IComponentHandler {
    // Set by the check just before its own call into the controller and cleared just after it. It
    // is a plain bool, which is enough for a restart request made on the calling thread.
    bool insideHostCall = false;
    int restartsInside = 0;
    int restartsAfter = 0;

    // Answers for the handler interface and its base only. For anything else the result pointer is
    // cleared, as COM-style callers expect on failure.
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::Vst::IComponentHandler_iid)
            || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown_iid)) {
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    // The count is constant because the object lives on the stack of the check: a release must not
    // delete it. In return, whoever holds the pointer must let go before that function ends.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    // Edits are accepted and dropped. The checks read values from the controller and from the
    // output list of a block, not from here.
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue) override
    {
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    // The reason passed in is ignored, so a restart request of any kind counts. Only the moment
    // decides which counter goes up.
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32) override
    {
        ++(insideHostCall ? restartsInside : restartsAfter);
        return Steinberg::kResultOk;
    }
};

// A host that selects a program writes the hidden program parameter through the controller
// (Ardour's preset loading does). A host may hold a lock during that call which its restart
// handler takes again, so the plug-in must not call back into the host from inside it; the
// changed values reach the host with the next process call instead.
void checkHostProgram(const juce::String& bundle, const juce::File&)
{
    RecordingHandler handler; // outlives the session, which keeps a pointer to it
    HostSession s(bundle, 48000.0, 512);
    if (!loaded(s))
        return;
    s.prepare();
    s.idle(2);
    auto* controller = s.editController();
    // The hidden parameter is found by its flag, not by name or position. Both pointers are tested
    // before use, since the rounds below read the ids through them.
    const kelvora_host::ControllerParameter* program = nullptr;
    for (const auto& p : s.controllerParameters())
        if (p.flags & Steinberg::Vst::ParameterInfo::kIsProgramChange)
            program = &p;
    const auto* style = s.find(nameOf(kelvora::kStyle));
    check(program != nullptr && style != nullptr, "the hidden program parameter and the style parameter");
    if (program == nullptr || style == nullptr)
        return;
    // From here the controller reports to this handler in place of the one the host installed, so
    // restart requests are counted and not acted on. That keeps the host from reloading values in
    // the middle of the check.
    controller->setComponentHandler(&handler);

    // The values differ from round to round, because a block has a style to report only when the
    // style has changed: after 2, going to 0 is a change again.
    for (int wanted : {2, 0}) {
        // The flag encloses exactly this one call. Were it still set during the block below, a
        // permitted restart request would be counted as one from inside.
        handler.insideHostCall = true;
        controller->setParamNormalized(program->id, controller->plainParamToNormalized(program->id, wanted));
        handler.insideHostCall = false;
        check(handler.restartsInside == 0, "program " + std::to_string(wanted) + ": no restart request from inside "
                                               "the host's call (" + std::to_string(handler.restartsInside) + ")");
        // Read before any block has run: the controller itself must show the new style as soon as
        // the program is written.
        check(near(s.plain(nameOf(kelvora::kStyle)), wanted, 1e-6),
              "program " + std::to_string(wanted) + ": the controller shows style " + fmt(s.plain(nameOf(kelvora::kStyle))));
        // The input list stays empty, so whatever appears in the output list was put there by the
        // plug-in on its own.
        kelvora_host::ParameterChangeList in, out;
        check(s.processDirect(in, out), "one block processed");
        const double reported = out.last(style->id);
        check(near(reported, controller->plainParamToNormalized(style->id, wanted), 1e-6),
              "program " + std::to_string(wanted) + ": the next block reports the style to the host ("
                  + fmt(reported) + ")");
        kelvora_host::ParameterChangeList in2, out2;
        s.processDirect(in2, out2);
        // A negative result of last() stands for "nothing reported". Zero couldn't serve, since 0
        // is a valid normalised value. A second report of an unchanged style would make a host see
        // an edit that didn't happen.
        check(out2.last(style->id) < 0.0, "and only once");
    }
    // Taken off again so that the controller holds no pointer to the handler while the session is
    // torn down.
    controller->setComponentHandler(nullptr);
}

// A host that echoes values to the controller after process() has used them (JUCE does, from
// its message thread; an offline bounce runs ahead of it): while the plug-in runs, an echoed
// older value must not replace the newer one that process() set. While the plug-in is
// switched off, a value set through the controller is applied at once, so a save holds it.
void checkEcho(const juce::String& bundle, const juce::File&)
{
    HostSession s(bundle, 48000.0, 512);
    if (!loaded(s))
        return;
    s.prepare();
    s.idle(2);
    auto* controller = s.editController();
    const auto* target = s.find(nameOf(kelvora::kTarget));
    if (target == nullptr)
        return;
    // Takes a new state chunk on every call, so it shows what a save at that moment would hold.
    // The value is compared as text: "-10" matches but "-10.0" would not. "?" stands for a chunk
    // without the symbol and matches none of the expected values.
    auto targetInChunk = [&] {
        for (const auto& [symbol, value] : s.componentChunk().parameters)
            if (symbol == "target")
                return value;
        return std::string("?");
    };
    const auto normalized = [&](double plain) { return controller->plainParamToNormalized(target->id, plain); };

    // The blocks get separate lists, so that the second carries only -10 and not the earlier -14
    // as well. The output lists are needed for the call but not looked at.
    kelvora_host::ParameterChangeList automation, ignored;
    automation.add(target->id, normalized(-14.0));
    s.processDirect(automation, ignored);
    kelvora_host::ParameterChangeList newer, ignored2;
    newer.add(target->id, normalized(-10.0));
    s.processDirect(newer, ignored2);
    // The echo of the first value arrives late, on the host's other thread.
    controller->setParamNormalized(target->id, normalized(-14.0));
    // One more block without any input gives a queued echo the chance to be applied. Reading the
    // state before it could pass even if the echo won one block later. The sequence is -14, -10,
    // late -14, empty block, and -10 must remain.
    kelvora_host::ParameterChangeList none, ignored3;
    s.processDirect(none, ignored3);
    check(targetInChunk() == "-10", "an echoed older value leaves the newer one in place: target " + targetInChunk());

    s.instance()->releaseResources();
    // The value differs from both used before, so -16 in the state can only come from this call.
    // No block runs between it and the save.
    controller->setParamNormalized(target->id, normalized(-16.0));
    check(targetInChunk() == "-16", "switched off, a value set through the controller is kept: target " + targetInChunk());
}

void checkLatency(const juce::String& bundle, const juce::File&)
{
    for (auto [rate, expected] : {std::pair{44100.0, 237}, std::pair{48000.0, 256}}) {
        // A new session for each rate, because the first check below needs an instance that hasn't
        // been told its rate yet.
        HostSession s(bundle, rate, 512);
        if (!loaded(s))
            return;
        const std::string at = " at " + fmt(rate) + " Hz";
        // JUCE takes the latency from the plug-in in prepareToPlay; before that its own copy
        // is 0 whatever the plug-in says (pluginval's plug-in info prints that 0), so the
        // plug-in's own answer is read directly: from construction it is the latency at the
        // rate known then, the framework's default of 44.1 kHz.
        check(s.processorLatency() == 237 && near(s.plain("Latency"), 237.0, 0.5),
              "latency reported before the host sets the rate: processor "
                  + std::to_string(s.processorLatency()) + ", hidden parameter " + fmt(s.plain("Latency")));
        s.prepare();
        // The latency is asked for in two places: JUCE's copy, which a DAW would use for delay
        // compensation, and the processor itself. A difference between them points to the
        // notification, not to the value.
        const int prepared = s.instance()->getLatencySamples();
        const int direct = s.processorLatency();
        // Runs a few blocks and reads both again: the latency must not move once audio is flowing.
        s.idle(4);
        const int after = s.instance()->getLatencySamples();
        check(prepared == expected && direct == expected,
              "latency before processing " + std::to_string(prepared) + " (processor "
                  + std::to_string(direct) + ")" + at);
        check(after == expected && s.processorLatency() == expected,
              "latency after processing " + std::to_string(after) + at);
        // The hidden latency parameter, which the framework also reports to the host as an
        // output change when the latency changes, must carry the new value, not the old one.
        check(near(s.plain("Latency"), expected, 0.5), "hidden latency parameter " + fmt(s.plain("Latency")) + at);
    }
}

// Runs 16 blocks of seeded noise with bypass on or off; returns the largest difference from
// the input delayed by the latency, and the largest sample before the latency has passed.
std::pair<double, double> bypassError(const juce::String& bundle, bool bypassOn, int& latency)
{
    // When the bundle doesn't load, 1.0 is returned for both values, far over the limits of the
    // bypassed run, and the caller's latency stays as it was.
    const int block = 256;
    HostSession s(bundle, 48000.0, block);
    if (!loaded(s))
        return {1.0, 1.0};
    s.prepare();
    latency = s.instance()->getLatencySamples();
    // Written before the first block so that the whole run has one bypass setting. A switch
    // halfway would mix both cases in one error figure.
    s.setPlain("Bypass", bypassOn ? 1.0 : 0.0);

    // The fixed seed gives the run with bypass and the run without it the same input.
    juce::Random random(1234);
    std::vector<float> in[2], out[2];
    juce::AudioBuffer<float> buffer(2, block);
    for (int b = 0; b < 16; ++b) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i) {
                const float v = (random.nextFloat() * 2.0f - 1.0f) * 0.5f;
                buffer.setSample(c, i, v);
                // The input is kept aside because process() works in place: after the call the
                // buffer holds the output.
                in[c].push_back(v);
            }
        s.process(buffer);
        for (int c = 0; c < 2; ++c)
            out[c].insert(out[c].end(), buffer.getReadPointer(c), buffer.getReadPointer(c) + block);
    }
    double worst = 0.0, leading = 0.0;
    for (int c = 0; c < 2; ++c)
        for (size_t n = 0; n < out[c].size(); ++n) {
            // With a latency of 256, output samples 0 to 255 must be silent and output 256 is
            // compared with input 0. Of the 4096 frames, 3840 are compared. The test also keeps n
            // - latency from wrapping below zero, as n is unsigned.
            if (n < static_cast<size_t>(latency))
                leading = std::max(leading, std::fabs(double(out[c][n])));
            else
                worst = std::max(worst, std::fabs(double(out[c][n]) - in[c][n - latency]));
        }
    return {worst, leading};
}

void checkBypass(const juce::String& bundle, const juce::File&)
{
    int latency = 0;
    const auto [worst, leading] = bypassError(bundle, true, latency);
    // Checked first because the comparison uses the reported latency: with a wrong figure the
    // error check below would fail for that reason alone.
    check(latency == 256, "latency " + std::to_string(latency));
    check(worst < 1e-6, "bypassed output is the input delayed by the latency (largest error " + fmt(worst) + ")");
    check(leading < 1e-6, "nothing before the latency has passed (" + fmt(leading) + ")");
    // The counterpart to the checks above: a plug-in that passed its input through regardless of
    // the parameter would satisfy those, and fails here.
    const auto [processed, unused] = bypassError(bundle, false, latency);
    check(processed > 1e-3, "without bypass the output differs from the delayed input (" + fmt(processed) + ")");
}

void checkMeters(const juce::String& bundle, const juce::File&)
{
    const int block = 512;
    HostSession s(bundle, 48000.0, block);
    if (!loaded(s))
        return;
    s.prepare();
    // Ten silent blocks are enough for the meters to have been written at least once. -90 is the
    // value the peak meters show for silence.
    s.idle(10);
    const double silentOut = s.plain("Pico salida");
    check(near(silentOut, -90.0, 1e-3), "output peak -90 dBFS on silence (" + fmt(silentOut) + ")");

    juce::AudioBuffer<float> buffer(2, block);
    double phase = 0.0;
    // The phase advances by about 0.131 radians a sample, 48 samples a period, and runs on from
    // block to block. Restarting it in each block would put jumps into the sine and disturb the
    // peak and loudness readings.
    const double step = 2.0 * juce::MathConstants<double>::pi * 1000.0 / 48000.0;
    // The integer division gives 281 blocks, just under three seconds. Integrated loudness is
    // measured over windows of 400 ms, so it needs a run of this length to settle.
    for (int b = 0; b < 48000 * 3 / block; ++b) {
        for (int i = 0; i < block; ++i) {
            const float v = static_cast<float>(0.5 * std::sin(phase));
            phase += step;
            buffer.setSample(0, i, v);
            buffer.setSample(1, i, v);
        }
        s.process(buffer);
    }
    const double inPeak = s.plain("Pico entrada"), outPeak = s.plain("Pico salida");
    const double inLufs = s.plain("Entrada integrada"), outLufs = s.plain("Salida integrada");
    const double correlation = s.plain("Correlacion"), reduction = s.plain("Reduccion maxima");
    // 20 * log10(0.5) is -6.02, and the input meter reads the signal before any processing, so the
    // limit can be tight.
    check(near(inPeak, -6.02, 0.05), "input peak of a -6 dBFS sine: " + fmt(inPeak));
    // The output depends on the processing, so only a plausible band is asked for. The upper end
    // lies 0.3 dB above the default ceiling of -1.3 dBFS.
    check(outPeak > -20.0 && outPeak <= -1.0, "output peak moves up, under the ceiling: " + fmt(outPeak));
    // A 1 kHz sine of amplitude 0.5 in both channels: mean square 0.125 per channel, summed
    // -6.02 dB; the K-weighting gain at 1 kHz (+0.69 dB) cancels the -0.691 offset.
    check(near(inLufs, -6.02, 0.2), "input integrated loudness " + fmt(inLufs) + " LUFS");
    check(outLufs > -30.0 && outLufs < 0.0, "output integrated loudness " + fmt(outLufs) + " LUFS");
    // Both channels were given the same samples, so the expected correlation is 1.
    check(correlation > 0.99, "output correlation of identical channels " + fmt(correlation));
    note("limiter reduction " + fmt(reduction) + " dB, clip " + fmt(s.plain("Recorte de picos"))
         + " dB, low " + fmt(s.plain("Reduccion graves")) + " dB, harsh " + fmt(s.plain("Reduccion dureza")) + " dB");

    // 93 blocks, about one second of silence, which must be enough for both peaks to return to the
    // same -90 as before the signal.
    s.idle(48000 / block);
    const double quietIn = s.plain("Pico entrada"), quietOut = s.plain("Pico salida");
    check(near(quietIn, -90.0, 1e-3) && near(quietOut, -90.0, 1e-3),
          "peaks fall back to -90 dBFS after the signal stops (" + fmt(quietIn) + ", " + fmt(quietOut) + ")");
}

void checkState(const juce::String& bundle, const juce::File& work)
{
    // Eight numbers go in and fifteen come back: the plug-in completes a shorter profile with
    // seven values of its own, the last of them -16. The later comparison is on the exact text, so
    // a change in number formatting fails it too.
    const std::string profileIn = "1 -14 9 0.8 1 0.5 -0.5 -1";
    const std::string profileOut = "1 -14 9 0.8 1 0.5 -0.5 -1 0 0 0 0 0 0 -16";
    // Nothing here creates this file. The path has to survive the save and the restore even though
    // no audio can be read from it.
    const std::string source = work.getChildFile("kelvora-host-missing-mix.wav").getFullPathName().toStdString();

    // Declared outside the block so that it outlives the first session, which is gone before the
    // second one is built. The restored values can therefore come only from the chunk.
    StateChunk saved;
    {
        HostSession a(bundle, 48000.0, 512);
        if (!loaded(a))
            return;
        a.prepare();
        // Parameter writes reach the plug-in in the next block; a program change in the same
        // block would make this host reload every value from the controller (see programs).
        bool written = true;
        // The style is left out because the program change below sets it to 2. The setting is
        // written before the earlier result is combined with it, so one failed write doesn't keep
        // the rest from being written.
        for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
            if (kelvora_host::isRestoredSetting(i) && i != kelvora::kStyle)
                written = a.setPlain(nameOf(i), kelvora_host::restoredSetting(i)) && written;
        check(written, "every setting written");
        // Delivers the writes before the program change, and the second idle delivers the program
        // change before the plug-in is switched off.
        a.idle(2);
        a.instance()->setCurrentProgram(2);
        a.idle(2);
        // The user switches the plug-in off in the DAW, changes values and saves: no process
        // call comes in between, so the values must reach the saved state without one.
        a.instance()->releaseResources();
        check(a.setPlain("Objetivo", -14.0) && a.setPlain("Caracter", 35.0), "target and character written while off");
        StateChunk chunk = a.componentChunk();
        check(chunk.states.size() == 10, "the chunk holds the 10 state keys (" + std::to_string(chunk.states.size()) + ")");
        std::string target, character;
        for (const auto& [symbol, value] : chunk.parameters) {
            if (symbol == "target")
                target = value;
            if (symbol == "character")
                character = value;
        }
        check(target == "-14" && character == "35",
              "the chunk stores the values last set, by symbol: target \"" + target + "\", character \"" + character + "\"");
        // These two keys start jobs. A value kept in a saved project would start the job again
        // whenever the project is opened.
        check(chunk.state("export").empty() && chunk.state("generate").empty(), "command keys are saved empty");
        // Profile and source are put into the chunk directly, so the restore is tested with known
        // texts without a generation having to run first.
        chunk.setState("profile", profileIn);
        chunk.setState("source", source);
        saved = chunk;
    }

    HostSession b(bundle, 48000.0, 512);
    if (!loaded(b))
        return;
    b.prepare();
    b.loadComponentChunk(saved);
    // The restored values are read only after some blocks have run, so that they have had time to
    // reach the controller.
    b.idle(2);
    check(near(b.plain("Objetivo"), -14.0, 1e-4), "target restored: " + fmt(b.plain("Objetivo")));
    check(near(b.plain("Caracter"), 35.0, 1e-3), "character restored: " + fmt(b.plain("Caracter")));
    check(near(b.plain("Propuesta"), 2.0, 1e-6), "style restored: " + fmt(b.plain("Propuesta")));
    // Collects the symbol and value of each setting that came back wrong, so one check can name
    // them all. Target, character and style are skipped, as they were changed after the first
    // writes and are compared above.
    std::string wrong;
    for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
        if (kelvora_host::isRestoredSetting(i) && i != kelvora::kStyle && i != kelvora::kTarget && i != kelvora::kCharacter
            && !near(b.plain(nameOf(i)), kelvora_host::restoredSetting(i), 1e-3))
            wrong += std::string(kelvora::kParameterTable[i].symbol) + "=" + fmt(b.plain(nameOf(i))) + " ";
    check(wrong.empty(), "every other setting restored " + wrong);
    check(b.instance()->getCurrentProgram() == 2,
          "the program the host shows after the restore: " + std::to_string(b.instance()->getCurrentProgram()));
    const StateChunk again = b.componentChunk();
    check(again.state("profile") == profileOut, "profile restored: \"" + again.state("profile") + "\"");
    check(again.state("source") == source, "source restored: \"" + again.state("source") + "\"");

    // The restore replays the command keys empty: no job starts, so after a while the status
    // is still the one of a prepared source, with its message.
    for (int i = 0; i < 40; ++i) {
        b.idle(1);
        // Forty rounds make at least 0.4 seconds of real time. The sleep matters because a job
        // would run beside the audio calls and might not show within forty blocks processed at
        // full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double status = b.plain("Estado");
    const std::string info = b.componentChunk().state("info");
    check(status == 1.0 && info.find("Fuente preparada.") != std::string::npos,
          "a restored project starts nothing: status " + fmt(status) + ", info \"" + info + "\"");
}

// What the plug-in outputs right after activation and around loud events: never a subnormal
// value, never a sample above the ceiling (-1.3 dBFS by default) while neither bypassed nor
// comparing, at three sample rates.
void checkOutput(const juce::String& bundle, const juce::File&)
{
    // -1.3 dBFS is about 0.861 as a sample value. The factor of one millionth allows for float
    // rounding, so a sample exactly at the ceiling isn't counted as above it.
    const float ceiling = std::pow(10.0f, -1.3f / 20.0f) * (1.0f + 1e-6f);
    struct Signal {
        const char* name;
        double seconds;
        // A signal is a function of the absolute frame, so it has no state to reset and runs on
        // across block borders. Times are given in seconds and converted with the rate, which
        // keeps the events equally long at all three rates.
        std::function<float(long frame, int channel, double rate)> sample;
    };
    // The value is computed from frame and channel alone, so a run can be repeated exactly and the
    // two channels differ. The unsigned arithmetic wraps by definition. The last step maps the
    // 32-bit range onto -1 to 1.
    const auto noise = [](long n, int c) {
        uint32_t x = static_cast<uint32_t>(n) * 2654435761u + static_cast<uint32_t>(c) * 40503u + 12345u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        return static_cast<float>(x) / 4294967296.0f * 2.0f - 1.0f;
    };
    // The four cases stress different moments: a loud start before the gain has settled, single
    // samples that need look-ahead, sudden changes of level, and five seconds of silence after one
    // of noise, where decaying filters would reach subnormal values.
    const Signal signals[] = {
        {"+12 dB material from the first frame", 2.0,
         [&](long n, int c, double rate) {
             const double t = n / rate;
             // The factor 4 is the +12 dB. The peak can reach 4 * (0.5 + 0.3) = 3.2, well above
             // full scale.
             return static_cast<float>(4.0 * (0.5 * std::sin(2 * M_PI * 60 * t) + 0.3 * noise(n, c)));
         }},
        {"full-scale impulses in silence", 2.0,
         [](long n, int, double rate) { return n % static_cast<long>(rate / 4) == 100 ? 1.0f : 0.0f; }},
        {"loud 50 ms bursts", 2.0,
         [&](long n, int c, double rate) {
             // At 48 kHz this gives 2400 loud frames in every 19200.
             return std::fmod(n / rate, 0.4) < 0.05 ? 2.0f * noise(n, c) : 0.0f;
         }},
        {"silence after noise", 6.0,
         [&](long n, int c, double rate) { return n < rate ? 0.5f * noise(n, c) : 0.0f; }},
    };
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (const Signal& signal : signals) {
            // A new session for every signal and rate, so that each run starts from a freshly
            // activated plug-in. A reused one would carry gain and filter state over from the
            // signal before.
            HostSession s(bundle, rate, 512);
            if (!loaded(s))
                return;
            s.prepare();
            const long total = static_cast<long>(signal.seconds * rate);
            long subnormals = 0, above = 0, nonFinite = 0;
            float largest = 0.0f;
            juce::AudioBuffer<float> buffer(2, 512);
            // The last block is filled and examined whole, so a run may go past the total: 88200
            // frames at 44.1 kHz take 173 blocks.
            for (long start = 0; start < total; start += 512) {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample(c, i, signal.sample(start + i, c, rate));
                s.process(buffer);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 512; ++i) {
                        const float v = buffer.getSample(c, i);
                        // Finiteness comes first, because a NaN fails every comparison and would
                        // slip past the two tests after it. The subnormal limit is the smallest
                        // normal float; zero itself is allowed.
                        if (!std::isfinite(v))
                            ++nonFinite;
                        else if (v != 0.0f && std::fabs(v) < 1.17549435e-38f)
                            ++subnormals;
                        else if (std::fabs(v) > ceiling)
                            ++above;
                        largest = std::max(largest, std::fabs(v));
                    }
            }
            check(subnormals == 0 && above == 0 && nonFinite == 0,
                  std::string(signal.name) + " at " + fmt(rate) + " Hz: " + std::to_string(subnormals) +
                      " subnormal, " + std::to_string(above) + " above the ceiling (largest " + fmt(largest) +
                      "), " + std::to_string(nonFinite) + " not finite");
        }
}

// A deterministic stereo test mix: bass, a chord, a beat and noisy hats.
bool writeTestMix(const juce::File& file, double rate, double seconds)
{
    // Everything is computed from the time and a seeded random generator, so each run masters the
    // same material.
    const int frames = static_cast<int>(rate * seconds);
    juce::AudioBuffer<float> mix(2, frames);
    juce::Random random(99);
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    for (int n = 0; n < frames; ++n) {
        const double t = n / rate;
        // Time since the last beat, with two beats a second. The hats use the same period shifted
        // by 0.25 s, so they fall between the kicks and last 30 ms.
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 30.0) * std::sin(twoPi * (50.0 + 80.0 * std::exp(-beat * 40.0)) * t);
        const double bass = 0.25 * std::sin(twoPi * 55.0 * t);
        const double chord = 0.08 * (std::sin(twoPi * 220.0 * t) + std::sin(twoPi * 277.2 * t) + std::sin(twoPi * 329.6 * t));
        const double hat = std::fmod(t + 0.25, 0.5) < 0.03 ? 0.15 * (random.nextFloat() * 2.0 - 1.0) : 0.0;
        const double lead = 0.06 * std::sin(twoPi * 880.0 * t + 2.0 * std::sin(twoPi * 3.0 * t));
        // The weights differ between the channels for the chord, the hats and the lead, so the mix
        // is real stereo, while kick and bass stay in the centre.
        mix.setSample(0, n, static_cast<float>(0.5 * kick + bass + chord + hat + 0.8 * lead));
        mix.setSample(1, n, static_cast<float>(0.5 * kick + bass + 0.9 * chord + 0.8 * hat + lead));
    }
    // JUCE's file stream continues at the end of an existing file, so an old mix has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream. Its destruction on return completes the header and closes the
    // file, so the caller can hand the path to the plug-in at once.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), rate, 2, 24, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer(mix, 0, frames);
}

// Sends one state key the only way a host can: inside a state chunk.
void sendStateKey(HostSession& s, const std::string& key, const std::string& value)
{
    // The chunk holds this one key and no parameters. The offline check relies on earlier keys
    // staying in force: the source sent in one chunk is still the source when "generate" arrives
    // in the next.
    StateChunk chunk;
    chunk.setState(key, value);
    s.loadComponentChunk(chunk);
}

bool waitForStatus(HostSession& s, double wanted, double seconds)
{
    // A steady clock, so a change of the system time can't shorten or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The status reaches the host only through processed blocks, so waiting without running
        // any would show the old value until the time is up.
        s.idle(4);
        const double status = s.plain("Estado");
        if (status == wanted)
            return true;
        // Statuses 6 and 9 end the wait at once instead of using up the whole time. The wanted
        // status is tested first, so a caller could still wait for one of these two.
        if (status == 6.0 || status == 9.0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Reads a little-endian number of up to four bytes, starting at its last byte: 44 AC 00 00 becomes
// 0xAC44, which is 44100. The cast to an unsigned byte keeps values from 0x80 up from being
// sign-extended. The caller must make sure the bytes lie inside the block.
uint32_t readLe(const juce::MemoryBlock& data, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    return v;
}

void checkOffline(const juce::String& bundle, const juce::File& work)
{
    // The source rate differs from the session's 48 kHz on purpose: the exported file must keep
    // the rate of the source and not take that of the host.
    const double sourceRate = 44100.0, seconds = 6.0;
    const juce::File mix = work.getChildFile("kelvora-host-mix.wav");
    const juce::File master = work.getChildFile("kelvora-host-master.wav");
    // A master left by an earlier run would otherwise satisfy the check that the file exists.
    master.deleteFile();
    check(writeTestMix(mix, sourceRate, seconds), "test mix written to " + mix.getFullPathName().toStdString());

    HostSession s(bundle, 48000.0, 512);
    if (!loaded(s))
        return;
    s.prepare();
    s.idle(2);

    // The keys have to go in this order, source, generate, export, and each step is confirmed by
    // its status before the next is sent.
    sendStateKey(s, "source", mix.getFullPathName().toStdString());
    s.idle(2);
    check(s.plain("Estado") == 1.0, "source accepted, status 1");

    sendStateKey(s, "generate", "1");
    const auto start = std::chrono::steady_clock::now();
    const bool ready = waitForStatus(s, 3.0, 120.0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    check(ready, "generation reaches status 3 in " + fmt(elapsed) + " s (status " + fmt(s.plain("Estado")) + ")");
    // Without a finished master there is nothing to export. The info text is printed because it
    // can say why.
    if (!ready) {
        note("info: " + s.componentChunk().state("info"));
        return;
    }
    check(near(s.plain("Duracion"), seconds, 0.01), "duration " + fmt(s.plain("Duracion")) + " s");
    check(s.plain("WAV pendiente") == 0.0, "the master is current (dirty 0)");

    sendStateKey(s, "export", master.getFullPathName().toStdString());
    const bool exported = waitForStatus(s, 5.0, 60.0);
    const std::string info = s.componentChunk().state("info");
    check(exported, "export reaches status 5: " + info);
    if (!exported)
        return;

    juce::MemoryBlock data;
    // 44 bytes is the size of the plainest WAV header, so a file has to be longer than that to
    // hold any audio.
    check(master.loadFileAsData(data) && data.getSize() > 44, "the exported file exists");
    if (data.getSize() <= 44)
        return;
    check(std::memcmp(data.getData(), "RIFF", 4) == 0 && std::memcmp(static_cast<const char*>(data.getData()) + 8, "WAVE", 4) == 0,
          "RIFF/WAVE header");
    // Walk the chunks for "fmt " and "data".
    uint32_t formatTag = 0, channels = 0, rate = 0, bits = 0, dataBytes = 0;
    // The first chunk follows the 12 bytes of the RIFF header. The chunks are walked, not assumed
    // at fixed places, because a writer may put others in front of or between these two.
    for (size_t at = 12; at + 8 <= data.getSize();) {
        const std::string id(static_cast<const char*>(data.getData()) + at, 4);
        const uint32_t size = readLe(data, at + 4, 4);
        // The body starts 8 bytes after the chunk id. The bit depth is at 14 within the body, so
        // at 22 here, and ends at 24, which is what the size test covers.
        if (id == "fmt " && at + 24 <= data.getSize()) {
            formatTag = readLe(data, at + 8, 2);
            channels = readLe(data, at + 10, 2);
            rate = readLe(data, at + 12, 4);
            bits = readLe(data, at + 22, 2);
        } else if (id == "data") {
            dataBytes = size;
        }
        // Chunks are padded to an even length and the padding isn't part of the size: a chunk of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1u);
    }
    check(formatTag == 1 && channels == 2 && bits == 24,
          "PCM " + std::to_string(bits) + "-bit, " + std::to_string(channels) + " channels (format " + std::to_string(formatTag) + ")");
    check(rate == 44100, "the source's sample rate: " + std::to_string(rate));
    // A frame is two channels of three bytes, so six seconds at 44100 Hz must give 264600 frames,
    // or 1587600 bytes.
    check(dataBytes == static_cast<uint32_t>(sourceRate * seconds) * 6u, "as long as the source: " + std::to_string(dataBytes / 6) + " frames");

    juce::WavAudioFormat wav;
    // The reader takes over the stream; the last argument has the stream deleted as well if the
    // file can't be opened as WAV.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(master), true));
    if (reader != nullptr) {
        juce::AudioBuffer<float> audio(2, static_cast<int>(reader->lengthInSamples));
        reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
        const double peak = std::max(audio.getMagnitude(0, 0, audio.getNumSamples()), audio.getMagnitude(1, 0, audio.getNumSamples()));
        // The floor keeps the logarithm finite for a silent file, which then reads -180 dB and
        // fails the lower limit.
        const double peakDb = 20.0 * std::log10(std::max(peak, 1e-9));
        check(peakDb > -12.0 && peakDb <= -1.2, "master peak " + fmt(peakDb) + " dBFS, under the -1.3 dBFS ceiling");
    }
    // Reached only after the whole sequence. The earlier returns leave whichever files exist in
    // the work folder, where they can be examined.
    master.deleteFile();
    mix.deleteFile();
}

} // namespace

int runEditorCheck(const char* bundlePath); // EditorCheck.cpp: opens a real window

int main(int argc, char** argv)
{
    // Has to come before the JUCE initialiser below, as the editor check sets up X first and then
    // starts JUCE itself. It isn't in the table of checks, so "all" doesn't run it and needs no
    // display.
    if (argc >= 3 && std::string(argv[1]) == "editor")
        return runEditorCheck(argv[2]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <describe|parameters|programs|host-program|echo|latency|bypass|meters|state|output|offline|all|editor> "
                             "<Kelvora-Master.vst3> [work folder]\n", argv[0]);
        // Status 2 means that no check was run, here and for an unknown name. Status 1 is kept for
        // checks that ran and failed.
        return 2;
    }
    const std::string which = kelvora_host::checkInLocale(argv[1]);
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::String bundle = juce::File(juce::String::fromUTF8(argv[2])).getFullPathName();
    const juce::File work = argc > 3 ? juce::File(juce::String::fromUTF8(argv[3]))
                                     : juce::File::getSpecialLocation(juce::File::tempDirectory);
    work.createDirectory();

    // The order here is the order in which "all" runs them. The checks share one signature so they
    // fit one table, though only state and offline use the work folder.
    const std::pair<const char*, std::function<void(const juce::String&, const juce::File&)>> checks[] = {
        {"describe", checkDescribe}, {"parameters", checkParameters}, {"programs", checkPrograms},
        {"host-program", checkHostProgram}, {"echo", checkEcho},
        {"latency", checkLatency},   {"bypass", checkBypass},         {"meters", checkMeters},
        {"state", checkState},       {"output", checkOutput},         {"offline", checkOffline},
    };
    // Tells a name that matched nothing from a run without failures, which would otherwise both
    // end with a count of zero.
    bool known = false;
    for (const auto& [name, run] : checks)
        if (which == "all" || which == name) {
            std::printf("== %s\n", name);
            run(bundle, work);
            known = true;
        }
    if (!known) {
        std::fprintf(stderr, "unknown check %s\n", which.c_str());
        return 2;
    }
    std::printf("%s: %d failure(s)\n", which.c_str(), failures);
    // The counter is shared by all the checks that ran, so one failure anywhere makes the whole
    // run fail.
    return failures == 0 ? 0 : 1;
}
