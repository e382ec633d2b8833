// The kelvora tool: three proposals rendered in parallel equal a sequential render, and the
// built binary run end to end on small generated mixes in a scratch folder.
#include "CliScratch.hpp"
#include "DemoMix.hpp"
#include "MasterJob.hpp"
#include "OfflineError.hpp"
#include "StagedOutputs.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelvora {
namespace {

namespace fs = std::filesystem;

using namespace clitest;

class KelvoraCli : public CliScratch {
protected:
    std::string writeMix(const std::string& name, double seconds) const
    {
        const std::string path = (dir / name).string();
        writeWavFile(path, synthesiseDemoMix(44100, seconds), 1.0f);
        return path;
    }

    // Names in `folder` that follow the tool's staged and temporary patterns.
    std::set<std::string> leftovers(const fs::path& folder) const
    {
        std::set<std::string> names;
        for (const std::string& name : listing(folder))
            if (name.find(".kelvora-") != std::string::npos)
                names.insert(name);
        return names;
    }

    void writeText(const fs::path& path, const std::string& text) const
    {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
};

// A file as the tool's move markers identify it, for the run `run`: device, inode, size and
// modification time (the seconds moved by `shiftSeconds`, as a later file that got the same
// inode would differ), then the run id.
std::string identity(const fs::path& path, const std::string& run, long shiftSeconds = 0)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + " "
           + std::to_string(static_cast<unsigned long long>(info.st_ino)) + " "
           + std::to_string(static_cast<long long>(info.st_size)) + " "
           + std::to_string(static_cast<long long>(info.st_mtim.tv_sec) + shiftSeconds) + " "
           + std::to_string(static_cast<long long>(info.st_mtim.tv_nsec)) + " " + run + "\n";
}

TEST(KelvoraCliParallel, ParallelRenderEqualsSequentialRender)
{
    auto source = std::make_shared<const ensemble::Audio>(synthesiseDemoMix(44100, 4.0));
    ChainSettings settings;
    settings[kCharacter] = 30.0f;
    const auto parallel = renderThreeProposals(source, settings, nullptr, true);
    const auto sequential = renderThreeProposals(source, settings, nullptr, false);
    for (int i = 0; i < kProposalCount; ++i) {
        EXPECT_EQ(parallel[i].master.samples, sequential[i].master.samples) << proposalName(i);
        EXPECT_EQ(parallel[i].truePeakDb, sequential[i].truePeakDb);
        EXPECT_EQ(parallel[i].masterReading.integratedLufs, sequential[i].masterReading.integratedLufs);
        EXPECT_EQ(parallel[i].largestLimiterDb, sequential[i].largestLimiterDb);
        EXPECT_EQ(parallel[i].notes, sequential[i].notes);
        EXPECT_EQ(parallel[i].source, source) << "the source is shared, not copied";
        EXPECT_EQ(parallel[i].targetLufs, -12.0f + (i - 1) * 1.5f);
    }
}

TEST_F(KelvoraCli, HelpAndUsageErrors)
{
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"master", "analyse", "measure", "demo", "--reference", "--json", "-q", "--target",
                             "--bass_mono", "--genre", "dual-mono", "3 LU", "130", "143", "se crea si no existe"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    const std::string mix = (dir / "mix.wav").string(); // never created: usage is checked first
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"remaster", mix},
        {"master"},
        {"master", mix, "--loudness", "-14"},
        {"master", mix, "--target", "loud"},
        {"master", mix, "--target", "-14dB"},
        {"master", mix, "--target", "inf"},
        {"master", mix, "--ceiling", "nan"},
        {"master", mix, "--target"},
        {"master", mix, "--in_lufs", "-14"},
        {"analyse", mix, "--target", "-14"},
        {"measure"},
        {"measure", mix, "-o", "x"},
        {"demo", "--seconds", "1"},
    };
    for (const auto& args : usage) {
        const CliRun r = run(args);
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(r.exitCode, 2) << joined << r.err;
        EXPECT_NE(r.err.find("kelvora --help"), std::string::npos) << joined;
        EXPECT_TRUE(r.out.empty()) << joined;
    }
    EXPECT_EQ(listing(dir), std::set<std::string>{});
}

TEST_F(KelvoraCli, MasterWritesThreeMastersAndTheReport)
{
    const std::string mix = writeMix("song.wav", 4.0);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    // Numbers beyond float (and double) range are limited to the range like any other.
    const CliRun r = run({"master", mix, "-o", out.string(), "--ceiling", "-0.2", "--genre", "3", "--target", "1e39",
                          "--glue", "1e309", "--width", "-1e39", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* warning : {"Aviso: --ceiling -0.2 se ajusta a", "Aviso: --target 1e39 se ajusta a -8 ",
                                "Aviso: --glue 1e309 se ajusta a 100 ", "Aviso: --width -1e39 se ajusta a 0 "})
        EXPECT_NE(r.err.find(warning), std::string::npos) << warning << "\n" << r.err;
    EXPECT_EQ(listing(out), (std::set<std::string>{"song-conservar.wav", "song-equilibrar.wav",
                                                   "song-impactar.wav", "song-informe.txt", "song-informe.html"}));
    const ensemble::Audio source = readWavFile(mix);
    for (const char* name : {"song-conservar.wav", "song-equilibrar.wav", "song-impactar.wav"}) {
        const std::string bytes = readFile(out / name);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes[34], 24) << "24-bit PCM";
        const ensemble::Audio master = readWavFile((out / name).string());
        EXPECT_EQ(master.frames(), source.frames());
        EXPECT_EQ(master.sampleRate, source.sampleRate);
    }
    const std::string report = readFile(out / "song-informe.txt");
    EXPECT_EQ(report.rfind("DIAGNOSTICO DE LA MEZCLA\n", 0), 0u);
    EXPECT_NE(report.find("Genero elegido: POP"), std::string::npos);
    EXPECT_NE(report.find("Objetivo aplicado -8.0\n"), std::string::npos) << "EQUILIBRAR at the limited target";
    std::size_t last = 0;
    for (const char* heading : {"\nPROPUESTA: CONSERVAR\nVERIFICACION DEL MASTER\n",
                                "\nPROPUESTA: EQUILIBRAR\nVERIFICACION DEL MASTER\n",
                                "\nPROPUESTA: IMPACTAR\nVERIFICACION DEL MASTER\n", "\nRECOMENDADA: "}) {
        const std::size_t at = report.find(heading);
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_EQ(report.find("DIAGNOSTICO", 1), std::string::npos) << "the diagnosis is printed once";

    // Default folder: the mix's own; the source is left alone.
    const std::string before = readFile(mix);
    const CliRun again = run({"master", mix});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("Recomendada: "), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "song-impactar.wav"));
    EXPECT_TRUE(fs::exists(dir / "song-informe.txt"));
    EXPECT_EQ(readFile(mix), before);
}

TEST_F(KelvoraCli, RefusalsAndFailuresLeaveNothingBehind)
{
    const std::string mix = writeMix("song.wav", 4.0);
    const fs::path out = dir / "out";
    fs::create_directory(out);

    // A reference that is one of the outputs would be overwritten.
    const std::string reference = (out / "song-impactar.wav").string();
    fs::copy_file(mix, reference);
    const CliRun overRef = run({"master", mix, "-o", out.string(), "--reference", reference});
    EXPECT_EQ(overRef.exitCode, 1);
    EXPECT_NE(overRef.err.find("Elige otro nombre: no sobrescribas la mezcla ni la referencia."), std::string::npos)
        << overRef.err;
    EXPECT_EQ(listing(out), std::set<std::string>{"song-impactar.wav"});
    EXPECT_EQ(readFile(reference), readFile(mix));
    fs::remove(reference);

    // The report's name is a hard link to the mix.
    fs::create_hard_link(mix, out / "song-informe.txt");
    const CliRun overMix = run({"master", mix, "-o", out.string()});
    EXPECT_EQ(overMix.exitCode, 1);
    EXPECT_NE(overMix.err.find("El informe no puede sobrescribir la mezcla o referencia."), std::string::npos)
        << overMix.err;
    EXPECT_EQ(listing(out), std::set<std::string>{"song-informe.txt"});
    fs::remove(out / "song-informe.txt");

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string shortMix = writeMix("short.wav", 2.5);
    ensemble::Audio silence;
    silence.sampleRate = 44100;
    silence.samples.assign(2 * 44100, 0.0f);
    const std::string silentReference = (dir / "silence.wav").string();
    writeWavFile(silentReference, silence, 1.0f);
    const std::vector<Case> cases = {
        {{"master", mix, "-o", out.string(), "--reference", silentReference},
         "La referencia no contiene musica audible."},
        {{"master", (dir / "missing.wav").string(), "-o", out.string()},
         "No se pudo abrir el WAV. Localiza el archivo de nuevo."},
        {{"master", shortMix, "-o", out.string()}, "Importa al menos 3 segundos de mezcla."},
        {{"master", mix, "-o", (dir / "song.wav" / "sub").string()}, "No se pudo escribir el WAV en esa carpeta."},
        {{"master", shortMix, "-o", (dir / "fresh" / "deeper").string()}, "Importa al menos 3 segundos de mezcla."},
        {{"analyse", (dir / "missing.wav").string()}, "No se pudo abrir el WAV. Localiza el archivo de nuevo."},
    };
    for (const Case& c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(listing(out), std::set<std::string>{}) << c.message;
    }
    EXPECT_EQ(listing(dir), (std::set<std::string>{"song.wav", "short.wav", "silence.wav", "out"}));
}

TEST_F(KelvoraCli, FullDiskLeavesTheOutputFolderAsItWas)
{
    // Room for two of the three masters: the third write fails and nothing may remain but
    // the old file that was already there, unchanged.
    const std::string mix = writeMix("song.wav", 4.0);
    const fs::path out = dir / "small";
    fs::create_directory(out);
    const std::string mount = "mount -t tmpfs -o size=2500k tmpfs " + shellQuote(out.string()) + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    {
        std::ofstream old(out / "song-conservar.wav", std::ios::binary);
        old << "old master";
    }
    const CliRun r = run({"master", mix, "-o", out.string(), "-q"});
    const std::set<std::string> left = listing(out);
    const std::string oldBytes = readFile(out / "song-conservar.wav");
    std::system(("umount " + shellQuote(out.string())).c_str());
    EXPECT_EQ(r.exitCode, 1);
    // The masters are kept on the output disk while they are built: that is where it fills.
    EXPECT_NE(r.err.find("No se completo la exportacion; el archivo anterior se ha conservado. El disco esta lleno."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(left, std::set<std::string>{"song-conservar.wav"});
    EXPECT_EQ(oldBytes, "old master");
}

TEST_F(KelvoraCli, AnalyseMeasureAndDemo)
{
    const CliRun demo = run({"demo", "-o", (dir / "demo").string(), "--seconds", "4", "-q"});
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
    EXPECT_EQ(listing(dir / "demo"),
              (std::set<std::string>{"kelvora-demo.wav", "kelvora-demo-conservar.wav", "kelvora-demo-equilibrar.wav",
                                     "kelvora-demo-impactar.wav", "kelvora-demo-informe.txt",
                                     "kelvora-demo-informe.html"}));
    const std::string mix = (dir / "demo" / "kelvora-demo.wav").string();
    // Deterministic: the same mix again, byte for byte.
    const CliRun mixOnly = run({"demo", "-o", (dir / "again").string(), "--seconds", "4", "--mix-only", "-q"});
    ASSERT_EQ(mixOnly.exitCode, 0);
    EXPECT_EQ(readFile(dir / "again" / "kelvora-demo.wav"), readFile(mix));
    EXPECT_EQ(listing(dir / "again"), std::set<std::string>{"kelvora-demo.wav"});

    const CliRun analyse = run({"analyse", mix, "--genre", "5"});
    EXPECT_EQ(analyse.exitCode, 0) << analyse.err;
    EXPECT_EQ(analyse.out.rfind("DIAGNOSTICO DE LA MEZCLA\nDuracion 4.0 s | Genero elegido: ELECTRONICA\n", 0), 0u)
        << analyse.out;
    EXPECT_TRUE(analyse.err.empty()) << "no progress bar when stderr is not a terminal";

    const std::string master = (dir / "demo" / "kelvora-demo-equilibrar.wav").string();
    const CliRun measure = run({"measure", mix, master});
    EXPECT_EQ(measure.exitCode, 0) << measure.err;
    EXPECT_EQ(measure.out.rfind(mix + ": ", 0), 0u) << measure.out;
    EXPECT_NE(measure.out.find("\n" + master + ": -12."), std::string::npos) << measure.out;
    for (const char* field : {" LUFS | pico ", " dBFS | pico reconstruido ", " | cresta ", " | correlacion ", " s\n"})
        EXPECT_NE(measure.out.find(field), std::string::npos) << field;

    const CliRun json = run({"measure", "--json", mix, (dir / "missing.wav").string()});
    EXPECT_EQ(json.exitCode, 1) << "one file failed";
    EXPECT_NE(json.err.find("missing.wav: No se pudo abrir el WAV."), std::string::npos);
    EXPECT_EQ(json.out.rfind("[\n  {\"file\": \"" + mix + "\", \"integratedLufs\": ", 0), 0u) << json.out;
    for (const char* key : {"\"samplePeakDb\": ", "\"truePeakDb\": ", "\"crestDb\": ", "\"correlation\": ",
                            "\"durationSeconds\": 4.000, \"channels\": 2, \"channelConvention\": \"stereo\"}\n]\n"})
        EXPECT_NE(json.out.find(key), std::string::npos) << key << json.out;
}

TEST_F(KelvoraCli, MeasureJsonGivesTheLoudnessRange)
{
    // 20 s of a 1 kHz tone, then 20 s of it 10 dB down: nearly all short-term values sit at
    // one of the two levels, so the range from the 10th to the 95th percentile is 10 LU.
    ensemble::Audio steps;
    steps.sampleRate = 48000;
    const std::size_t frames = 40 * 48000;
    steps.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double a = i < frames / 2 ? 0.25 : 0.25 / std::sqrt(10.0);
        const float v = static_cast<float>(a * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
        steps.samples[2 * i] = steps.samples[2 * i + 1] = v;
    }
    const std::string path = (dir / "steps.wav").string();
    writeWavFile(path, steps, 1.0f);
    const CliRun r = run({"measure", "--json", path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::size_t at = r.out.find("\"loudnessRange\": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"truePeakDb\": ", 0), std::string::npos);
    const double ours = std::atof(r.out.c_str() + at + 17);

    // libebur128's loudness range of the file as written.
    const ensemble::Audio written = readWavFile(path);
    ebur128_state* st = ebur128_init(2, written.sampleRate, EBUR128_MODE_LRA);
    ebur128_add_frames_float(st, written.samples.data(), written.frames());
    double reference = 0.0;
    ebur128_loudness_range(st, &reference);
    ebur128_destroy(&st);
    std::printf("[ measured ] loudness range %.2f LU, libebur128 %.2f LU\n", ours, reference);
    EXPECT_NEAR(ours, 10.0, 0.1);
    EXPECT_NEAR(ours, reference, 0.5);
}

TEST(KelvoraCliProgress, TheBarCoversWritingAndNamesThePhase)
{
    std::array<ProposalStage, kProposalCount> stages{};
    auto at = [&](float build, float write, bool writing, bool finished) {
        for (ProposalStage& s : stages)
            s = {build, write, writing, finished};
        return describeProgress(stages);
    };
    const MasterProgress start = at(0, 0, false, false), rendering = at(50, 0, false, false),
                         built = at(100, 0, true, false), halfWritten = at(100, 50, true, false),
                         written = at(100, 100, false, true);
    EXPECT_EQ(start.text, "analisis");
    EXPECT_EQ(rendering.text, "render 2/3");
    EXPECT_EQ(halfWritten.text, "escritura");
    EXPECT_EQ(written.text, "lista");
    EXPECT_LT(start.percent, rendering.percent);
    EXPECT_LT(rendering.percent, built.percent);
    // Writing is a share of the bar of its own: it moves while the files are written and
    // only the report and the final move remain after it.
    EXPECT_LE(built.percent, 85.0f);
    EXPECT_GT(halfWritten.percent, built.percent + 5.0f);
    EXPECT_GE(written.percent, 98.0f);
    EXPECT_LT(written.percent, 100.0f);

    stages[0] = {68, 0, false, false};
    stages[1] = {10, 0, false, false};
    stages[2] = {100, 30, true, false};
    EXPECT_EQ(describeProgress(stages).text, "CONSERVAR 3/3 | EQUILIBRAR analisis | IMPACTAR escritura");
}

TEST(KelvoraCliProgress, TimeLeftFollowsThePaceSoFar)
{
    struct Case { double elapsed; float percent; const char* text; };
    const Case cases[] = {
        {1.0, 50.0f, ""},                 // too early to say
        {10.0, 1.0f, ""},
        {10.0, 50.0f, "quedan 0:10"},
        {30.0, 25.0f, "quedan 1:30"},
        {600.0, 10.0f, "quedan 1:30:00"}, // a long set
        {7.0, 100.0f, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timeLeftText(c.elapsed, c.percent), c.text) << c.elapsed << " s, " << c.percent << " %";
}

TEST_F(KelvoraCli, JobReportsItsPhasesAndWritesTheSameBytesAsAPlainRender)
{
    const std::string mix = writeMix("song.wav", 4.0);
    MasterRequest request;
    request.mixPath = mix;
    request.outputDir = (dir / "out").string();
    std::vector<MasterProgress> seen;
    const MasterResult result = runMasterJob(request, [&](const MasterProgress& p) { seen.push_back(p); });
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().text, "lectura");
    EXPECT_EQ(seen.back().text, "listo");
    EXPECT_EQ(seen.back().percent, 100.0f);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].percent, seen[i - 1].percent) << seen[i].text;
        if (i + 1 < seen.size()) {
            EXPECT_LT(seen[i].percent, 100.0f) << seen[i].text;
        }
    }

    // Each master written by its own thread is byte for byte what a plain sequential render
    // written afterwards gives.
    const auto plain = renderThreeProposals(std::make_shared<const ensemble::Audio>(readWavFile(mix)),
                                            request.settings, nullptr, false);
    for (int i = 0; i < kProposalCount; ++i) {
        const fs::path reference = dir / ("plain-" + std::to_string(i) + ".wav");
        writeWavFile(reference.string(), plain[i].master, 1.0f);
        EXPECT_EQ(readFile(result.outputs.masterPaths[i]), readFile(reference)) << proposalName(i);
    }
    // The saved report is the engine's, then the delivery section.
    const std::string engineReport =
        masterReportText(plain, installProposals(const_cast<Proposal&>(plain[0]), const_cast<Proposal&>(plain[1]),
                                                 const_cast<Proposal&>(plain[2]), request.settings[kCeiling]));
    const std::string saved = readFile(result.outputs.reportPath);
    EXPECT_EQ(saved.substr(0, engineReport.size()), engineReport);
    EXPECT_EQ(saved.substr(engineReport.size()), deliveryText(result.delivery, result.proposals));
}

TEST_F(KelvoraCli, OutputFolderIsCreatedAndMustBeWritableBeforeRendering)
{
    const std::string mix = writeMix("song.wav", 4.0);
    const fs::path deep = dir / "a" / "b" / "c";
    const CliRun made = run({"master", mix, "-o", deep.string(), "-q"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(listing(deep).size(), 5u);

    // A folder that takes no new files is refused before the mix is even read: a mix too
    // short to render gets the folder's message, not the render's.
    const std::string shortMix = writeMix("short.wav", 2.5);
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    const bool mounted =
        std::system(("mount -t tmpfs -o ro,size=64k tmpfs " + shellQuote(locked.string()) + " 2>/dev/null").c_str()) == 0;
    if (!mounted)
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const CliRun r = run({"master", shortMix, "-o", locked.string()});
    const std::set<std::string> left = listing(locked);
    if (mounted)
        std::system(("umount " + shellQuote(locked.string())).c_str());
    else
        fs::permissions(locked, fs::perms::owner_all);
    if (!mounted && ::geteuid() == 0)
        GTEST_SKIP() << "no read-only folder available here";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No se pudo escribir el WAV en esa carpeta."), std::string::npos) << r.err;
    EXPECT_EQ(left, std::set<std::string>{});
}

TEST_F(KelvoraCli, AnOutputNameTakenByAFolderIsRefusedBeforeRendering)
{
    // The report's name is taken by a folder. The refusal comes before the mix is read: a
    // mix too short to render gets the folder's message, not the render's.
    const std::string shortMix = writeMix("short.wav", 2.5);
    const fs::path out = dir / "out";
    fs::create_directories(out / "short-informe.txt");
    writeText(out / "short-informe.txt" / "keep", "keep");
    writeText(out / "short-conservar.wav", "old conservar");
    const CliRun r = run({"master", shortMix, "-o", out.string(), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Ya existe una carpeta con el nombre de una de las salidas; no se ha escrito nada."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listing(out), (std::set<std::string>{"short-conservar.wav", "short-informe.txt"}));
    EXPECT_EQ(readFile(out / "short-conservar.wav"), "old conservar");
    EXPECT_EQ(readFile(out / "short-informe.txt" / "keep"), "keep");
}

TEST_F(KelvoraCli, AFailedMoveIntoPlacePutsEveryOldFileBack)
{
    // A folder takes the report's name after the outputs were staged (the tool refuses such a
    // name before it renders, so the set meets it here only when the folder comes later): the
    // three masters can be moved in, the report cannot. Every file that was there before must
    // be back, and nothing new.
    const fs::path out = dir / "out";
    fs::create_directories(out);
    writeText(out / "song-conservar.wav", "old conservar");
    writeText(out / "song-equilibrar.wav", "old equilibrar");
    std::vector<std::string> destinations;
    for (const char* name : {"song-conservar.wav", "song-equilibrar.wav", "song-impactar.wav", "song-informe.txt"})
        destinations.push_back((out / name).string());
    {
        StagedOutputs set(destinations);
        for (std::size_t n = 0; n < 3; ++n)
            writeWavFile(set.stagedPath(n), synthesiseDemoMix(44100, 0.5), 1.0f);
        saveReport(set.stagedPath(3), "new report");
        fs::create_directories(out / "song-informe.txt");
        writeText(out / "song-informe.txt" / "keep", "keep");
        try {
            set.commit();
            ADD_FAILURE() << "the move into place succeeded";
        } catch (const OfflineError& e) {
            EXPECT_STREQ(e.what(), "No se completo la exportacion; el archivo anterior se ha conservado.");
        }
    }
    EXPECT_EQ(listing(out), (std::set<std::string>{"song-conservar.wav", "song-equilibrar.wav", "song-informe.txt"}));
    EXPECT_EQ(readFile(out / "song-conservar.wav"), "old conservar");
    EXPECT_EQ(readFile(out / "song-equilibrar.wav"), "old equilibrar");
    EXPECT_EQ(readFile(out / "song-informe.txt" / "keep"), "keep");
}

TEST_F(KelvoraCli, InterruptCancelsAndRemovesTheStagedFiles)
{
    const std::string mix = writeMix("long.wav", 30.0);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    writeText(out / "long-conservar.wav", "old master");
    const fs::path err = dir / "err.txt";
    const pid_t pid = start({"master", mix, "-o", out.string(), "-q"}, err);
    ASSERT_GT(pid, 0);
    // Interrupt once a master is being written or waits under its staged name.
    bool writing = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!writing && std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
        for (const std::string& name : leftovers(out))
            writing = writing || name.find(".tmp") != std::string::npos
                      || (name.find("-9.part") == std::string::npos && name.find(".lock") == std::string::npos);
        if (!writing)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(writing) << "the job ended before it wrote anything";
    ::kill(pid, SIGINT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(readFile(err).find("Trabajo cancelado."), std::string::npos) << readFile(err);
    EXPECT_EQ(listing(out), std::set<std::string>{"long-conservar.wav"});
    EXPECT_EQ(readFile(out / "long-conservar.wav"), "old master");
}

TEST_F(KelvoraCli, LeftoversOfDeadRunsAreClearedOrTheirMoveUndone)
{
    const fs::path out = dir / "out";
    fs::create_directory(out);
    // A run is alive while it holds the flock on its lock file, whatever its process id: run
    // "1" died (in a container its process id is soon taken again, by the first process of
    // the next run), and so did "2f" after its last move; "c0ffee" is still running.
    const std::string dead = "1", finished = "2f", live = "c0ffee";
    const int liveLock = ::open((out / (".kelvora-" + live + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(liveLock, 0);
    ASSERT_EQ(::flock(liveLock, LOCK_EX), 0);
    writeText(out / ".kelvora-abc.lock", ""); // left by a killed run, locked by nobody

    // A run that died while moving its outputs in: CONSERVAR was moved (its old file set
    // aside), EQUILIBRAR set aside but not yet replaced, IMPACTAR new and not yet moved.
    writeText(out / "song-conservar.wav", "new conservar");
    writeText(out / ("song-conservar.wav.kelvora-" + dead + "-0.new"), identity(out / "song-conservar.wav", dead));
    writeText(out / ("song-conservar.wav.kelvora-" + dead + "-0.old"), "old conservar");
    writeText(out / ("song-equilibrar.wav.kelvora-" + dead + "-1.part"), "new equilibrar");
    writeText(out / ("song-equilibrar.wav.kelvora-" + dead + "-1.new"),
              identity(out / ("song-equilibrar.wav.kelvora-" + dead + "-1.part"), dead));
    writeText(out / ("song-equilibrar.wav.kelvora-" + dead + "-1.old"), "old equilibrar");
    writeText(out / ("song-impactar.wav.kelvora-" + dead + "-2.part.kelvora-123-4.tmp"), "half a master");
    // Its marker of the report names a file that has gone since; the report there now is the
    // user's, with the same inode (file systems reuse them) but not the same file.
    writeText(out / "song-informe.txt", "the user's report");
    writeText(out / ("song-informe.txt.kelvora-" + dead + "-3.new"), identity(out / "song-informe.txt", dead, -60));
    // A run that died after its last move, before clearing up.
    writeText(out / "song-informe.html", "new page");
    writeText(out / ("song-informe.html.kelvora-" + finished + "-4.new"), identity(out / "song-informe.html", finished));
    writeText(out / ("song-informe.html.kelvora-" + finished + "-4.old"), "old page");
    // A running process's staged file and names that only look alike stay.
    const std::string running = "other-conservar.wav.kelvora-" + live + "-0.part";
    writeText(out / running, "still being written");
    writeText(out / "notes.kelvora-x-1.part", "mine");
    writeText(out / "take.kelvora-12-3.wav", "mine");

    // Any run in the folder clears up first, even one that then fails.
    const CliRun r = run({"master", (dir / "missing.wav").string(), "-o", out.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(listing(out), (std::set<std::string>{"song-conservar.wav", "song-equilibrar.wav", "song-informe.txt",
                                                   "song-informe.html", ".kelvora-" + live + ".lock", running,
                                                   "notes.kelvora-x-1.part", "take.kelvora-12-3.wav"}));
    EXPECT_EQ(readFile(out / "song-conservar.wav"), "old conservar");
    EXPECT_EQ(readFile(out / "song-equilibrar.wav"), "old equilibrar");
    EXPECT_EQ(readFile(out / "song-informe.txt"), "the user's report");
    EXPECT_EQ(readFile(out / "song-informe.html"), "new page");

    // Once the running one ends without clearing up, the next run clears its files too.
    ::close(liveLock);
    run({"master", (dir / "missing.wav").string(), "-o", out.string()});
    EXPECT_EQ(listing(out).count(running), 0u);
    EXPECT_EQ(listing(out).count(".kelvora-" + live + ".lock"), 0u);
}

TEST_F(KelvoraCli, MeasureJsonIsValidForAnyNameAndNamesTheChannelConvention)
{
    // A mono file and a stereo file with the same signal on both channels: the mono file is
    // measured as played on both speakers, so the two read alike.
    ensemble::Audio stereo = synthesiseDemoMix(44100, 3.0);
    for (std::size_t i = 0; i < stereo.frames(); ++i)
        stereo.samples[2 * i + 1] = stereo.samples[2 * i];
    const std::string name = std::string("odd\xff\xc3\xa9\"\\\t.wav");
    const fs::path odd = dir / name;
    writeWavFile(odd.string(), stereo, 1.0f);
    const fs::path mono = dir / "mono.wav";
    {
        // 16-bit mono copy of the left channel.
        std::ofstream f(mono, std::ios::binary);
        const uint32_t frames = static_cast<uint32_t>(stereo.frames());
        auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF", 4); u32(36 + 2 * frames); f.write("WAVEfmt ", 8); u32(16);
        u16(1); u16(1); u32(44100); u32(88200); u16(2); u16(16); f.write("data", 4); u32(2 * frames);
        for (std::size_t i = 0; i < frames; ++i)
            u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(stereo.samples[2 * i] * 32767.0))));
    }
    const CliRun r = run({"measure", "--json", odd.string(), mono.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find('\xff'), std::string::npos) << "raw invalid byte in the JSON";
    const std::string escapedDir = dir.string();
    EXPECT_NE(r.out.find("\"file\": \"" + escapedDir + "/odd\\ufffd\xc3\xa9\\\"\\\\\\u0009.wav\""), std::string::npos)
        << r.out;
    std::string hex;
    for (unsigned char c : odd.string()) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    EXPECT_NE(r.out.find("\"fileBytes\": \"" + hex + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"channels\": 2, \"channelConvention\": \"stereo\"}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"channels\": 1, \"channelConvention\": \"dual-mono\"}"), std::string::npos) << r.out;
    // The mono file's loudness equals the stereo file's with that signal in both channels.
    const std::size_t a = r.out.find("\"integratedLufs\": "), b = r.out.find("\"integratedLufs\": ", a + 1);
    ASSERT_NE(b, std::string::npos);
    EXPECT_NEAR(std::atof(r.out.c_str() + a + 18), std::atof(r.out.c_str() + b + 18), 0.02);
    EXPECT_EQ(r.out.find("fileBytes", r.out.find("mono.wav") - 60), std::string::npos) << "a valid name is exact";
}

} // namespace
} // namespace kelvora
