// The kelvora tool: three proposals rendered in parallel equal a sequential render, and the
// built binary run end to end on small generated mixes in a scratch folder.
#include "DemoMix.hpp"
#include "MasterJob.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;

struct CliRun {
    int exitCode;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& arg)
{
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// A scratch folder per test, removed afterwards.
class KelvoraCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelvora-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    CliRun run(const std::vector<std::string>& args) const
    {
        std::string command = quote(KELVORA_CLI_PATH);
        for (const std::string& a : args)
            command += " " + quote(a);
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        command += " >" + quote(out.string()) + " 2>" + quote(err.string());
        const int status = std::system(command.c_str());
        CliRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    std::set<std::string> listing(const fs::path& folder) const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string writeMix(const std::string& name, double seconds) const
    {
        const std::string path = (dir / name).string();
        writeWavFile(path, synthesiseDemoMix(44100, seconds), 1.0f);
        return path;
    }

    fs::path dir;
};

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
                             "--bass_mono", "--genre"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    const std::string mix = (dir / "mix.wav").string(); // never created: usage is checked first
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"remaster", mix},
        {"master"},
        {"master", mix, "--loudness", "-14"},
        {"master", mix, "--target", "loud"},
        {"master", mix, "--target", "-14dB"},
        {"master", mix, "--target"},
        {"master", mix, "--in_lufs", "-14"},
        {"master", mix, mix},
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
    const CliRun r = run({"master", mix, "-o", out.string(), "--ceiling", "-0.2", "--genre", "3", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Aviso: --ceiling -0.2"), std::string::npos) << r.err;
    EXPECT_EQ(listing(out), (std::set<std::string>{"song-conservar.wav", "song-equilibrar.wav",
                                                   "song-impactar.wav", "song-informe.txt"}));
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
        {{"master", mix, "-o", (dir / "no-such-folder").string()}, "No se pudo escribir el WAV en esa carpeta."},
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
    const std::string mount = "mount -t tmpfs -o size=2500k tmpfs " + quote(out.string()) + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    {
        std::ofstream old(out / "song-conservar.wav", std::ios::binary);
        old << "old master";
    }
    const CliRun r = run({"master", mix, "-o", out.string(), "-q"});
    const std::set<std::string> left = listing(out);
    const std::string oldBytes = readFile(out / "song-conservar.wav");
    std::system(("umount " + quote(out.string())).c_str());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No se completo la exportacion; el archivo anterior se ha conservado."), std::string::npos)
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
                                     "kelvora-demo-impactar.wav", "kelvora-demo-informe.txt"}));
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
                            "\"durationSeconds\": 4.000}\n]\n"})
        EXPECT_NE(json.out.find(key), std::string::npos) << key << json.out;
}

} // namespace
} // namespace kelvora
