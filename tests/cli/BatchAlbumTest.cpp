// `kelvora master` on several mixes and with --album, run as a program on generated mixes.
// Loudness and true peak of what it writes are measured with libebur128, independently of the
// engine's own meters.
#include "AlbumLoudness.hpp"
#include "CliScratch.hpp"
#include "DemoMix.hpp"
#include "Ebur128Reference.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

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

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace kelvora {
namespace {

namespace fs = std::filesystem;

using namespace clitest;

// Loudness and true peak of a written master.
testref::Ebur128Result measure(const fs::path& wav)
{
    return testref::measureWithEbur128(readWavFile(wav.string()));
}

class KelvoraBatch : public CliScratch {
protected:
    // The demo mix at `gainDb`.
    std::string writeMix(const fs::path& path, double seconds, double gainDb = 0.0) const
    {
        fs::create_directories(path.parent_path());
        writeWavFile(path.string(), synthesiseDemoMix(44100, seconds), static_cast<float>(std::pow(10.0, gainDb / 20.0)));
        return path.string();
    }
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

TEST_F(KelvoraBatch, FailingMixesDoNotStopTheOthers)
{
    const std::string a = writeMix(dir / "in" / "a.wav", 4.0);
    const std::string shortMix = writeMix(dir / "in" / "b-short.wav", 2.0);
    const std::string missing = (dir / "in" / "c-missing.wav").string();
    const std::string d = writeMix(dir / "other" / "d.wav", 4.0);
    // Same name as a.wav: its outputs in the shared folder would replace a's.
    const std::string twin = writeMix(dir / "other" / "a.wav", 4.0);
    fs::create_directories(dir / "empty");
    const fs::path out = dir / "out";
    fs::create_directories(out);

    const CliRun r = run({"master", a, shortMix, missing, d, twin, (dir / "empty").string(), "-o", out.string(), "--no-html"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::vector<std::string> summary = lines(r.out);
    ASSERT_EQ(summary.size(), 6u) << r.out;
    EXPECT_EQ(summary[0].rfind("OK    a.wav | mezcla ", 0), 0u) << summary[0];
    EXPECT_EQ(summary[1], "FALLO b-short.wav | Importa al menos 3 segundos de mezcla.");
    EXPECT_EQ(summary[2], "FALLO c-missing.wav | No se pudo abrir el WAV. Localiza el archivo de nuevo.");
    EXPECT_EQ(summary[3].rfind("OK    d.wav | mezcla ", 0), 0u) << summary[3];
    EXPECT_EQ(summary[4], "FALLO a.wav | Otra mezcla del lote escribiria los mismos archivos.");
    EXPECT_EQ(summary[5], "FALLO empty | No hay mezclas WAV, FLAC o AIFF en esa carpeta.");
    EXPECT_NE(r.err.find("b-short.wav: Importa al menos 3 segundos de mezcla."), std::string::npos) << r.err;
    // Only the two good mixes wrote, everything they write, and no visual report.
    EXPECT_EQ(listing(out), (std::set<std::string>{"a-conservar.wav", "a-equilibrar.wav", "a-impactar.wav",
                                                   "a-informe.txt", "d-conservar.wav", "d-equilibrar.wav",
                                                   "d-impactar.wav", "d-informe.txt"}));
    // a.wav's masters come from the first a.wav, not its twin (whose job never ran).
    EXPECT_NEAR(measure(out / "a-equilibrar.wav").lufs, measure(out / "d-equilibrar.wav").lufs, 0.05);

    // A folder gives its mixes in name order, and not the masters written next to them.
    const fs::path record = dir / "record";
    writeMix(record / "2.wav", 3.5, -3.0);
    writeMix(record / "1.wav", 3.5);
    ASSERT_EQ(run({"master", record.string(), "-q"}).exitCode, 0);
    const CliRun again = run({"master", record.string()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const std::vector<std::string> second = lines(again.out);
    ASSERT_EQ(second.size(), 2u) << again.out;
    EXPECT_EQ(second[0].rfind("OK    1.wav", 0), 0u);
    EXPECT_EQ(second[1].rfind("OK    2.wav", 0), 0u);
    EXPECT_EQ(listing(record).size(), 2u * 6u); // each mix, three masters, two reports

    // A folder named with a trailing slash is named the same in its line.
    const CliRun slash = run({"master", (dir / "empty").string() + "/"});
    EXPECT_EQ(slash.exitCode, 1);
    EXPECT_EQ(slash.out, "FALLO empty | No hay mezclas WAV, FLAC o AIFF en esa carpeta.\n");
}

TEST_F(KelvoraBatch, InterruptStopsTheWholeBatch)
{
    const std::string first = writeMix(dir / "1-long.wav", 30.0);
    const std::string second = writeMix(dir / "2-short.wav", 4.0);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path err = dir / "err.txt", said = dir / "out.txt";
    const pid_t pid = start({"master", first, second, "-o", out.string()}, err, said);
    ASSERT_GT(pid, 0);
    // Interrupt while the first mix's masters are being written.
    bool writing = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!writing && std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
        for (const std::string& name : listing(out))
            writing = writing || name.find(".tmp") != std::string::npos || name.find("-0.part") != std::string::npos;
        if (!writing)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(writing) << "the first job ended before it wrote anything";
    ::kill(pid, SIGINT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << readFile(err);
    // Neither the interrupted mix nor the next one left anything, and the summary says so.
    EXPECT_EQ(listing(out), std::set<std::string>{}) << readFile(err);
    EXPECT_EQ(readFile(said), "FALLO 1-long.wav | Trabajo cancelado.\nFALLO 2-short.wav | Trabajo cancelado.\n")
        << readFile(err);
}

TEST_F(KelvoraBatch, NoAlbumPageWhenNoTrackWasMastered)
{
    const fs::path record = dir / "record";
    writeMix(record / "short.wav", 2.0);
    const CliRun r = run({"master", "--album", record.string(), "--no-html"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "FALLO short.wav | Importa al menos 3 segundos de mezcla.\n");
    EXPECT_EQ(listing(record), std::set<std::string>{"short.wav"});
}

TEST_F(KelvoraBatch, AlbumKeepsTheRecordsRelativeLoudness)
{
    // Five tracks: the loudest, two within 6 LU of it, one 14 LU down (kept at 6 + 8 / 2 LU)
    // and one 21 LU down (held at the 12 LU limit).
    const double gainsDb[] = {-2.5, 0.0, -5.5, -14.0, -21.0};
    const double expectedOffsetLu[] = {2.5, 0.0, 5.5, 10.0, 12.0};
    const fs::path record = dir / "record";
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back("track" + std::to_string(i + 1));
        writeMix(record / (names.back() + ".wav"), 6.0, gainsDb[i]);
    }
    const float ceilingDb = -1.0f;
    std::vector<double> mixLufs;
    for (const std::string& n : names)
        mixLufs.push_back(measure(record / (n + ".wav")).lufs);
    // As 24-bit WAV at the mixes' rate, and delivered as 16-bit FLAC at 48 kHz: the rule holds
    // on what is written either way.
    struct Delivery { std::vector<std::string> options; const char* extension; };
    for (const Delivery& delivery :
         {Delivery{{}, ".wav"}, Delivery{{"--format", "flac", "--bits", "16", "--rate", "48000"}, ".flac"}}) {
        SCOPED_TRACE(delivery.extension);
        std::vector<std::string> args = {"master",  "--album", record.string(), "--target", "-14",
                                         "--ceiling", "-1",     "--no-html",     "-q"};
        args.insert(args.end(), delivery.options.begin(), delivery.options.end());
        const CliRun r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const std::string suffixes[] = {std::string("-conservar") + delivery.extension,
                                        std::string("-equilibrar") + delivery.extension,
                                        std::string("-impactar") + delivery.extension};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(suffixes[k]);
            const testref::Ebur128Result loudest = measure(record / (names[1] + suffixes[k]));
            for (int i = 0; i < 5; ++i) {
                const testref::Ebur128Result m = measure(record / (names[i] + suffixes[k]));
                // The rule's own distance, from the mixes as libebur128 reads them.
                const double d = mixLufs[1] - mixLufs[i];
                EXPECT_NEAR(d, expectedOffsetLu[i] > 6.0 ? -gainsDb[i] : expectedOffsetLu[i], 0.05) << names[i];
                EXPECT_NEAR(loudest.lufs - m.lufs, expectedOffsetLu[i], 0.5) << names[i];
                EXPECT_NEAR(loudest.lufs - m.lufs, albumOffsetLu(static_cast<float>(d)), 0.5) << names[i];
                EXPECT_LE(m.truePeakDb, ceilingDb + 0.1) << names[i];
                std::printf("%s%s mix %.2f master %.2f below loudest %.2f (rule %.2f) true peak %.2f\n", names[i].c_str(),
                            suffixes[k].c_str(), mixLufs[i], m.lufs, loudest.lufs - m.lufs, expectedOffsetLu[i], m.truePeakDb);
            }
            // The loudest track's master lands at its proposal's target (within the engine's 1 LU).
            EXPECT_NEAR(loudest.lufs, -14.0 + 1.5 * (k - 1), 1.0);
    }
    }

    const std::string page = readFile(record / "album-informe.html");
    for (const std::string& n : names)
        EXPECT_NE(page.find(n + ".wav"), std::string::npos) << n;
    EXPECT_NE(page.find("<svg id=\"plot-album\""), std::string::npos);
}

} // namespace
} // namespace kelvora
