// State keys: what each command stores and posts, what getState returns, the profile text
// and the info text. Most cases stop the worker first, so the request flags can be seen
// exactly as the command left them.
#include "DecimalCommaLocale.hpp"
#include "PluginCoreAccess.hpp"
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kelvora::KelvoraPlugin;
using kelvora::PluginCoreTestAccess;
using kelvora::StatusCode;
using kelvora_test::PluginHarness;

namespace {

// Each test sends text through the harness as a host would, then compares the stored requests, the
// parameters or the text read back. Tests of the command keys first put flags into the opposite of
// the expected state, so that a passing check shows a change made by the command. The seek and
// profile tests run tables of texts, with a new plugin for each row so that nothing carries over.
// The last test joins the parts: it saves the keys of one plugin and replays them into another
// whose worker is running.
const char* const kSourceReady =
    "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.";

// Reads up to the first token that is not a number and returns what it has by then; empty text
// gives an empty vector.
std::vector<double> numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> values;
    double v;
    while (in >> v)
        values.push_back(v);
    return values;
}

// The harness member is built before the constructor body runs, so the worker is stopped on a
// complete plugin. After that nothing takes posted requests, and they stay readable for the rest
// of the test.
struct StoppedWorker : ::testing::Test {
    StoppedWorker() { PluginCoreTestAccess::stopWorker(h.plugin()); }
    KelvoraPlugin& p() { return h.plugin(); }
    float status() { return h.get(kelvora::kStatus); }
    PluginHarness h;
};

} // namespace

TEST_F(StoppedWorker, SourceStoresThePathAndMarksTheMasterStale)
{
    // A diagnosis, a clean master and running playback are set up so that the command has
    // something to clear, mark and stop.
    PluginCoreTestAccess::setDiagnosis(p(), "old diagnosis", 1);
    PluginCoreTestAccess::setDirty(p(), false);
    h.set(kelvora::kPlay, 1.0f);
    // Generations are compared with a value read just before the command, because earlier calls
    // may have moved them.
    const uint32_t generation = p().getSettingsGeneration();

    h.setState("source", "/music/mix one.wav");

    const auto r = PluginCoreTestAccess::requests(p());
    EXPECT_EQ(r.sourcePath, "/music/mix one.wav");
    EXPECT_EQ(r.diagnosis, "");
    EXPECT_EQ(r.message, kSourceReady);
    EXPECT_FALSE(r.analysis || r.generate || r.exportWav || r.reportExport || r.reference)
        << "a new source prepares but does not start work";
    EXPECT_EQ(status(), 1.0f);
    // The cancel flag goes up although no job is running; a source change does not check for one
    // first.
    EXPECT_TRUE(p().isCancelRequested());
    EXPECT_EQ(p().getSettingsGeneration(), generation + 1);
    EXPECT_EQ(h.get(kelvora::kDirty), 1.0f);
    EXPECT_EQ(h.get(kelvora::kPlay), 0.0f);
    EXPECT_EQ(h.state("source"), "/music/mix one.wav");
}

TEST_F(StoppedWorker, ReferenceWithAndWithoutPath)
{
    // The reference generation counts clearing as a change too: it stands at +1 after the path is
    // set and at +2 after it is emptied.
    const uint32_t refGeneration = p().getReferenceGeneration();
    h.setState("reference", "/music/ref.wav");
    auto r = PluginCoreTestAccess::requests(p());
    EXPECT_TRUE(r.reference);
    EXPECT_EQ(r.referencePath, "/music/ref.wav");
    EXPECT_EQ(h.state("reference"), "/music/ref.wav");
    EXPECT_EQ(p().getReferenceGeneration(), refGeneration + 1);

    // Clearing: no job, the reference is no longer ready, same message as a new reference.
    PluginCoreTestAccess::setReferenceReady(p());
    // The first reference command already raised dirty and cancel. Both are lowered here, or the
    // checks below would pass on its leftovers.
    PluginCoreTestAccess::setDirty(p(), false);
    PluginCoreTestAccess::clearCancel(p());
    h.setState("reference", "");
    r = PluginCoreTestAccess::requests(p());
    // With the worker stopped, the request from the first command was still pending, so an empty
    // path must also withdraw a job that was posted and not yet taken.
    EXPECT_FALSE(r.reference);
    EXPECT_EQ(r.referencePath, "");
    EXPECT_FALSE(PluginCoreTestAccess::referenceReady(p()));
    EXPECT_EQ(p().getReferenceGeneration(), refGeneration + 2);
    EXPECT_EQ(r.message, kSourceReady);
    EXPECT_EQ(status(), 1.0f);
    EXPECT_EQ(h.get(kelvora::kDirty), 1.0f);
    EXPECT_TRUE(p().isCancelRequested());
}

// Both commands set status 2, zero the progress, stop playback and raise cancel. Only generate
// marks the master stale and steps the settings generation, because an analysis does not replace
// the master.
TEST_F(StoppedWorker, AnalysisAndGenerateCommands)
{
    PluginCoreTestAccess::setDirty(p(), false);
    // Starting from a finished job at 100 makes the fall to status 2 and progress 0 visible.
    PluginCoreTestAccess::setJob(p(), StatusCode::Ready, -1, 100.0f);
    h.set(kelvora::kPlay, 1.0f);
    const uint32_t generation = p().getSettingsGeneration();

    h.setState("analysis", "1");
    auto r = PluginCoreTestAccess::requests(p());
    EXPECT_TRUE(r.analysis);
    EXPECT_EQ(status(), 2.0f);
    EXPECT_EQ(h.get(kelvora::kProgress), 0.0f);
    EXPECT_EQ(h.get(kelvora::kPlay), 0.0f);
    EXPECT_TRUE(p().isCancelRequested());
    EXPECT_EQ(h.get(kelvora::kDirty), 0.0f) << "an analysis leaves the master alone";
    EXPECT_EQ(p().getSettingsGeneration(), generation);

    // The target is changed before dirty is cleared and the generation read, so the differences
    // found below come from the generate command alone.
    h.set(kelvora::kTarget, -9.5f);
    PluginCoreTestAccess::setDirty(p(), false);
    PluginCoreTestAccess::clearCancel(p());
    h.set(kelvora::kPlay, 1.0f);
    const uint32_t before = p().getSettingsGeneration();
    // The 25 settings are read before the command and compared with the copy that generate takes
    // for the render.
    float settings[25];
    for (int i = 0; i < 25; ++i)
        settings[i] = h.get(i);
    h.setState("generate", "1");
    r = PluginCoreTestAccess::requests(p());
    EXPECT_TRUE(r.generate);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(status(), 2.0f);
    EXPECT_EQ(h.get(kelvora::kProgress), 0.0f);
    EXPECT_EQ(h.get(kelvora::kDirty), 1.0f);
    EXPECT_EQ(h.get(kelvora::kPlay), 0.0f);
    EXPECT_TRUE(p().isCancelRequested());
    EXPECT_EQ(p().getSettingsGeneration(), before + 1);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(PluginCoreTestAccess::snapshotSetting(p(), i), settings[i]) << i;
    // The literal catches the case where the parameter and the snapshot agree on a wrong value.
    EXPECT_EQ(PluginCoreTestAccess::snapshotSetting(p(), kelvora::kTarget), -9.5f);
}

TEST_F(StoppedWorker, CommandsAndTheirEmptyRestoreReplay)
{
    // Loading a source gives a status of 1 and a message that the empty commands must leave in
    // place. It also raises cancel and dirty, which are lowered next.
    h.setState("source", "/music/mix.wav");
    const auto start = PluginCoreTestAccess::requests(p());
    PluginCoreTestAccess::clearCancel(p());
    PluginCoreTestAccess::setDirty(p(), false);
    const uint32_t generation = p().getSettingsGeneration();

    // A project restore replays every command with an empty value: nothing is posted or
    // cancelled, and the master, status and message stay as they were. A source or reference
    // that is already clear stays clear without a new message.
    for (const char* key : {"export", "report_export", "analysis", "generate", "reference"})
        h.setState(key, "");
    auto r = PluginCoreTestAccess::requests(p());
    EXPECT_FALSE(r.exportWav || r.reportExport || r.analysis || r.generate || r.reference);
    EXPECT_EQ(status(), 1.0f);
    EXPECT_EQ(r.message, start.message);
    EXPECT_FALSE(p().isCancelRequested());
    EXPECT_EQ(p().getSettingsGeneration(), generation);
    EXPECT_EQ(h.get(kelvora::kDirty), 0.0f);

    // The report goes first, while the status is still 1; after the export it would be 4 and the
    // check would mean something else.
    h.setState("report_export", "/out/report.txt");
    r = PluginCoreTestAccess::requests(p());
    EXPECT_TRUE(r.reportExport);
    EXPECT_EQ(r.reportExportPath, "/out/report.txt");
    EXPECT_EQ(status(), 1.0f) << "saving a report does not change the status";

    h.setState("export", "/out/master.wav");
    r = PluginCoreTestAccess::requests(p());
    EXPECT_TRUE(r.exportWav);
    EXPECT_EQ(r.exportPath, "/out/master.wav");
    EXPECT_EQ(status(), 4.0f);
    // Cancel was last lowered before the empty replay, so this covers the replay, the report and
    // the export together.
    EXPECT_FALSE(p().isCancelRequested()) << "writes never cancel running work";
}

TEST_F(StoppedWorker, QueriesIgnoredKeysAndNullValues)
{
    h.setState("source", "/music/mix.wav");
    const auto before = PluginCoreTestAccess::requests(p());
    const uint32_t generation = p().getSettingsGeneration();
    for (const char* key : {"info", "report", "unknown_key"})
        h.setState(key, "1");
    // Null is passed straight to the plugin and is not the same as empty text: an empty reference
    // clears the stored path, while null leaves every key as it was.
    for (const char* key : {"source", "reference", "analysis", "generate", "export", "seek",
                            "profile"})
        p().setState(key, nullptr);
    const auto after = PluginCoreTestAccess::requests(p());
    EXPECT_EQ(after.sourcePath, before.sourcePath);
    EXPECT_FALSE(after.analysis || after.generate || after.exportWav || after.reference);
    EXPECT_EQ(p().getSettingsGeneration(), generation);

    // Command keys read back empty, so a saved project holds no pending command.
    for (const char* key : {"analysis", "generate", "export", "report_export", "seek"})
        EXPECT_EQ(h.state(key), "") << key;
    // No analysis has run, so the report is still the opening prompt although a source is loaded.
    EXPECT_EQ(h.state("report"), "Carga un WAV y pulsa ANALIZAR. El original se conserva.");
}

// A peek of -1 means that no seek was requested. Finite numbers are limited to 0..1, so 1.7 gives
// 1 and -3 gives 0, and text after the number is ignored. Text that is empty, not a number or not
// finite posts nothing.
TEST(PluginStateKeys, SeekRequestsAClampedPosition)
{
    struct Case { const char* value; float expected; };
    const Case cases[] = {
        {"0.25000000", 0.25f}, {"1.7", 1.0f}, {"-3", 0.0f}, {"0.5 trailing", 0.5f},
        {"abc", -1.0f}, {"nan", -1.0f}, {"inf", -1.0f}, {"", -1.0f},
    };
    // The same under a decimal-comma locale, as in a host built on Qt: the editor writes ".".
    for (bool comma : {false, true}) {
        // A parser that follows the locale would stop at the point here and read 0.25000000 as 0.
        if (comma)
            ASSERT_TRUE(kelvora_test::useDecimalCommaLocale());
        // A new plugin per row matters for the rejected texts: an earlier seek left in place would
        // hide the -1.
        for (const Case& c : cases) {
            PluginHarness h;
            h.setState("seek", c.value);
            EXPECT_EQ(h.plugin().peekSeekRequest(), c.expected) << '"' << c.value << '"' << (comma ? " (es_ES)" : "");
        }
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    kelvora_test::useClassicLocale();
}

// The text is nine numbers, each followed by a space, and then the status message. An empty
// message therefore leaves a trailing space, which the comparison includes.
TEST(PluginStateKeys, InfoTextOfAFreshInstanceAndAfterCommands)
{
    PluginHarness h;
    PluginCoreTestAccess::stopWorker(h.plugin());
    EXPECT_EQ(h.state("info"), "0 0 0 0 1 0 0 1 0 ");
    EXPECT_EQ(h.plugin().readInfo(), "0 0 0 0 1 0 0 1 0 ");

    h.setState("source", "/music/mix.wav");
    h.set(kelvora::kPlay, 1.0f);
    h.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1");
    // Against the fresh text, the first, sixth and seventh numbers have gone from 0 to 1 after the
    // three calls above, and the message follows.
    EXPECT_EQ(h.state("info"), std::string("1 0 0 0 1 1 1 1 0 ") + kSourceReady);

    PluginCoreTestAccess::setJob(h.plugin(), StatusCode::Working, 2, 37.5f);
    // Seven characters cover the status, the progress and both spaces; the remaining fields are
    // not compared here.
    EXPECT_EQ(h.state("info").substr(0, 7), "2 37.5 ") << "progress as stored, not scaled";
}

TEST(PluginStateKeys, ProfileTextRoundTripAndOlderTexts)
{
    PluginHarness h;
    // Before any analysis the published profile holds zeros and a loudness of -90.
    EXPECT_EQ(h.state("profile"), "0 -90 0 0 0 0 0 0 0 0 0 0 0 0 0");

    // The values carry more digits than the saved text keeps, so the rounding shows: six
    // significant digits turn 8.123456789 into 8.12346 and 0.0012345678 into 0.00123457.
    const char* full =
        "1 -13.87654321 8.123456789 0.7654321 1.23456789 -0.3333333 2.1 -2.4999 "
        "0.21212121 0.3 0.35 0.13787879 0.0012345678 -0.002 -15.55555";
    h.setState("profile", full);
    const std::string first = h.state("profile");
    EXPECT_EQ(first,
              "1 -13.8765 8.12346 0.765432 1.23457 -0.333333 2.1 -2.4999 0.212121 0.3 0.35 "
              "0.137879 0.00123457 -0.002 -15.5555");
    // What getState returned loads back to the same text.
    PluginHarness other;
    // Rounding happens once: text that has been through a save loads and saves again unchanged, so
    // a project does not drift with repeated saving.
    other.setState("profile", first.c_str());
    EXPECT_EQ(other.state("profile"), first);

    // An older text with only the eight leading values.
    h.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1");
    // The missing values become 0, except the last, which is derived from the loudness: -14 less 2
    // gives -16.
    EXPECT_EQ(h.state("profile"), "1 -14 9 0.8 1 0.5 -0.5 -1 0 0 0 0 0 0 -16");
}

// A text needs eight leading numbers and a loudness from -90 to 6, or it is dropped whole. Beyond
// the eighth value reading is lenient: it stops at the first token that is not a number and the
// rest take their defaults.
TEST(PluginStateKeys, ProfileTextsThatAreIgnoredOrLimited)
{
    const std::string kept = "1 -14 9 0.8 1 0.5 -0.5 -1 0 0 0 0 0 0 -16";
    // A null expectation stands for a text that is ignored, where the profile loaded beforehand
    // must still be there.
    struct Case { const char* text; const char* expected; };
    // Values five to eight are limited to ±2.5, the next four to 0..1 and the two after them to
    // ±0.05. The last stays within -32..-10, whether given or derived as loudness less 2: -9 gives
    // -11, -40 would give -42 and becomes -32, and a given -5 becomes -10. In the row with x, the
    // 0.2 behind it is not read.
    const Case cases[] = {
        // Ignored as a whole: the previous profile stays.
        {"1 -95 9 0.8 1 0.5 -0.5 -1", nullptr},      // loudness below -90
        {"1 7 9 0.8 1 0.5 -0.5 -1", nullptr},        // loudness above 6
        {"1 -14 9 0.8 1 0.5 -0.5", nullptr},         // only seven values
        {"", nullptr},
        {"valid -14 9 0.8 1 0.5 -0.5 -1", nullptr},
        {"1 -14 9 0.8 1 nan -0.5 -1", nullptr},
        // Loaded, with limits and defaults applied.
        {"0 -14 9 0.8 1 0.5 -0.5 -1", "0 -14 9 0.8 1 0.5 -0.5 -1 0 0 0 0 0 0 -16"},
        {"1 -20 9 0.8 3 -7 0.5 -1 1.5 -0.2 0.5 0.25 0.2 -0.2 -5",
         "1 -20 9 0.8 2.5 -2.5 0.5 -1 1 0 0.5 0.25 0.05 -0.05 -10"},
        {"1 -40 9 0.8 0 0 0 0", "1 -40 9 0.8 0 0 0 0 0 0 0 0 0 0 -32"},
        {"1 -9 9 0.8 0 0 0 0 0.4 x 0.2", "1 -9 9 0.8 0 0 0 0 0.4 0 0 0 0 0 -11"},
        {"1 -90 9 0.8 0 0 0 0 0.1 0.2 0.3 0.4 0.001 0.002 -50",
         "1 -90 9 0.8 0 0 0 0 0.1 0.2 0.3 0.4 0.001 0.002 -32"},
    };
    for (const Case& c : cases) {
        PluginHarness h;
        // A known profile goes in first, so that an ignored text can be told from one that loaded
        // as zeros.
        h.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1");
        h.setState("profile", c.text);
        EXPECT_EQ(h.state("profile"), c.expected != nullptr ? c.expected : kept)
            << '"' << c.text << '"';
    }
}

// Everything runs on one thread, so a reader or writer that waited for the sequence to become even
// would hang here. Reading falls back to a default profile and writing gives up.
TEST(PluginStateKeys, ProfileWhileAnotherWriteIsUnderWay)
{
    PluginHarness h;
    auto& p = h.plugin();
    h.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1");

    PluginCoreTestAccess::stepProfileSequence(p); // odd: a writer is busy
    EXPECT_EQ(h.state("profile"), "0 -90 12 1 0 0 0 0 0 0 0 0 0 0 -16")
        << "a profile being written reads as the empty profile";
    h.setState("profile", "1 -20 9 0.8 0 0 0 0");  // collides: dropped
    // The second step makes the sequence even again, which lets the stored profile be read; its
    // loudness is still -14, not the -20 that arrived in between.
    PluginCoreTestAccess::stepProfileSequence(p);
    EXPECT_EQ(numbers(h.state("profile"))[1], -14.0);
}

// A project restore replays every saved key, the commands with the empty value they were saved
// with, in the framework's order (alphabetical for CLAP and LV2 hosts, index order elsewhere).
// It brings back the settings, the profile and the paths, and starts nothing.
TEST(PluginStateKeys, ProjectRestoreBringsBackWhatWasSetAndStartsNothing)
{
    // Status and message are what the restored plugin should show: 1 and the ready message when a
    // path was saved, 0 and no message otherwise.
    struct Case {
        const char* name;
        std::string source, reference;
        bool alphabetical;
        float status;
        const char* message;
    };
    // The file does not have to exist, because a restore keeps the path as text and is expected to
    // start no job that would open it.
    const Case cases[] = {
        {"with a source, alphabetical", "/nonexistent/kelvora-mix.wav", "", true, 1.0f, kSourceReady},
        {"with a source, by index", "/nonexistent/kelvora-mix.wav", "", false, 1.0f, kSourceReady},
        {"nothing loaded", "", "", true, 0.0f, ""},
    };
    for (const Case& c : cases) {
        PluginHarness saved;
        if (!c.source.empty())
            saved.setState("source", c.source.c_str());
        saved.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1");
        saved.set(kelvora::kTarget, -14.0f);
        saved.set(kelvora::kStyle, 2.0f);
        std::vector<std::pair<std::string, std::string>> stored;
        // Every key the plugin declares is saved, commands included; those read back empty and are
        // replayed that way.
        for (uint32_t i = 0; i < saved.host().getStateCount(); ++i) {
            const char* key = saved.host().getStateKey(i).buffer();
            stored.emplace_back(key, saved.state(key));
        }
        // Pairs sort by key first. In this order the profile and reference arrive before the
        // source, so the result must not depend on the source coming early.
        if (c.alphabetical)
            std::sort(stored.begin(), stored.end());

        PluginHarness restored;
        for (const auto& [key, value] : stored)
            restored.setState(key.c_str(), value.c_str());
        // Parameters follow the state keys, and only inputs are copied; the status is an output
        // that the restored plugin has to reach by itself.
        for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
            restored.set(i, saved.get(i));

        EXPECT_EQ(restored.state("source"), c.source) << c.name;
        EXPECT_EQ(restored.state("reference"), c.reference) << c.name;
        EXPECT_EQ(restored.state("profile"), saved.state("profile")) << c.name;
        EXPECT_EQ(restored.get(kelvora::kTarget), -14.0f) << c.name;
        EXPECT_EQ(restored.get(kelvora::kStyle), 2.0f) << c.name;
        // Give the worker time to take anything that was posted: nothing was.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto r = PluginCoreTestAccess::requests(restored.plugin());
        // The worker runs in this test and may have taken a request and lowered its flag by now.
        // The status and message checks below would still show that a job had started.
        EXPECT_FALSE(r.analysis || r.generate || r.exportWav || r.reportExport || r.reference) << c.name;
        EXPECT_EQ(restored.get(kelvora::kStatus), c.status) << c.name << ": " << restored.state("info");
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}
