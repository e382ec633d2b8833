// Reading and measuring as a stream: the same numbers whatever the pieces, files of every
// format read exactly like their WAV, and the limits of each caller.
#include "AudioSource.hpp"
#include "OfflineError.hpp"
#include "TruePeak.hpp"
#include "WavReader.hpp"
#include "WavTestSupport.hpp"
#include "WavWriter.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace kelvora {

namespace {

// Two channels of different tones with a few isolated full-scale spikes, whose
// inter-sample peaks land in different true-peak blocks.
ensemble::Audio spikyTones(uint32_t rate, std::size_t frames)
{
    ensemble::Audio a;
    a.sampleRate = rate;
    a.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        a.samples[2 * i] = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(i)));
        a.samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.77 * static_cast<double>(i) + 1.0));
    }
    for (std::size_t at : {std::size_t{700}, frames / 3, frames - 5})
        for (int k = 0; k < 2; ++k)
            a.samples[2 * (at + k)] = k == 0 ? 0.99f : -0.99f;
    return a;
}

std::string refusalOf(const std::string& path, const AudioFileLimits& limits)
{
    try {
        AudioFile::open(path, limits);
    } catch (const OfflineError& e) {
        return e.what();
    }
    return "";
}

// A WAV header for `frames` frames of 16-bit mono whose data is a hole in a sparse file:
// a long file that takes no room on the disk.
void writeSparseWav(const std::string& path, uint32_t rate, uint64_t frames)
{
    wavtest::Bytes chunks;
    wavtest::appendChunk(chunks, "fmt ", wavtest::fmtBody(1, 1, rate, 16));
    wavtest::appendId(chunks, "data");
    wavtest::appendU32(chunks, static_cast<uint32_t>(frames * 2));
    wavtest::writeFile(path, wavtest::riff(chunks));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(wavtest::riff(chunks).size() + frames * 2)), 0);
}

} // namespace

TEST(Streaming, TruePeakIsTheSameInPiecesOfAnySize)
{
    const ensemble::Audio a = spikyTones(48000, 10000);
    const float whole = estimateTruePeak(a);
    EXPECT_GT(whole, 0.99f); // the spikes overshoot between samples
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1023}, std::size_t{1024},
                                    std::size_t{1025}, std::size_t{4097}}) {
        auto scanner = std::make_unique<TruePeakScanner>();
        for (std::size_t at = 0; at < a.frames(); at += piece)
            scanner->push(a.samples.data() + 2 * at, std::min(piece, a.frames() - at));
        EXPECT_EQ(scanner->finish(), whole) << "pieces of " << piece;
        // Finishing leaves it empty, ready for the next stream.
        scanner->push(a.samples.data(), 100);
        ensemble::Audio head{48000, std::vector<float>(a.samples.begin(), a.samples.begin() + 200)};
        EXPECT_EQ(scanner->finish(), estimateTruePeak(head));
    }
}

TEST(Streaming, EveryFormatReadsExactlyLikeItsWav)
{
    wavtest::ScratchFolder dir;
    // 24-bit codes, so every format below stores them exactly.
    ensemble::Audio mix{44100, {}};
    const std::size_t frames = 44100;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            const double v = 0.8 * std::sin(0.01 * static_cast<double>(i) * (c + 1)) + 1e-3 * std::cos(0.5 * i);
            mix.samples.push_back(static_cast<float>(std::round(v * 8388608.0) / 8388608.0));
        }
    const std::string wav = dir.file("mix.wav");
    writeWavFile(wav, mix, 1.0f);
    const ensemble::Audio reference = readWavFile(wav);

    struct Format {
        const char* name;
        int format;
        AudioFileFormat expected;
    };
    const Format formats[] = {
        {"mix.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, AudioFileFormat::Flac},
        {"mix.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, AudioFileFormat::Aiff},
        {"mix.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, AudioFileFormat::Aiff},
        {"mix.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, AudioFileFormat::W64},
        {"mix.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_32, AudioFileFormat::Rf64},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        // Written by libsndfile: integer formats from the 24-bit codes, float ones from the
        // values (libsndfile does not scale integers written to a float file).
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = f.format;
        SNDFILE* out = sf_open(dir.file(f.name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        std::vector<int> codes;
        for (float v : reference.samples)
            codes.push_back(static_cast<int>(std::lround(v * 8388608.0)) * 256);
        const bool isFloat = (f.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
        ASSERT_EQ(isFloat ? sf_writef_float(out, reference.samples.data(), frames) : sf_writef_int(out, codes.data(), frames),
                  static_cast<sf_count_t>(frames));
        sf_close(out);

        EXPECT_EQ(readWavFile(dir.file(f.name)).samples, reference.samples);
        // Streamed in odd pieces, straight from the file and through a decoded scratch copy.
        for (const std::string& scratch : {std::string(), dir.path().string()}) {
            const AudioSource source = AudioSource::open(dir.file(f.name), kStreamFileLimits, scratch);
            ASSERT_NE(source.file(), nullptr);
            EXPECT_EQ(source.file()->info().format, f.expected);
            std::vector<float> got(2 * frames);
            AudioSource::Reader reader = source.reader(1001);
            std::size_t at = 0;
            for (std::size_t piece = 1; at < frames; piece = piece * 3 + 1)
                at += reader.read(got.data() + 2 * at, std::min(piece, frames - at));
            EXPECT_EQ(reader.read(got.data(), 1), 0u);
            EXPECT_EQ(got, reference.samples);
        }
    }
}

TEST(Streaming, LossyAndDamagedFilesAreRefusedWithTheirReason)
{
    wavtest::ScratchFolder dir;
    const std::string lossy =
        "Archivo con perdida (MP3, AAC, Ogg u Opus): masterizarlo fijaria sus artefactos. Usa la mezcla en WAV, "
        "FLAC o AIFF.";
    ensemble::Audio tone{48000, {}};
    for (int i = 0; i < 48000; ++i)
        for (int c = 0; c < 2; ++c)
            tone.samples.push_back(static_cast<float>(0.5 * std::sin(0.05 * i)));
    auto write = [&](const std::string& name, int format) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = format;
        SNDFILE* out = sf_open(dir.file(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << name << ": " << sf_strerror(nullptr);
        sf_writef_float(out, tone.samples.data(), 48000);
        sf_close(out);
    };
    write("tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    write("tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write("tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS);
    write("tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    for (const char* name : {"tone.mp3", "tone.ogg", "tone.opus"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusalOf(dir.file(name), kStreamFileLimits), lossy);
        EXPECT_EQ(refusalOf(dir.file(name), kMemoryFileLimits), lossy);
        // Measuring reads them.
        EXPECT_EQ(refusalOf(dir.file(name), kMeasureFileLimits), "");
    }
    // AAC is recognised by its framing even though nothing here decodes it.
    wavtest::writeFile(dir.path() / "tone.aac", wavtest::Bytes{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0, 0, 0});
    EXPECT_EQ(refusalOf(dir.file("tone.aac"), kStreamFileLimits), lossy);

    // A FLAC cut in half reads up to the cut, then says the file is damaged; nothing of it
    // is kept.
    const wavtest::Bytes flac = wavtest::readFile(dir.path() / "tone.flac");
    wavtest::writeFile(dir.path() / "cut.flac", wavtest::Bytes(flac.begin(), flac.begin() + flac.size() / 2));
    try {
        readWavFile(dir.file("cut.flac"));
        ADD_FAILURE() << "a cut FLAC was read";
    } catch (const OfflineError& e) {
        EXPECT_EQ(std::string(e.what()), "Archivo de audio incompleto o danado.");
    }
}

TEST(Streaming, TheToolTakesUpToADayAndThePlugInTenMinutes)
{
    wavtest::ScratchFolder dir;
    struct Case {
        const char* name;
        uint64_t frames;
        std::string inMemory;
        std::string streamed;
    };
    const std::string tenMinutes = "Importa una mezcla entre 0.1 y 600 segundos.";
    const std::string aDay = "Importa una mezcla entre 0.1 segundos y 24 horas.";
    const Case cases[] = {
        {"600 s", 16000ull * 600, "", ""},
        {"601 s", 16000ull * 601, tenMinutes, ""},
        {"24 h", 16000ull * 86400, "WAV vacio o mayor de 512 MB.", ""},
        {"24 h and a frame", 16000ull * 86400 + 1, "WAV vacio o mayor de 512 MB.", aDay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("long.wav");
        writeSparseWav(path, 16000, c.frames);
        EXPECT_EQ(refusalOf(path, kMemoryFileLimits), c.inMemory);
        EXPECT_EQ(refusalOf(path, kStreamFileLimits), c.streamed);
        if (c.streamed.empty()) {
            EXPECT_EQ(AudioFile::open(path, kStreamFileLimits)->info().frames, c.frames);
        }
    }
}

TEST(Streaming, MastersOverFourGigabytesAreWrittenAsRf64)
{
    // The header for a master too long for RIFF's 32-bit sizes, on a sparse file of the
    // length it announces: libsndfile must read it as RF64 with every frame.
    wavtest::ScratchFolder dir;
    const uint64_t frames = 750000000ull; // 4.5 GB of 24-bit stereo
    const std::string header = wavHeaderFor(48000, frames);
    ASSERT_EQ(header.size(), 80u);
    EXPECT_EQ(header.substr(0, 4), "RF64");
    EXPECT_EQ(wavHeaderFor(48000, 48000).substr(0, 4), "RIFF");
    const std::string path = dir.file("long.wav");
    wavtest::writeFile(path, header);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + frames * 6)), 0);
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_PCM_24);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    sf_close(in);
    // And the engine reads it back within the tool's limits.
    EXPECT_EQ(AudioFile::open(path, kStreamFileLimits)->info().frames, frames);
}

} // namespace kelvora
