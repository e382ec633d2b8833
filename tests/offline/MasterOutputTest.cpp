// Delivery formats against closed forms: dither noise at its theoretical level and without
// truncation harmonics, sample-rate conversion flat and clean, the ceiling kept after
// conversion, and every container and depth written as asked (read back by libsndfile).
#include "MasterOutput.hpp"
#include "OfflineError.hpp"
#include "TruePeak.hpp"
#include "WavReader.hpp"
#include "WavTestSupport.hpp"
#include "WavWriter.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <vector>

namespace kelvora {

namespace {

constexpr double kTwoPi = 6.283185307179586476925;

ensemble::Audio sine(uint32_t rate, double seconds, double hz, double amplitude)
{
    ensemble::Audio a;
    a.sampleRate = rate;
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    a.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(kTwoPi * hz * static_cast<double>(i) / rate));
        a.samples[2 * i] = v;
        a.samples[2 * i + 1] = v;
    }
    return a;
}

ensemble::Audio written(const wavtest::ScratchFolder& dir, const ensemble::Audio& master, const OutputFormat& format,
                        float ceilingDb = 0.0f, WrittenMaster* info = nullptr)
{
    const std::string path = dir.file("out.wav");
    const WrittenMaster w = writeMaster(path, AudioSource::borrow(master), format, ceilingDb);
    if (info != nullptr)
        *info = w;
    return readWavFile(path);
}

OutputFormat wav16(Dither dither, uint32_t rate = 0)
{
    OutputFormat f;
    f.bits = OutputBits::Pcm16;
    f.dither = dither;
    f.sampleRate = rate;
    return f;
}

// Power (dB re full scale) per Hz-wide band [lo, hi) of the left channel of x, averaged over
// Hann-windowed transforms of `n` frames: a spectrum shape, not absolute.
double bandPowerDb(const std::vector<double>& x, uint32_t rate, double lo, double hi, int n = 8192)
{
    std::vector<double> in(n), window(n);
    std::vector<fftw_complex> out(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    for (int i = 0; i < n; ++i)
        window[i] = 0.5 - 0.5 * std::cos(kTwoPi * i / n);
    double sum = 0.0;
    int blocks = 0;
    for (std::size_t start = 0; start + n <= x.size(); start += n, ++blocks) {
        for (int i = 0; i < n; ++i)
            in[i] = x[start + i] * window[i];
        fftw_execute(plan);
        for (int k = static_cast<int>(lo * n / rate); k < static_cast<int>(hi * n / rate); ++k)
            sum += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    fftw_destroy_plan(plan);
    return 10.0 * std::log10(sum / blocks / (hi - lo));
}

// Amplitude of the sine at `hz` in the left channel over frames [from, to), by least squares.
double fittedAmplitude(const ensemble::Audio& a, double hz, std::size_t from, std::size_t to, double* residualRms)
{
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double p = kTwoPi * hz * static_cast<double>(i) / a.sampleRate;
        const double s = std::sin(p), c = std::cos(p), x = a.samples[2 * i];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x * s;
        xc += x * c;
    }
    const double det = ss * cc - sc * sc;
    const double A = (xs * cc - xc * sc) / det, B = (xc * ss - xs * sc) / det;
    if (residualRms != nullptr) {
        double r = 0;
        for (std::size_t i = from; i < to; ++i) {
            const double p = kTwoPi * hz * static_cast<double>(i) / a.sampleRate;
            const double e = a.samples[2 * i] - A * std::sin(p) - B * std::cos(p);
            r += e * e;
        }
        *residualRms = std::sqrt(r / static_cast<double>(to - from));
    }
    return std::hypot(A, B);
}

} // namespace

TEST(MasterOutput, DitherNoiseSitsAtItsTheoreticalLevel)
{
    // TPDF dither of 1 LSB peak plus rounding leaves a flat error of variance LSB^2/4 whatever
    // the signal: -96.33 dBFS RMS at 16 bits. The noise-shaped error is lower between 2 and
    // 5 kHz, higher near the top.
    wavtest::ScratchFolder dir;
    const ensemble::Audio in = sine(44100, 12.0, 997.0, 0.25);
    auto errorOf = [&](Dither d) {
        const ensemble::Audio out = written(dir, in, wav16(d));
        std::vector<double> e(in.frames());
        for (std::size_t i = 0; i < e.size(); ++i)
            e[i] = static_cast<double>(out.samples[2 * i]) - in.samples[2 * i];
        return e;
    };
    const std::vector<double> tpdf = errorOf(Dither::Tpdf);
    double power = 0.0;
    for (double v : tpdf)
        power += v * v;
    const double rmsDb = 10.0 * std::log10(power / static_cast<double>(tpdf.size()));
    EXPECT_NEAR(rmsDb, 20.0 * std::log10(0.5 / 32768.0), 0.1);
    // Flat: neighbouring errors are uncorrelated and the bands hold the same power per Hz.
    double lag1 = 0.0;
    for (std::size_t i = 1; i < tpdf.size(); ++i)
        lag1 += tpdf[i] * tpdf[i - 1];
    EXPECT_NEAR(lag1 / power, 0.0, 0.01);
    EXPECT_NEAR(bandPowerDb(tpdf, 44100, 200, 2000), bandPowerDb(tpdf, 44100, 12000, 20000), 0.5);

    const std::vector<double> shaped = errorOf(Dither::Shaped);
    EXPECT_LT(bandPowerDb(shaped, 44100, 2000, 5000), bandPowerDb(tpdf, 44100, 2000, 5000) - 12.0);
    EXPECT_GT(bandPowerDb(shaped, 44100, 16000, 20000), bandPowerDb(tpdf, 44100, 16000, 20000));
}

TEST(MasterOutput, DitherLeavesNoTruncationHarmonics)
{
    // A -90 dBFS 1 kHz sine is about one 16-bit step: rounded plainly it turns into a few
    // levels rich in harmonics; dithered, every harmonic is gone into a flat floor.
    wavtest::ScratchFolder dir;
    constexpr int n = 1 << 20;
    const double amplitude = std::pow(10.0, -90.0 / 20.0);
    const ensemble::Audio in = sine(44100, static_cast<double>(n) / 44100.0, 1000.0, amplitude);
    auto worstHarmonicDb = [&](Dither d) {
        const ensemble::Audio out = written(dir, in, wav16(d));
        std::vector<double> x(n), w(n);
        std::vector<fftw_complex> X(n / 2 + 1);
        double gain = 0.0;
        for (int i = 0; i < n; ++i) {
            // Blackman-Harris: sidelobes far under the floor.
            const double t = kTwoPi * i / n;
            w[i] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
            x[i] = out.samples[2 * i] * w[i];
            gain += w[i];
        }
        fftw_plan plan = fftw_plan_dft_r2c_1d(n, x.data(), X.data(), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        double worst = -300.0;
        for (int h = 2; h <= 9; ++h) {
            const int centre = static_cast<int>(std::lround(h * 1000.0 * n / 44100.0));
            for (int k = centre - 4; k <= centre + 4; ++k) {
                // Amplitude of a sine, in dB re full scale.
                const double level = 20.0 * std::log10(2.0 * std::hypot(X[k][0], X[k][1]) / gain);
                worst = std::max(worst, level);
            }
        }
        return worst;
    };
    EXPECT_LT(worstHarmonicDb(Dither::Tpdf), -130.0);
    EXPECT_LT(worstHarmonicDb(Dither::Shaped), -130.0);
    EXPECT_GT(worstHarmonicDb(Dither::None), -130.0); // what the dither is for
}

TEST(MasterOutput, ConversionFrom48To441IsFlatAndClean)
{
    wavtest::ScratchFolder dir;
    OutputFormat f;
    f.bits = OutputBits::Float32;
    f.sampleRate = 44100;
    for (const double hz : {100.0, 1000.0, 10000.0, 18000.0, 20000.0}) {
        SCOPED_TRACE(std::to_string(hz) + " Hz");
        const ensemble::Audio in = sine(48000, 4.0, hz, 0.5);
        const ensemble::Audio out = written(dir, in, f);
        EXPECT_EQ(out.sampleRate, 44100u);
        EXPECT_NEAR(static_cast<double>(out.frames()), in.frames() * 44100.0 / 48000.0, 1.0);
        double residual = 0.0;
        const double amplitude = fittedAmplitude(out, hz, 22050, out.frames() - 22050, &residual);
        EXPECT_NEAR(20.0 * std::log10(amplitude / 0.5), 0.0, 0.1);
        // Everything else the conversion adds (images, aliases, noise), against the sine.
        EXPECT_LT(20.0 * std::log10(residual / (0.5 / std::sqrt(2.0))), -100.0);
    }
    // Above the new Nyquist frequency: removed, not folded back to 21.1 kHz.
    const ensemble::Audio high = written(dir, sine(48000, 4.0, 23000.0, 0.5), f);
    double power = 0.0;
    for (std::size_t i = 22050; i < high.frames() - 22050; ++i)
        power += static_cast<double>(high.samples[2 * i]) * high.samples[2 * i];
    EXPECT_LT(10.0 * std::log10(power / (high.frames() - 44100) / 0.125), -100.0);
}

TEST(MasterOutput, TheCeilingHoldsAfterConversionAndDither)
{
    // A master whose true peak sits exactly at the ceiling, with many samples near it.
    // Shaped dither moves samples by several steps and pushes the peak over, so the master
    // is written again just under the ceiling; TPDF moves them by at most one step, which
    // stays within the 0.001 dB allowed.
    wavtest::ScratchFolder dir;
    ensemble::Audio in = sine(48000, 3.0, 100.0, 0.8);
    const float ceilingDb = -1.0f;
    const double scale = std::pow(10.0, ceilingDb / 20.0) / estimateTruePeak(in);
    for (float& v : in.samples)
        v = static_cast<float>(v * scale);
    struct Case { OutputFormat format; bool lowered; };
    for (const Case& c : {Case{wav16(Dither::Shaped, 44100), true}, Case{wav16(Dither::Shaped), true},
                          Case{wav16(Dither::Tpdf), false}}) {
        SCOPED_TRACE(describeOutput(c.format, c.format.sampleRate, c.format.dither));
        WrittenMaster w;
        const ensemble::Audio out = written(dir, in, c.format, ceilingDb, &w);
        const double peakDb = 20.0 * std::log10(estimateTruePeak(out));
        EXPECT_LE(peakDb, ceilingDb + 0.001);
        EXPECT_NEAR(w.truePeakDb, peakDb, 1e-4);
        EXPECT_TRUE(w.measured);
        EXPECT_EQ(w.writes, c.lowered ? 2 : 1);
        EXPECT_EQ(w.trimDb > 0.0f, c.lowered);
        EXPECT_LT(w.trimDb, 0.05f);
    }
}

TEST(MasterOutput, EveryContainerAndDepthIsWrittenAsAsked)
{
    wavtest::ScratchFolder dir;
    const ensemble::Audio in = sine(48000, 1.0, 440.0, 0.5);
    // The engine's own 24-bit codes, which every 24-bit container must hold unchanged.
    writeWavFile(dir.file("reference.wav"), in, 1.0f);
    const ensemble::Audio reference = readWavFile(dir.file("reference.wav"));

    struct Case {
        OutputContainer container;
        OutputBits bits;
        uint32_t rate;
        int sndFormat;
    };
    const Case cases[] = {
        {OutputContainer::Wav, OutputBits::Pcm16, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {OutputContainer::Wav, OutputBits::Pcm24, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {OutputContainer::Wav, OutputBits::Float32, 96000, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {OutputContainer::Flac, OutputBits::Pcm16, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {OutputContainer::Flac, OutputBits::Pcm24, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {OutputContainer::Aiff, OutputBits::Pcm24, 0, SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {OutputContainer::Aiff, OutputBits::Float32, 0, SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    };
    for (const Case& c : cases) {
        OutputFormat f;
        f.container = c.container;
        f.bits = c.bits;
        f.sampleRate = c.rate;
        const std::string path = dir.file(std::string("out.") + outputExtension(c.container));
        SCOPED_TRACE(describeOutput(f, c.rate ? c.rate : 48000, Dither::Tpdf));
        writeMaster(path, AudioSource::borrow(in), f, 0.0f);
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_close(file);
        EXPECT_EQ(info.format, c.sndFormat);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(static_cast<uint32_t>(info.samplerate), c.rate ? c.rate : 48000u);
        const ensemble::Audio back = readWavFile(path);
        if (c.rate == 0 && c.bits == OutputBits::Pcm24) {
            EXPECT_EQ(back.samples, reference.samples);
        }
        if (c.rate == 0 && c.bits == OutputBits::Float32) {
            EXPECT_EQ(back.samples, in.samples);
        }
    }
    OutputFormat flacFloat;
    flacFloat.container = OutputContainer::Flac;
    flacFloat.bits = OutputBits::Float32;
    EXPECT_THROW(writeMaster(dir.file("x.flac"), AudioSource::borrow(in), flacFloat, 0.0f), OfflineError);
}

} // namespace kelvora
