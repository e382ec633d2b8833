// Descriptor, audio ports, the 39 parameters as the framework exports them, programs, and the
// rules of a parameter write (clamping, rounding, change counter, stale marking, playback stop).
#include "PluginCoreAccess.hpp"
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using kelvora::KelvoraPlugin;
using kelvora::PluginCoreTestAccess;
using kelvora_test::PluginHarness;

namespace {

// Non-finite values cannot be clamped or rounded sensibly, so the write rules below expect them to
// leave the stored value alone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool hostWasToldPlayOff(const KelvoraPlugin& p)
{
    // The mask has one bit per parameter index. The 1 is widened to 64 bits before shifting
    // because 39 parameters do not fit in 32 bits.
    return (p.peekHostNotifyMask() & (uint64_t{1} << kelvora::kPlay)) != 0;
}

} // namespace

TEST(PluginDescriptor, TextsIdentifiersAndPorts)
{
    PluginHarness h;
    auto& host = h.host();
    EXPECT_STREQ(host.getName(), "Kelvora Master");
    EXPECT_STREQ(host.getLabel(), "KelvoraMaster");
    EXPECT_STREQ(host.getMaker(), "Kelvora");
    EXPECT_STREQ(host.getDescription(),
                 "Adaptive mastering: live master bus analysis and offline WAV mastering. "
                 "Not a trained AI model. 0.3.0 beta.");
    // The framework packs major, minor and patch into one byte each: 0.3.0 is 3 x 256 = 768.
    EXPECT_EQ(host.getVersion(), 768u);
    EXPECT_EQ(host.getUniqueId(), 1266055220);
    EXPECT_NE(std::string(host.getLicense()).find("ISC"), std::string::npos);
    EXPECT_NE(std::string(host.getHomePage()), "");

    for (bool input : {true, false}) {
        for (uint32_t i = 0; i < 2; ++i) {
            const auto& port = host.getAudioPort(input, i);
            // Port indexes count from 0 but the names count from 1, so input 0 is "Audio Input 1".
            EXPECT_EQ(std::string(port.name.buffer()),
                      std::string(input ? "Audio Input " : "Audio Output ") + std::to_string(i + 1));
            EXPECT_EQ(port.groupId, DISTRHO::kPortGroupStereo);
        }
    }
}

TEST(PluginDescriptor, ParametersAsExported)
{
    PluginHarness h;
    auto& host = h.host();
    // Stops the test on a mismatch, since the loop below indexes a table of exactly 39 entries.
    ASSERT_EQ(host.getParameterCount(), 39u);

    // Flags per index, written out independently of the code's rule:
    // A automatable, I integer, B boolean, O output, P the host's bypass.
    const char* const expectedFlags[39] = {
        "A", "A", "A", "A", "A", "A", "A", "A", "A", "A", "A",
        "AI", "AIB", "AIBP", "AIB", "AIB", "AIB",
        "A", "A", "A", "A",
        "AIB", "AIB", "AIB", "AI",
        "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O", "O",
    };
    for (uint32_t i = 0; i < 39; ++i) {
        SCOPED_TRACE(i);
        // Texts and ranges are compared with the plug-in's own table, so this proves that the
        // export is faithful, not that the table is right. The literal values after the loop cover
        // a few entries independently.
        const auto& row = kelvora::kParameterTable[i];
        EXPECT_STREQ(host.getParameterName(i).buffer(), row.name);
        EXPECT_STREQ(host.getParameterSymbol(i).buffer(), row.symbol);
        EXPECT_STREQ(host.getParameterUnit(i).buffer(), row.unit);
        EXPECT_STREQ(host.getParameterShortName(i).buffer(), "");
        EXPECT_EQ(host.getParameterEnumValues(i).count, 0u);
        const auto& r = host.getParameterRanges(i);
        EXPECT_EQ(r.min, row.minimum);
        EXPECT_EQ(r.max, row.maximum);
        EXPECT_EQ(r.def, row.defaultValue);
        // Also holds for computed parameters: their value on a fresh instance must equal the
        // default the host is told.
        EXPECT_EQ(h.get(i), row.defaultValue);

        const std::string f = expectedFlags[i];
        const uint32_t hints = host.getParameterHints(i);
        // Both sides are reduced to true or false, so a hint that is set without its letter fails
        // just like a missing one.
        EXPECT_EQ((hints & DISTRHO::kParameterIsAutomatable) != 0, f.find('A') != std::string::npos);
        EXPECT_EQ((hints & DISTRHO::kParameterIsInteger) != 0, f.find('I') != std::string::npos);
        EXPECT_EQ((hints & DISTRHO::kParameterIsBoolean) != 0, f.find('B') != std::string::npos);
        EXPECT_EQ((hints & DISTRHO::kParameterIsOutput) != 0, f.find('O') != std::string::npos);
        // Index 13 alone carries P, so the bypass designation on any other parameter fails as
        // well.
        EXPECT_EQ(host.getParameterDesignation(i) == DISTRHO::kParameterDesignationBypass,
                  f.find('P') != std::string::npos);
    }
    // Values a host shows that are easy to get wrong.
    EXPECT_EQ(host.getParameterRanges(kelvora::kCeiling).min, -3.0f);
    EXPECT_EQ(host.getParameterRanges(kelvora::kCeiling).max, -0.5f);
    EXPECT_EQ(host.getParameterRanges(kelvora::kCeiling).def, -1.3f);
    EXPECT_EQ(host.getParameterRanges(kelvora::kWidth).max, 130.0f);
    EXPECT_EQ(host.getParameterRanges(kelvora::kStyle).max, 2.0f);
    EXPECT_STREQ(host.getParameterSymbol(kelvora::kBypass).buffer(), "bypass");
    // A fresh instance has no master that matches its settings.
    EXPECT_EQ(h.get(kelvora::kDirty), 1.0f);
    // Index 39 is one past the last parameter; the read returns 0 instead of reaching outside the
    // storage.
    EXPECT_EQ(h.plugin().getParameterValue(39), 0.0f);
}

TEST(PluginDescriptor, ProgramsAndStates)
{
    PluginHarness h;
    auto& host = h.host();
    ASSERT_EQ(host.getProgramCount(), 3u);
    EXPECT_STREQ(host.getProgramName(0).buffer(), "CONSERVAR");
    EXPECT_STREQ(host.getProgramName(1).buffer(), "EQUILIBRAR");
    EXPECT_STREQ(host.getProgramName(2).buffer(), "IMPACTAR");

    struct Row { const char* key; uint32_t hints; };
    // The position matters as well as the content, because the loop compares by index. Labels
    // repeat the key and default values are empty.
    const Row states[10] = {
        {"source", 0x07}, {"reference", 0x07}, {"generate", 0}, {"export", 0}, {"info", 0x21},
        {"profile", 0x01}, {"seek", 0}, {"analysis", 0}, {"report", 0x21}, {"report_export", 0},
    };
    ASSERT_EQ(host.getStateCount(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(states[i].key);
        EXPECT_STREQ(host.getStateKey(i).buffer(), states[i].key);
        EXPECT_STREQ(host.getStateLabel(i).buffer(), states[i].key);
        EXPECT_STREQ(host.getStateDefaultValue(i).buffer(), "");
        EXPECT_EQ(host.getStateHints(i), states[i].hints);
    }
}

TEST(PluginDescriptor, LatencyReportedFromConstruction)
{
    // The figures do not scale exactly with the rate: doubling 48 kHz gives 496 samples, not 512.
    // They are written out here rather than computed.
    for (auto [rate, latency] : {std::pair{48000.0, 256u}, std::pair{44100.0, 237u},
                                 std::pair{96000.0, 496u}}) {
        PluginHarness h(rate);
        // Read before activation and before any block has run, so the latency must already be set
        // when construction ends.
        EXPECT_EQ(h.host().getLatency(), latency) << rate;
    }
}

TEST(PluginPrograms, LoadingWritesStyleAndIgnoresUnknownIndexes)
{
    PluginHarness h;
    auto& p = h.plugin();
    // Playback is switched on first so that the stop caused by loading a program can be seen.
    h.set(kelvora::kPlay, 1.0f);
    h.host().loadProgram(2);
    EXPECT_EQ(h.get(kelvora::kStyle), 2.0f);
    EXPECT_EQ(h.get(kelvora::kPlay), 0.0f) << "choosing a proposal stops playback";
    h.host().loadProgram(0);
    EXPECT_EQ(h.get(kelvora::kStyle), 0.0f);

    // Taken after the valid loads, so the unknown indexes must add nothing to the counter.
    const uint32_t generation = p.getSettingsGeneration();
    float before[39];
    for (uint32_t i = 0; i < 39; ++i)
        before[i] = h.get(i);
    // With three programs, 3 is the first invalid index. Both calls go to the plug-in itself
    // rather than through the exporter.
    p.loadProgram(3);
    p.loadProgram(1000);
    for (uint32_t i = 0; i < 39; ++i)
        EXPECT_EQ(h.get(i), before[i]) << i;
    EXPECT_EQ(p.getSettingsGeneration(), generation);
}

TEST(PluginParameters, WritesAreClampedRoundedOrIgnored)
{
    struct Case { uint32_t index; float written; float stored; };
    // Where a write is ignored, the expected value is the parameter's default: -12 for the target
    // and -90 for the input peak. Integer and switch values are rounded, for example 0.6 to 1 and
    // 0.4 to 0, while out-of-range values stop at the nearest limit, as 9 does at 5 for the genre.
    const Case cases[] = {
        {kelvora::kCompare, 0.6f, 1.0f},
        {kelvora::kCompare, 0.4f, 0.0f},
        {kelvora::kStyle, -0.5f, 0.0f},    // clamped to 0 before rounding
        {kelvora::kStyle, 1.5f, 2.0f},     // halves away from zero
        {kelvora::kGenre, 2.5f, 3.0f},
        {kelvora::kGenre, 9.0f, 5.0f},
        {kelvora::kTarget, -30.0f, -18.0f},
        {kelvora::kCeiling, 0.0f, -0.5f},
        {kelvora::kWidth, 125.5f, 125.5f}, // continuous values keep their fraction
        {kelvora::kInput, 18.5f, 18.0f},
        {kelvora::kTarget, kNaN, -12.0f},  // non-finite: ignored
        {kelvora::kTarget, kInf, -12.0f},
        {kelvora::kTarget, -kInf, -12.0f},
        {kelvora::kInPeak, 3.0f, -90.0f},  // outputs are never written from outside
        {kelvora::kStatus, 5.0f, 0.0f},
        {kelvora::kDuration, 10.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // A new instance per case keeps an earlier write from hiding an ignored one.
        PluginHarness h;
        h.plugin().setParameterValue(c.index, c.written);
        EXPECT_EQ(h.get(c.index), c.stored) << "index " << c.index << " written " << c.written;
    }
}

TEST(PluginParameters, SoundShapingWritesMarkStaleAndStopPlayback)
{
    PluginHarness h;
    auto& p = h.plugin();
    // Settings that shape the sound: 0-10, 17-20, 22-24. `style` has its own rule below.
    auto shapesSound = [](uint32_t i) {
        // The gaps are deliberate: 12 to 16 and 21 are switches that leave the master valid, and
        // 11 is the style.
        return i <= 10 || (i >= 17 && i <= 20) || (i >= 22 && i <= 24);
    };
    // Indexes from 25 on are outputs, which a host cannot write.
    for (uint32_t i = 0; i < 25; ++i) {
        // Play is left out because each round uses it as the probe for the stop.
        if (i == kelvora::kStyle || i == kelvora::kPlay)
            continue;
        SCOPED_TRACE(i);
        const auto& row = kelvora::kParameterTable[i];
        // Picks a value sure to differ from the current one, since a repeated value has no effect.
        // The target, at -12, gets its minimum of -18; a parameter already at its minimum gets its
        // maximum.
        const float other = h.get(i) == row.minimum ? row.maximum : row.minimum;
        // Clearing the stale mark and switching play on again in each round makes the write below
        // the only possible cause of what follows.
        PluginCoreTestAccess::setDirty(p, false);
        PluginCoreTestAccess::setRawParameter(p, kelvora::kPlay, 1.0f);
        const uint32_t generation = p.getSettingsGeneration();
        const uint64_t maskBefore = p.peekHostNotifyMask();

        h.set(i, other);
        EXPECT_EQ(h.get(i), other);
        // A shaping write moves the counter by exactly one, including the playback stop it causes;
        // other writes leave it alone.
        EXPECT_EQ(p.getSettingsGeneration(), generation + (shapesSound(i) ? 1u : 0u));
        EXPECT_EQ(h.get(kelvora::kDirty), shapesSound(i) ? 1.0f : 0.0f);
        EXPECT_EQ(h.get(kelvora::kPlay), shapesSound(i) ? 0.0f : 1.0f);
        if (!shapesSound(i))
            EXPECT_EQ(p.peekHostNotifyMask(), maskBefore);
    }
    // Checked once at the end: no block runs in this test and the bit stays set after the first
    // shaping write, so it could not tell the later indexes apart.
    EXPECT_TRUE(hostWasToldPlayOff(p));
}

TEST(PluginParameters, RepeatedValueCountsOnceAndStyleStopsPlaybackOnly)
{
    PluginHarness h;
    auto& p = h.plugin();
    PluginCoreTestAccess::stopWorker(p); // keeps the style selection from being consumed

    const uint32_t generation = p.getSettingsGeneration();
    h.set(kelvora::kPlay, 1.0f);
    h.set(kelvora::kTarget, -10.0f);
    // One step for the change from -12 to -10; switching play on before it did not count.
    EXPECT_EQ(p.getSettingsGeneration(), generation + 1);
    EXPECT_EQ(h.get(kelvora::kPlay), 0.0f);
    h.set(kelvora::kPlay, 1.0f);
    // Play is on again here, so a repeated write wrongly treated as a change would show both in
    // the counter and as a stopped playback.
    h.set(kelvora::kTarget, -10.0f);
    EXPECT_EQ(p.getSettingsGeneration(), generation + 1);
    EXPECT_EQ(h.get(kelvora::kPlay), 1.0f) << "a repeated value changes nothing";

    // Choosing another proposal stops playback but does not make the master stale.
    PluginCoreTestAccess::setDirty(p, false);
    h.set(kelvora::kStyle, 2.0f);
    EXPECT_EQ(h.get(kelvora::kPlay), 0.0f);
    EXPECT_EQ(h.get(kelvora::kDirty), 0.0f);
    // Still the count from the target change: the style selects among proposals and is not part of
    // the settings they were made from.
    EXPECT_EQ(p.getSettingsGeneration(), generation + 1);
    EXPECT_TRUE(hostWasToldPlayOff(p));

    // Switches are stored and nothing more.
    h.set(kelvora::kPlay, 1.0f);
    // Writes each switch with play on, so one that stopped playback or moved the counter would
    // show in the two checks below.
    for (uint32_t i : {kelvora::kMono, kelvora::kCompare, kelvora::kBypass, kelvora::kLoop,
                       kelvora::kLearn})
        h.set(i, 1.0f);
    EXPECT_EQ(h.get(kelvora::kPlay), 1.0f);
    EXPECT_EQ(p.getSettingsGeneration(), generation + 1);
}

TEST(PluginParameters, ComputedReadsOfStatusProgressAndDirty)
{
    PluginHarness h;
    auto& p = h.plugin();
    // The worker could otherwise overwrite the status and progress that each case stores.
    PluginCoreTestAccess::stopWorker(p);
    using kelvora::StatusCode;
    struct Case { StatusCode status; int rendering; float progress; float expected; };
    // While working on proposal 0, 1 or 2, the stored progress covers one third of the whole: 30
    // on the first gives (0.3 + 0) x 100 / 3 = 10. With index -1 or any other status it is passed
    // on unchanged, so Ready with index 1 still reads 40.
    const Case cases[] = {
        {StatusCode::Working, 1, 50.0f, 50.0f},            // (0.5 + 1) * 100 / 3
        {StatusCode::Working, 0, 30.0f, 10.0f},
        {StatusCode::Working, 2, 100.0f, 100.0f},
        {StatusCode::Working, -1, 20.0f, 20.0f},           // an analysis: as stored
        {StatusCode::ProposalsReady, 2, 100.0f, 100.0f},
        {StatusCode::Ready, 1, 40.0f, 40.0f},
    };
    for (const Case& c : cases) {
        PluginCoreTestAccess::setJob(p, c.status, c.rendering, c.progress);
        // The thirds are not exact in single precision, hence the tolerance; the status code below
        // is a small whole number and compares exactly.
        EXPECT_NEAR(h.get(kelvora::kProgress), c.expected, 1e-4f)
            << static_cast<int>(c.status) << " " << c.rendering;
        EXPECT_EQ(h.get(kelvora::kStatus), static_cast<float>(static_cast<int>(c.status)));
    }
    PluginCoreTestAccess::setDirty(p, false);
    EXPECT_EQ(h.get(kelvora::kDirty), 0.0f);
    // The editor's direct read must agree with the host's, and it also returns 0 for an index
    // outside the table.
    EXPECT_EQ(p.readParameter(kelvora::kDirty), 0.0f);
    EXPECT_EQ(p.readParameter(40), 0.0f);
}
