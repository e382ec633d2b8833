// Delivering masters: lossless inputs give the same masters as their WAV, the presets and
// options write what they say, lossy inputs are refused for mastering, the codec check
// agrees with ffmpeg's own encode and decode, and the streaming services' gains follow their
// published rules.
#include "CliScratch.hpp"
#include "CodecCheck.hpp"
#include "DemoMix.hpp"
#include "Delivery.hpp"
#include "TruePeak.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>

namespace kelvora {

using namespace clitest;

namespace {

// Writes the same mix into different containers for the tool to read, and reads back the headers
// of what the tool wrote. It relies on CliScratch's per-test folder, so files and output folders
// made here vanish with the test.
class Delivering : public CliScratch {
protected:
    // The demo mix in `name`, written by libsndfile in `format` from the same 24-bit codes.
    std::string writeMix(const std::string& name, int format, double seconds = 4.0) const
    {
        // The synthesised floats go through a WAV and back first, so that each container receives
        // codes that are already quantised. Fed the floats directly, each container could round
        // them in its own way and the masters would differ for reasons unrelated to reading. Each
        // call overwrites codes.wav.
        const std::string wav = (dir / "codes.wav").string();
        writeWavFile(wav, synthesiseDemoMix(44100, seconds), 1.0f);
        const ensemble::Audio codes = readWavFile(wav);
        const std::string path = (dir / name).string();
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = format;
        SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
        std::vector<int> ints;
        // Reading scaled the codes to ±1, so multiplying by 2^23 recovers the integer, and 256
        // moves it to the top 24 bits of the 32-bit int that libsndfile expects. A sample of 0.5
        // becomes 4194304, then 1073741824; the lowest code, -1.0, lands exactly on the smallest
        // int.
        for (float v : codes.samples)
            ints.push_back(static_cast<int>(std::lround(v * 8388608.0)) * 256);
        // The count is in frames, not samples: one frame takes two ints from the buffer.
        sf_writef_int(out, ints.data(), static_cast<sf_count_t>(codes.frames()));
        // Closing completes the file, so it has to happen before the path is handed to the tool.
        sf_close(out);
        return path;
    }

    static SF_INFO infoOf(const fs::path& path)
    {
        // libsndfile wants the format field zero when opening for reading. A file that does not
        // open is not reported here; the callers' format and rate comparisons have to catch it.
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (f != nullptr)
            sf_close(f);
        return info;
    }
};

} // namespace

TEST_F(Delivering, FlacAiffW64AndRf64MixesGiveTheSameMastersAsTheirWav)
{
    const std::string wav = writeMix("song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // The reference masters must exist before comparing: readFile returns an empty string for a
    // missing file, so two missing masters would compare equal.
    ASSERT_EQ(run({"master", wav, "-o", (dir / "wav").string(), "--no-html", "-q"}).exitCode, 0);
    // Spelling out the type of the first entry lets the list's type be deduced; the rest can stay
    // bare braces.
    for (const auto& [name, format] : {std::pair<const char*, int>{"song.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                                       {"song.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                                       {"song.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
                                       {"song.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24}}) {
        SCOPED_TRACE(name);
        // Master names come from the stem "song", the same for all four inputs, so each run needs
        // its own folder. The prefix keeps that folder from clashing with the input file, which
        // already holds the plain name.
        const fs::path out = dir / (std::string("from-") + name);
        const CliRun r = run({"master", writeMix(name, format), "-o", out.string(), "--no-html", "-q"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Byte equality covers headers as well as samples, so it also requires that two runs on
        // equal input produce identical files. The four entries counted afterwards are these three
        // masters and the text report.
        for (const char* master : {"song-conservar.wav", "song-equilibrar.wav", "song-impactar.wav"})
            EXPECT_EQ(readFile(out / master), readFile(dir / "wav" / master)) << master;
        // Nothing left behind: the FLAC was decoded into a scratch file with no name.
        EXPECT_EQ(listing(out).size(), 4u);
    }
}

TEST_F(Delivering, PresetsAndOptionsWriteWhatTheySay)
{
    const std::string mix = writeMix("song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    struct Case {
        std::vector<std::string> options;
        const char* extension;
        int format;
        int rate;
        const char* described;
    };
    const Case cases[] = {
        {{"--preset", "cd"}, "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100,
         "WAV 16 bits 44100 Hz, dither con forma de ruido"},
        {{"--preset", "streaming", "--no-codec-check"}, "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100,
         "FLAC 24 bits 44100 Hz"},
        // Options override the preset, whatever their order.
        {{"--bits", "24", "--preset", "cd", "--rate", "48000"}, "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000,
         "WAV 24 bits 48000 Hz"},
        {{"--format", "aiff", "--bits", "32f", "--rate", "96000"}, "aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 96000,
         "AIFF 32 bits float 96000 Hz"},
        {{"--format", "flac", "--bits", "16", "--dither", "tpdf"}, "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100,
         "FLAC 16 bits 44100 Hz, dither TPDF"},
        {{"--bits", "16", "--rate", "32000", "--dither", "shaped"}, "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000,
         "WAV 16 bits 32000 Hz, dither TPDF"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A numbered folder per case, out0 to out5, so that no case can pass on files left by an
        // earlier one.
        const fs::path out = dir / ("out" + std::to_string(n++));
        std::vector<std::string> args = {"master", mix, "-o", out.string(), "--no-html", "-q", "--ceiling", "-1"};
        // The case's options go after the common ones, with the ceiling already fixed at -1 dBTP
        // for the peak check below.
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.described);
        const CliRun r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const char* proposal : {"conservar", "equilibrar", "impactar"}) {
            const fs::path master = out / (std::string("song-") + proposal + "." + c.extension);
            const SF_INFO info = infoOf(master);
            // The whole format word is compared, so container and sample encoding must both match.
            EXPECT_EQ(info.format, c.format) << master;
            EXPECT_EQ(info.samplerate, c.rate) << master;
            // At or under the ceiling as a player decodes it.
            EXPECT_LE(20.0 * std::log10(estimateTruePeak(readWavFile(master.string()))), -1.0 + 0.001) << master;
        }
        const std::string report = readFile(out / "song-informe.txt");
        // The closing bar matters: it makes the description end there. "WAV 24 bits 48000 Hz"
        // would not match a line that went on to name a dither.
        EXPECT_NE(report.find(std::string("CONSERVAR: ") + c.described + " |"), std::string::npos) << report;
        // This case asks for shaped dither at a rate that has none, so the report must explain why
        // the description says TPDF.
        if (c.rate == 32000) {
            EXPECT_NE(report.find("solo existe a 44.1 y 48 kHz: se uso TPDF"), std::string::npos);
        }
    }

    // Bad options must be rejected with exit code 2 before an output folder is created, which is
    // why all these runs can share one folder name.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--bits", "12"}, {"--format", "mp3"}, {"--format", "flac", "--bits", "32f"},
          {"--rate", "7000"}, {"--rate", "44100.5"}, {"--preset", "vinilo"}, {"--dither", "ruido"}}) {
        std::vector<std::string> args = {"master", mix, "-o", (dir / "bad").string(), "-q"};
        args.insert(args.end(), bad.begin(), bad.end());
        const CliRun r = run(args);
        EXPECT_EQ(r.exitCode, 2) << bad[0] << " " << bad[1];
        EXPECT_FALSE(fs::exists(dir / "bad"));
    }
}

TEST_F(Delivering, LossyMixesAreRefusedForMasteringButMeasured)
{
    // libsndfile does the MP3 encoding, so it must be built with MPEG support.
    const std::string mp3 = writeMix("song.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    const CliRun master = run({"master", mp3, "-o", (dir / "out").string(), "-q"});
    // Code 1 is a failed job, as opposed to 2 for options that cannot be understood.
    EXPECT_EQ(master.exitCode, 1);
    EXPECT_NE(master.err.find("Archivo con perdida (MP3, AAC, Ogg u Opus): masterizarlo fijaria sus artefactos."),
              std::string::npos)
        << master.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "song-conservar.wav"));
    const CliRun measure = run({"measure", mp3});
    EXPECT_EQ(measure.exitCode, 0) << measure.err;
    EXPECT_NE(measure.out.find(" LUFS | pico "), std::string::npos);
}

TEST_F(Delivering, CodecRowsAgreeWithFfmpegEncodingAndDecodingTheSameMaster)
{
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    // A loud master at the ceiling, as the job hands it to the check.
    const std::string mix = writeMix("song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8.0);
    // The -impactar proposal aims 1.5 LU above the target, so -9 asks for about -7.5 LUFS: the
    // loudest of the three, checked below.
    ASSERT_EQ(run({"master", mix, "-o", (dir / "out").string(), "--no-html", "-q", "--target", "-9", "--ceiling", "-1"})
                  .exitCode,
              0);
    const fs::path master = dir / "out" / "song-impactar.wav";
    const AudioSource source = AudioSource::open(master.string(), kStreamFileLimits, {});
    const CodecResults results = checkCodecs(source, -1.0f);
    struct Ffmpeg {
        const char* encoder;
        const char* extension;
    };
    // Rows must follow the order of the codec results, as one index walks both. A codec added to
    // the check needs its row here, or its strings would be null.
    const Ffmpeg ffmpeg[kCheckedCodecs] = {{"aac -b:a 256k", "m4a"}, {"libmp3lame -b:a 320k", "mp3"},
                                           {"libopus -b:a 160k", "opus"}};
    for (int k = 0; k < kCheckedCodecs; ++k) {
        SCOPED_TRACE(results[k].codec);
        ASSERT_TRUE(results[k].checked) << results[k].encoder;
        const fs::path encoded = dir / (std::string("encoded.") + ffmpeg[k].extension);
        const fs::path decoded = dir / "decoded.wav";
        // -y lets each pass replace decoded.wav, and -nostdin stops ffmpeg from waiting on the
        // terminal.
        const std::string quiet = " -hide_banner -loglevel error -nostdin -y ";
        ASSERT_EQ(std::system(("ffmpeg" + quiet + "-i " + shellQuote(master.string()) + " -c:a " + ffmpeg[k].encoder + " "
                               + shellQuote(encoded.string()))
                                  .c_str()),
                  0);
        // Decoding to float keeps peaks above full scale, which an integer WAV would clip and so
        // hide the overshoot being measured.
        ASSERT_EQ(std::system(("ffmpeg" + quiet + "-i " + shellQuote(encoded.string()) + " -c:a pcm_f32le "
                               + shellQuote(decoded.string()))
                                  .c_str()),
                  0);
        const double ffmpegPeakDb = 20.0 * std::log10(estimateTruePeak(readWavFile(decoded.string())));
        std::printf("%s: check %.2f dBTP, ffmpeg %.2f dBTP\n", results[k].codec.c_str(),
                    static_cast<double>(results[k].truePeakDb), ffmpegPeakDb);
        EXPECT_NEAR(results[k].truePeakDb, ffmpegPeakDb, 0.2);
        // The flag is held against the check's own peak, not ffmpeg's, since the two may fall on
        // either side of the ceiling within the tolerance. A peak of exactly -1 is not over.
        EXPECT_EQ(results[k].overCeiling, results[k].truePeakDb > -1.0f);
    }
}

TEST(StreamingServices, TheTableAndItsRules)
{
    // The services and levels users were promised, against the data file the tool reads.
    const std::vector<std::pair<std::string, float>> promised = {{"Spotify", -14.0f},     {"Apple Music", -16.0f},
                                                                 {"YouTube", -14.0f},     {"Tidal", -14.0f},
                                                                 {"Amazon Music", -14.0f}, {"Deezer", -15.0f}};
    const std::vector<StreamingService>& services = streamingServices();
    // Must stop here on a mismatch, because the loop and the picks by position below index into
    // the table.
    ASSERT_EQ(services.size(), promised.size());
    for (std::size_t i = 0; i < promised.size(); ++i) {
        EXPECT_EQ(services[i].name, promised[i].first);
        // Exact comparison is fine: these whole numbers have exact float values.
        EXPECT_EQ(services[i].referenceLufs, promised[i].second);
        EXPECT_FALSE(services[i].source.empty());
    }
    const StreamingService& spotify = services[0];
    const StreamingService& youtube = services[2];
    const StreamingService& tidal = services[3];
    struct Case {
        const StreamingService* service;
        float lufs, truePeakDb, gainDb;
        bool held;
    };
    // From -18 to -14 LUFS takes 4 dB. A peak at -6 would rise to -2, so all of it fits; at -3
    // just 2 dB remain below -1 dBTP; at -0.5 the room is negative, and the gain stops at 0
    // instead of turning the track down.
    const Case cases[] = {
        {&spotify, -10.0f, -1.0f, -4.0f, false}, // loud: turned down by everyone
        {&spotify, -18.0f, -6.0f, 4.0f, false},  // quiet with room: raised all the way
        {&spotify, -18.0f, -3.0f, 2.0f, true},   // quiet: raised only up to -1 dBTP
        {&spotify, -18.0f, -0.5f, 0.0f, true},   // no room at all
        {&youtube, -18.0f, -6.0f, 0.0f, false},  // never raised
        {&youtube, -9.0f, -1.0f, -5.0f, false},
        {&tidal, -18.0f, -0.5f, 4.0f, false},    // raised whatever the peak
    };
    for (const Case& c : cases) {
        const PlaybackGain g = playbackGain(*c.service, c.lufs, c.truePeakDb);
        EXPECT_FLOAT_EQ(g.gainDb, c.gainDb) << c.service->name << " " << c.lufs << " LUFS";
        EXPECT_EQ(g.heldByPeak, c.held) << c.service->name << " " << c.lufs << " LUFS";
    }
    // A malformed row must throw, so that it cannot slip into the table as a service.
    EXPECT_THROW(parseStreamingServices("Radio\t-14\tquizas\tnadie\n"), std::invalid_argument);
}

} // namespace kelvora
