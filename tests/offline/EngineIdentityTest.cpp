// The optimised offline engine against the straightforward one (StraightforwardProposal.hpp)
// on generated material at 44.1, 48 and 96 kHz: the same masters bit for bit, the same
// readings, decisions and notes, and the same verification text; from a buffer in memory,
// and streamed from a file with the master kept on disk, whatever the read block size.
#include "StraightforwardProposal.hpp"
#include "WavTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kelvora {

namespace {

// A mix with a kick, a bass line, a pad and noise whose level swells, so the limiter works
// unevenly and the first render tends to miss. `peak` sets the loudest sample (above 1 for a
// float file); `invertLow` puts the right channel's low end in opposite polarity.
ensemble::Audio identityMix(uint32_t rate, double seconds, double peak, bool invertLow, uint32_t seed)
{
    ensemble::Audio a;
    a.sampleRate = rate;
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> raw(2 * frames);
    double top = 1e-9;
    const double twoPi = 6.283185307179586;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        const double beat = std::fmod(t, 0.5);
        const double low = 0.8 * std::sin(twoPi * 50.0 * beat) * std::exp(-beat * 10.0) + 0.3 * std::sin(twoPi * 41.2 * t);
        const double pad = 0.2 * std::sin(twoPi * 330.0 * t) + 0.1 * std::sin(twoPi * 2500.0 * t + 1.0);
        const double swell = 0.55 + 0.45 * std::sin(twoPi * 0.4 * t);
        raw[2 * i] = swell * (low + pad + 0.15 * noise);
        raw[2 * i + 1] = swell * ((invertLow ? -low : low) + 0.9 * pad - 0.1 * noise);
        top = std::max({top, std::fabs(raw[2 * i]), std::fabs(raw[2 * i + 1])});
    }
    a.samples.resize(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k)
        a.samples[k] = static_cast<float>(raw[k] * peak / top);
    return a;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameReading(const LoudnessReading& a, const LoudnessReading& b, const std::string& what)
{
    EXPECT_EQ(a.integratedLufs, b.integratedLufs) << what;
    EXPECT_EQ(a.samplePeakDb, b.samplePeakDb) << what;
    EXPECT_EQ(a.crestDb, b.crestDb) << what;
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(sameBits(a.bandEnergy[k], b.bandEnergy[k])) << what << " band " << k;
    EXPECT_TRUE(sameBits(a.dcOffset[0], b.dcOffset[0]) && sameBits(a.dcOffset[1], b.dcOffset[1])) << what;
    EXPECT_TRUE(sameBits(a.correlation, b.correlation)) << what;
    EXPECT_EQ(a.frames, b.frames) << what;
    EXPECT_EQ(a.nearFullScaleSamples, b.nearFullScaleSamples) << what;
}

// Where two masters first differ, for the failure message.
// The buffer as a 32-bit float WAV, which holds every sample exactly.
void writeFloatWav(const std::string& path, const ensemble::Audio& a)
{
    wavtest::Bytes data;
    for (float v : a.samples) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        wavtest::appendU32(data, u);
    }
    wavtest::Bytes chunks;
    wavtest::appendChunk(chunks, "fmt ", wavtest::fmtBody(3, 2, a.sampleRate, 32));
    wavtest::appendChunk(chunks, "data", data);
    wavtest::writeFile(path, wavtest::riff(chunks));
}

// A master kept on disk, read back whole.
ensemble::Audio readBack(const Proposal& p)
{
    ensemble::Audio a;
    a.sampleRate = p.master.sampleRate;
    const AudioSource master = masterSource(p);
    a.samples.resize(2 * master.frames());
    AudioSource::Reader reader = master.reader(1000);
    EXPECT_EQ(reader.read(a.samples.data(), master.frames()), master.frames());
    return a;
}

std::string firstDifference(const ensemble::Audio& a, const ensemble::Audio& b)
{
    for (std::size_t k = 0; k < a.samples.size(); ++k)
        if (std::memcmp(&a.samples[k], &b.samples[k], sizeof(float)) != 0)
            return "first difference at frame " + std::to_string(k / 2) + ": " + std::to_string(a.samples[k]) + " vs " +
                   std::to_string(b.samples[k]);
    return "identical";
}

} // namespace

TEST(EngineIdentity, MastersAndReportsMatchTheStraightforwardEngine)
{
    struct Row { const char* name; uint32_t rate; double peak; bool invertLow; float target; float ceiling; };
    const Row rows[] = {
        {"44.1 kHz", 44100, 0.6, false, -11.0f, -1.0f},
        {"48 kHz float above full scale", 48000, 3.0, false, -9.0f, -1.3f},
        {"96 kHz out-of-phase low end", 96000, 0.9, true, -13.0f, -0.5f},
    };
    int rerendered = 0, scaled = 0;
    wavtest::ScratchFolder folder;
    // Read block sizes for the streamed engine: odd ones, so no boundary falls where a
    // render block, a meter's sub-block or a true-peak block does.
    const std::size_t ioFrames[] = {AudioSource::kIoFrames, 4097, 333};
    for (const Row& r : rows) {
        const auto mix = std::make_shared<const ensemble::Audio>(identityMix(r.rate, 5.0, r.peak, r.invertLow, r.rate));
        const std::string mixPath = folder.file(std::to_string(r.rate) + ".wav");
        writeFloatWav(mixPath, *mix);
        const AudioSource streamed = AudioSource::open(mixPath, kStreamFileLimits, folder.path().string());
        for (int style = 0; style < 3; ++style) {
            ChainSettings s;
            s[kStyle] = static_cast<float>(style);
            s[kTarget] = r.target;
            s[kCeiling] = r.ceiling;
            CancelFlag cancel{0};
            ProgressValue progress{0.0f};
            const Proposal plain = straightforward::build(mix, s, nullptr);
            const std::size_t io = ioFrames[style];
            const SourceAnalysis analysed = analyseSource(streamed, cancel, progress, {}, io);
            Proposal onDisk = buildProposal(streamed, std::make_shared<ScratchFile>(folder.path().string()), s,
                                            nullptr, cancel, progress, analysed, false, io);
            onDisk.master = readBack(onDisk);
            for (Proposal fast : {buildProposal(mix, s, nullptr, cancel, progress), onDisk}) {
                const bool inMemory = fast.masterFile == nullptr;
                const std::string where = std::string(r.name) + " " + proposalName(style)
                                          + (inMemory ? " in memory" : " streamed, blocks of " + std::to_string(io));
                ASSERT_EQ(fast.master.samples.size(), plain.master.samples.size()) << where;
                EXPECT_EQ(0, std::memcmp(fast.master.samples.data(), plain.master.samples.data(),
                                         plain.master.samples.size() * sizeof(float)))
                    << where << ": " << firstDifference(fast.master, plain.master);
                EXPECT_EQ(fast.renders, plain.renders) << where;
                EXPECT_EQ(fast.truePeakDb, plain.truePeakDb) << where;
                EXPECT_EQ(fast.largestLimiterDb, plain.largestLimiterDb) << where;
                EXPECT_EQ(fast.largestClipDb, plain.largestClipDb) << where;
                EXPECT_EQ(fast.compareGain, plain.compareGain) << where;
                EXPECT_EQ(fast.playbackGain, plain.playbackGain) << where;
                expectSameReading(fast.masterReading, plain.masterReading, where);
                expectSameReading(fast.sourceReading, plain.sourceReading, where);
                EXPECT_EQ(formatVerification(fast), formatVerification(plain)) << where;
            }
            rerendered += plain.renders > 1;
            scaled += plain.truePeakDb == r.ceiling;
        }
    }
    // The material exercises the re-render rule and the true-peak scaling.
    EXPECT_GT(rerendered, 0);
    EXPECT_GT(scaled, 0);
}

} // namespace kelvora
