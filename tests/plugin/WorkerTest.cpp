// The offline worker end to end, driven only by state keys as the editor drives it, on
// small WAV files written for each test: analysis, generation, style selection, export,
// report, reference, cancellation, results made stale while computed, and every failure
// message with the status it comes with.
#include "PluginCoreAccess.hpp"
#include "PluginHarness.hpp"
#include "RuntimeTestAccess.hpp"

#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using kelvora_test::PluginHarness;
using namespace kelvora;
using Access = KelvoraPluginTestAccess;

namespace {

// Serves only the test tones below, in their 2 * kPi * frequency * t arguments.
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRate = 16000; // the lowest rate the reader takes keeps renders quick

// A stereo mix with one partial per band, a little noise and a beat of transients.
ensemble::Audio makeMix(double seconds, double level)
{
    ensemble::Audio audio;
    audio.sampleRate = kRate;
    const size_t frames = static_cast<size_t>(seconds * kRate);
    // The seed is fixed, so two calls with the same arguments give the same samples in one build.
    // A test can therefore make the mix a second time to compare with it instead of keeping the
    // first one.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / kRate;
        // The envelope restarts at 1 every half second and falls by exp(-40 t), to about 0.14
        // after 50 ms. Added to 0.4 below, it swings the 60 Hz partial between 0.4 and 1.4 times
        // its weight.
        const double beat = std::exp(-40.0 * std::fmod(t, 0.5));
        for (int c = 0; c < 2; ++c) {
            // The phase terms with c shift the right channel by 1 radian at 220 Hz and 0.3 radian
            // at 5 kHz, and each channel draws its own noise, so the two sides differ. The weights
            // add up to at most 1.5, so a level of 0.3 stays within 0.45 of full scale, and a
            // level of 0 gives a silent file of normal length.
            const double v = 0.5 * std::sin(2 * kPi * 60 * t) * (0.4 + beat) + 0.35 * std::sin(2 * kPi * 220 * t + c)
                             + 0.3 * std::sin(2 * kPi * 1000 * t) + 0.1 * std::sin(2 * kPi * 5000 * t + 0.3 * c)
                             + 0.05 * noise(random);
            audio.samples.push_back(static_cast<float>(level * v));
        }
    }
    return audio;
}

// Owns one new directory per test and removes it with its contents on destruction. Tests declare
// it before the harness: locals are destroyed in reverse order, so the plugin and its worker are
// gone before the files are.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kelvora-worker-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

std::string write(const TempFolder& dir, const std::string& name, const ensemble::Audio& audio)
{
    const std::string path = dir.file(name);
    writeWavFile(path, audio, 1.0f);
    return path;
}

// F_OK asks only whether the path resolves to something, not whether it can be read, which is
// enough to show that a refused export left no file.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string slurp(const std::string& path)
{
    // Binary mode keeps each byte as stored, which the WAV header check needs. A file that cannot
    // be opened reads as an empty string instead of raising an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the worker shows `message`; the status must then be `status`.
::testing::AssertionResult finishes(PluginHarness& h, const std::string& message, int status)
{
    KelvoraPlugin& p = h.plugin();
    // Message and status are polled as a pair. A matching message with another status keeps the
    // wait going, so the plugin need not change both in one step, and a status that never fits
    // ends as a failure showing what was there instead.
    if (!waitFor([&] { return Access::message(p) == message && Access::status(p) == status; }))
        return ::testing::AssertionFailure() << "waited for \"" << message << "\" with status " << status
                                             << "; have \"" << Access::message(p) << "\" with status "
                                             << Access::status(p);
    return ::testing::AssertionSuccess();
}

// These texts are compared whole, so any change of wording in the plugin has to be repeated here,
// down to the missing accents.
const std::string kDiagnosisReady = "Diagnostico listo. Revisa los avisos y genera tres propuestas.";
const std::string kExported = "WAV estereo PCM 24 bits exportado. Mismo sample rate de la fuente.";
const std::string kStale = "Genera el WAV de nuevo antes de exportar.";

} // namespace

// One instance goes through the whole session, and each step starts from what the last one left:
// the export needs the selected proposal, the report names it, and the stale checks need a master
// that was valid before. Steps cannot be reordered or cut out on their own.
TEST(Worker, AnalysisGenerationSelectionExportAndReport)
{
    TempFolder dir;
    // 3.25 s lies just above the 3 s minimum, which keeps the three renders short. At 16000 Hz it
    // is exactly 52000 frames, so the duration read back later has no rounding from a partial
    // frame.
    const std::string mix = write(dir, "mix.wav", makeMix(3.25, 0.2));
    PluginHarness h;
    KelvoraPlugin& p = h.plugin();

    h.setState("source", mix.c_str());
    h.setState("analysis", "1");
    ASSERT_TRUE(finishes(h, kDiagnosisReady, 1));
    const std::string diagnosis = Access::diagnosis(p);
    EXPECT_FALSE(diagnosis.empty());
    EXPECT_EQ(h.get(kProgress), 100.0f);
    // rfind with position 0 can match only at the start, so this tests that the report begins with
    // the diagnosis.
    EXPECT_EQ(p.readReport(true).rfind(diagnosis, 0), 0u);

    h.setState("generate", "1");
    // Only the status is awaited, because the message names the recommended proposal and that
    // depends on the measurements. Either name is accepted below, and the one found is kept for
    // the later messages and the report heading.
    ASSERT_TRUE(waitFor([&] { return Access::status(p) == 3; })) << Access::message(p);
    const std::string ready = Access::message(p);
    EXPECT_TRUE(ready == "Tres propuestas listas. Recomendada: EQUILIBRAR. Escucha al mismo volumen."
                || ready == "Tres propuestas listas. Recomendada: CONSERVAR. Escucha al mismo volumen.")
        << ready;
    const std::string recommended = ready.find("EQUILIBRAR") != std::string::npos ? "EQUILIBRAR" : "CONSERVAR";
    EXPECT_EQ(h.get(kDirty), 0.0f);
    EXPECT_NEAR(h.get(kDuration), 3.25f, 1e-6f);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(Access::slot(p, i), nullptr);
    EXPECT_EQ(Access::active(p), Access::slot(p, 1)) << "style 1 plays EQUILIBRAR";
    EXPECT_EQ(Access::slot(p, 2)->targetLufs, -10.5f) << "the third was rendered with style 2";
    EXPECT_NE(h.state("info").find(" 1 " + Access::message(p)), std::string::npos) << "master verified";

    // Selecting another proposal: active within the worker's 100 ms wake-up, play stops.
    h.set(kPlay, 1.0f);
    h.set(kStyle, 2.0f);
    // The pointers are compared, not the audio: selecting must switch to the proposal already held
    // in slot 2, not render another one.
    ASSERT_TRUE(waitFor([&] { return Access::active(p) == Access::slot(p, 2); }));
    EXPECT_EQ(h.get(kPlay), 0.0f);
    // The text gets its own wait, since seeing the new active proposal does not prove that the
    // message has already followed.
    EXPECT_TRUE(waitFor([&] {
        return Access::message(p) == "Tres propuestas listas. Recomendada: " + recommended + ". Compara al mismo volumen.";
    })) << Access::message(p);
    EXPECT_EQ(Access::status(p), 3);

    const std::string out = dir.file("master.wav");
    h.setState("export", out.c_str());
    ASSERT_TRUE(finishes(h, kExported, 5));
    const ensemble::Audio written = readWavFile(out);
    EXPECT_EQ(written.sampleRate, kRate);
    EXPECT_EQ(written.frames(), Access::slot(p, 2)->master.frames());
    // In the canonical 44-byte WAV header the bits per sample are a little-endian 16-bit field at
    // offset 34, so its low byte holds 24. The cast avoids a signed char.
    const std::string bytes = slurp(out);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[34]), 24u) << "24 bits per sample";

    const std::string report = dir.file("report.txt");
    h.setState("report_export", report.c_str());
    // finishes would also work here, but the status is checked apart to show that it is still the
    // 5 left by the export.
    ASSERT_TRUE(waitFor([&] { return Access::message(p) == "Informe guardado."; }));
    EXPECT_EQ(Access::status(p), 5) << "saving a report leaves the status alone";
    EXPECT_EQ(slurp(report), p.readReport(true));
    EXPECT_EQ(slurp(report).rfind("PROPUESTA: IMPACTAR | RECOMENDADA: " + recommended + "\n", 0), 0u);

    // Writing over the mix, under its own name or through a hard link, is refused.
    const std::string link = dir.file("link.wav");
    // The hard link is a second name for the same file, so comparing path strings would not catch
    // it. The :: is needed because the local string named link hides the function.
    ASSERT_EQ(::link(mix.c_str(), link.c_str()), 0);
    // The two refusals have different texts and alternate, so no wait can be met by the message of
    // the command before it.
    for (const std::string& target : {mix, link}) {
        h.setState("export", target.c_str());
        EXPECT_TRUE(finishes(h, "Elige otro nombre: no sobrescribas la mezcla ni la referencia.", 6)) << target;
        h.setState("report_export", target.c_str());
        EXPECT_TRUE(finishes(h, "El informe no puede sobrescribir la mezcla o referencia.", 6)) << target;
    }
    // Still 52000 frames: none of the four refused writes cut the mix short.
    EXPECT_EQ(readWavFile(mix).frames(), makeMix(3.25, 0.2).frames());

    // A sound-shaping change makes the master stale: no export, no selection.
    h.set(kTarget, -14.0f);
    h.setState("export", dir.file("stale.wav").c_str());
    EXPECT_TRUE(finishes(h, kStale, 6));
    EXPECT_FALSE(exists(dir.file("stale.wav")));
    h.set(kStyle, 0.0f);
    // Nothing signals that a selection was ignored, so the test waits three of the worker's 100 ms
    // wake-ups before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Access::active(p), Access::slot(p, 2));

    // A failed generation keeps the previous proposals installed, and stale.
    const Proposal* before = Access::active(p);
    // The mix is audible but only 2 s long, so it is the length that stops the generation. The
    // temporary path string lives until the end of the statement, hence through the call.
    h.setState("source", write(dir, "short.wav", makeMix(2.0, 0.2)).c_str());
    h.setState("generate", "1");
    EXPECT_TRUE(finishes(h, "Importa al menos 3 segundos de mezcla.", 6));
    EXPECT_EQ(Access::active(p), before);
    EXPECT_EQ(h.get(kDirty), 1.0f);
}

// Each row sends its commands in order to a fresh plugin, so no status or message carries over
// from one row to the next, and then waits for the row's final message and status.
TEST(Worker, FailuresReportTheirMessageAndStatus)
{
    TempFolder dir;
    const std::string mix = write(dir, "mix.wav", makeMix(3.25, 0.2));
    // Long enough to pass the length check, so silence is the only thing left to fail on; the
    // short mix below is audible for the opposite reason.
    const std::string silent = write(dir, "silent.wav", makeMix(3.25, 0.0));
    const std::string shortMix = write(dir, "short.wav", makeMix(1.0, 0.2));
    const std::string missingFolder = dir.file("missing/report.txt");
    // Opening a pipe for reading normally blocks until a writer appears, and none does here. The
    // row therefore passes only if the worker turns the pipe away without waiting on it.
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Command { const char* key; std::string value; };
    struct Case {
        const char* name;
        std::vector<Command> commands;
        std::string message;
        int status;
    };
    // The status is part of the row because the same text can come with different ones: the
    // stale-export message is expected with 6 on an untouched plugin, but with 9 right after a new
    // source.
    const std::vector<Case> cases = {
        {"no source", {{"analysis", "1"}}, "No se pudo abrir el WAV. Localiza el archivo de nuevo.", 6},
        {"a named pipe as source", {{"source", fifo}, {"analysis", "1"}},
         "No se pudo abrir el WAV. Localiza el archivo de nuevo.", 6},
        {"a folder as source", {{"source", dir.path}, {"generate", "1"}},
         "No se pudo abrir el WAV. Localiza el archivo de nuevo.", 6},
        {"silent mix", {{"source", silent}, {"generate", "1"}}, "No hay suficiente musica audible para analizar.", 6},
        {"short mix", {{"source", shortMix}, {"generate", "1"}}, "Importa al menos 3 segundos de mezcla.", 6},
        {"silent reference", {{"reference", silent}}, "La referencia no contiene musica audible.", 6},
        {"generate with silent reference",
         {{"source", mix}, {"reference", silent}, {"generate", "1"}},
         "La referencia no contiene musica audible.", 6},
        {"export without master", {{"export", dir.file("a.wav")}}, kStale, 6},
        {"export right after a new source", {{"source", mix}, {"export", dir.file("b.wav")}}, kStale, 9},
        {"report into a missing folder",
         {{"source", mix}, {"analysis", "1"}, {"report_export", missingFolder}}, "No se pudo escribir el informe.", 6},
        {"report over the mix", {{"source", mix}, {"analysis", "1"}, {"report_export", mix}},
         "El informe no puede sobrescribir la mezcla o referencia.", 6},
    };
    for (const Case& c : cases) {
        PluginHarness h;
        // Commands are told apart by address to find the last one. An analysis in last place is
        // the case under test and may be meant to fail, as with no source, so only an earlier one
        // is waited for as a success.
        for (const Command& command : c.commands) {
            h.setState(command.key, command.value.c_str());
            // Let an analysis finish before the next command, so that one does not cancel it.
            if (std::string(command.key) == "analysis" && &command != &c.commands.back())
                ASSERT_TRUE(finishes(h, kDiagnosisReady, 1)) << c.name;
        }
        // EXPECT lets the remaining rows run after a mismatch, whereas the ASSERT above leaves the
        // whole test.
        EXPECT_TRUE(finishes(h, c.message, c.status)) << c.name;
    }
    // Checked after the loop, when each row's plugin has been destroyed and no worker is left that
    // could still write the files.
    EXPECT_FALSE(exists(dir.file("a.wav")));
    EXPECT_FALSE(exists(dir.file("b.wav")));
}

TEST(Worker, ReferencePublishesBandSharesAndAnEmptyPathClearsThem)
{
    TempFolder dir;
    const std::string reference = write(dir, "reference.wav", makeMix(3.25, 0.3));
    PluginHarness h;
    KelvoraPlugin& p = h.plugin();

    h.setState("reference", reference.c_str());
    ASSERT_TRUE(finishes(h, "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz.", 1));
    EXPECT_TRUE(Access::referenceReady(p));
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
        // The mix has a partial in each of the four bands, so no share may be zero, and as shares
        // of one whole they add up to 1.
        EXPECT_GT(Access::referenceShare(p, i), 0.0f) << i;
        sum += Access::referenceShare(p, i);
    }
    EXPECT_NEAR(sum, 1.0f, 1e-5f);

    h.setState("reference", "");
    // Read straight after the call with no wait: the clearing has to happen inside setState, not
    // in a worker job. The pause that follows gives a wrongly posted job time to show itself.
    EXPECT_FALSE(Access::referenceReady(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(Access::message(p), "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.");
    EXPECT_EQ(Access::status(p), 1);
    EXPECT_FALSE(Access::referenceReady(p)) << "no job was posted";
}

// Reopening a project brings the reference back into use: the restored path is measured again,
// since its band shares steer the live tone. The mix is only prepared, not analysed.
TEST(Worker, ARestoredProjectMeasuresItsReferenceAndNothingElse)
{
    TempFolder dir;
    const std::string mix = write(dir, "mix.wav", makeMix(3.25, 0.2));
    const std::string reference = write(dir, "reference.wav", makeMix(3.25, 0.3));
    PluginHarness saved;
    // With its worker stopped, this instance only stores the two paths. Nothing is measured, so
    // what is collected below is plain project state.
    PluginCoreTestAccess::stopWorker(saved.plugin());
    saved.setState("source", mix.c_str());
    saved.setState("reference", reference.c_str());
    std::vector<std::pair<std::string, std::string>> stored;
    for (uint32_t i = 0; i < saved.host().getStateCount(); ++i) {
        const char* key = saved.host().getStateKey(i).buffer();
        stored.emplace_back(key, saved.state(key));
    }
    // Sorting by key puts "reference" ahead of "source", so the source command arrives while the
    // reference is still queued or being measured.
    std::sort(stored.begin(), stored.end());

    PluginHarness h;
    // All the keys the host lists are replayed, not just the two paths, so a stored value that
    // started an analysis or a render would show in the checks below.
    for (const auto& [key, value] : stored)
        h.setState(key.c_str(), value.c_str());
    ASSERT_TRUE(finishes(h, "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz.", 1));
    EXPECT_TRUE(Access::referenceReady(h.plugin()));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(Access::status(h.plugin()), 1);
    EXPECT_EQ(Access::diagnosis(h.plugin()), "") << "the mix is not analysed by a restore";
    EXPECT_EQ(Access::active(h.plugin()), nullptr);
}

// A command that stops a running reference measurement without replacing the reference (a
// new source, as a project restore sends right after the reference) leaves it queued: it is
// measured after the command. A new reference does replace it.
TEST(Worker, AnInterruptedReferenceIsMeasuredUnlessReplaced)
{
    TempFolder dir;
    const std::string mix = write(dir, "mix.wav", makeMix(3.25, 0.2));
    const std::string first = write(dir, "first.wav", makeMix(3.25, 0.3));
    const std::string second = write(dir, "second.wav", makeMix(3.25, 0.1));
    PluginHarness h;
    KelvoraPlugin& p = h.plugin();
    // Without the worker thread, jobs run only when the test asks for one. The interruption then
    // falls inside the job each time, with no dependence on timing.
    PluginCoreTestAccess::stopWorker(p);
    const auto runNext = [&](const std::function<void()>& whileRunning) {
        // Runs one queued job and calls whileRunning in the middle of it. An empty function leaves
        // the job undisturbed, and the result is false when nothing is queued.
        return PluginCoreTestAccess::runNextJob(p, whileRunning);
    };

    h.setState("reference", first.c_str());
    ASSERT_TRUE(runNext([&] { h.setState("source", mix.c_str()); }));
    EXPECT_FALSE(Access::referenceReady(p));
    EXPECT_EQ(Access::status(p), 1);
    EXPECT_EQ(Access::message(p), "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.");
    EXPECT_TRUE(PluginCoreTestAccess::requests(p).reference) << "queued again";
    ASSERT_TRUE(runNext({}));
    EXPECT_TRUE(Access::referenceReady(p));
    EXPECT_EQ(Access::message(p), "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz.");

    // Setting the same path again queues a new measurement, which gives the second half a running
    // job to replace.
    h.setState("reference", first.c_str());
    ASSERT_TRUE(runNext([&] { h.setState("reference", second.c_str()); }));
    EXPECT_EQ(Access::status(p), 9) << "the replaced measurement ends cancelled";
    const auto pending = PluginCoreTestAccess::requests(p);
    EXPECT_TRUE(pending.reference);
    EXPECT_EQ(pending.referencePath, second);
    ASSERT_TRUE(runNext({}));
    EXPECT_TRUE(Access::referenceReady(p));
    // Two jobs ran in this half, the cancelled first and the second. A third would mean that the
    // replaced path had been put back in the queue as well.
    EXPECT_FALSE(runNext({})) << "nothing left: the replaced reference is not measured again";
}

// A new source must end a running render even if its path is the same as before, as it is here,
// and must leave no proposal installed.
TEST(Worker, NewSourceCancelsARunningGeneration)
{
    TempFolder dir;
    // 40 s of audio makes the render last long enough for the test to see the first proposal start
    // and interrupt it.
    const std::string mix = write(dir, "long.wav", makeMix(40.0, 0.2));
    PluginHarness h;
    KelvoraPlugin& p = h.plugin();
    h.setState("source", mix.c_str());
    h.setState("generate", "1");
    ASSERT_TRUE(waitFor([&] { return Access::message(p) == "Generando propuesta 1 de 3. El original se conserva."; }))
        << Access::message(p);
    EXPECT_EQ(Access::renderingIndex(p), 0);

    h.setState("source", mix.c_str());
    // The wait is on the status alone, because the text depends on the stage at which the job
    // noticed the cancellation.
    ASSERT_TRUE(waitFor([&] { return Access::status(p) == 9; })) << Access::message(p);
    const std::string message = Access::message(p);
    EXPECT_TRUE(message == "Trabajo cancelado." || message == "Analisis cancelado.") << message;
    EXPECT_EQ(Access::active(p), nullptr);
    EXPECT_EQ(h.get(kDirty), 1.0f);

    // Destroying the instance mid-render cancels and joins the worker.
    {
        PluginHarness doomed;
        doomed.setState("source", mix.c_str());
        doomed.setState("generate", "1");
        // An index of 0 or more means a proposal is being rendered, so the harness goes out of
        // scope with the worker in the middle of its job.
        ASSERT_TRUE(waitFor([&] { return Access::renderingIndex(doomed.plugin()) >= 0; }));
    }
}

// A dropped result shows no message of its own, so each of the three parts queues a report behind
// the job and takes its message as the sign that the job is over. The status must still be 2 by
// then, and nothing may be installed.
TEST(Worker, ASettingChangedWhileAJobRunsDropsItsResultSilently)
{
    TempFolder dir;
    const std::string mix = write(dir, "mix.wav", makeMix(6.0, 0.2));
    PluginHarness h;
    KelvoraPlugin& p = h.plugin();
    h.setState("source", mix.c_str());
    h.setState("generate", "1");
    ASSERT_TRUE(waitFor([&] { return Access::renderingIndex(p) >= 0; }));
    h.set(kTarget, -9.0f);

    // A report request is served after the running generation: its message marks the end.
    h.setState("report_export", dir.file("report.txt").c_str());
    ASSERT_TRUE(waitFor([&] { return Access::message(p) == "Informe guardado."; })) << Access::message(p);
    EXPECT_EQ(Access::status(p), 2) << "the status the generate command set stays";
    EXPECT_EQ(h.get(kDirty), 1.0f);
    EXPECT_EQ(Access::active(p), nullptr);
    EXPECT_EQ(Access::slot(p, 0), nullptr);

    // A setting changed right behind the generate command, while the worker is still busy
    // ending an analysis and has not taken the generation yet: its snapshot misses the
    // change, so its result is stale too.
    const std::string longMix = write(dir, "long.wav", makeMix(120.0, 0.2));
    PluginHarness b;
    KelvoraPlugin& q = b.plugin();
    b.setState("source", longMix.c_str());
    b.setState("analysis", "1");
    // Progress above 0 shows that the worker has taken the analysis. The next three commands then
    // arrive while it is busy, which is the order this case needs.
    ASSERT_TRUE(waitFor([&] { return b.get(kProgress) > 0.0f; }));
    b.setState("source", mix.c_str());
    b.setState("generate", "1");
    b.set(kTarget, -9.0f);
    // The generation has to be seen rendering first; otherwise the empty result below could just
    // mean that it had not started.
    ASSERT_TRUE(waitFor([&] { return Access::renderingIndex(q) >= 0; }));
    b.setState("report_export", dir.file("report3.txt").c_str());
    ASSERT_TRUE(waitFor([&] { return Access::message(q) == "Informe guardado."; })) << Access::message(q);
    EXPECT_EQ(Access::status(q), 2);
    EXPECT_EQ(b.get(kDirty), 1.0f);
    EXPECT_EQ(Access::active(q), nullptr);

    // The same for an analysis: a long mix keeps it running while the setting changes.
    PluginHarness a;
    a.setState("source", longMix.c_str());
    a.setState("analysis", "1");
    ASSERT_TRUE(waitFor([&] { return a.get(kProgress) > 0.0f; }));
    // The genre is changed only once the analysis is under way, so the running job still holds the
    // old value. The two minutes of audio leave time for that.
    a.set(kGenre, 2.0f);
    a.setState("report_export", dir.file("report2.txt").c_str());
    ASSERT_TRUE(waitFor([&] { return Access::message(a.plugin()) == "Informe guardado."; }))
        << Access::message(a.plugin());
    EXPECT_EQ(Access::status(a.plugin()), 2);
    // An empty diagnosis, with a status that did not move on to 1, shows that the finished
    // analysis was thrown away and not published late.
    EXPECT_EQ(Access::diagnosis(a.plugin()), "");
}
