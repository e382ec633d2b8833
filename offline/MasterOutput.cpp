/*
 * Writes a finished master to disk in the chosen container, sample format and rate. Except for the
 * default format, which goes to writeWavFile(), writeMaster() runs writePass() into a temporary
 * file: it reads blocks, applies a gain, resamples if needed, quantises, encodes, and measures the
 * very values it stored. If their true peak is over the ceiling, the pass is repeated from the
 * original master at a lower gain. Only a complete, flushed pass is renamed over the destination,
 * so a failure or cancellation before that leaves the earlier file as it was.
 */
#include "MasterOutput.hpp"

#include "FileSync.hpp"
#include "OfflineError.hpp"
#include "Resampler.hpp"
#include "TruePeak.hpp"
#include "WavWriter.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace kelvora {

namespace {

const char* const kCannotCreate = "No se pudo escribir el WAV en esa carpeta.";
const char* const kIncomplete = "No se completo la exportacion; el archivo anterior se ha conservado.";
const char* const kCancelled = "Trabajo cancelado.";
const char* const kBadSamples = "El audio generado contiene valores invalidos.";
const char* const kFlacFloat = "FLAC no admite muestras en coma flotante: usa --bits 16 o 24.";
const char* const kBadRate = "Frecuencia de salida no admitida: de 8000 a 192000 Hz.";
const char* const kAiffTooLong = "AIFF no admite archivos de mas de 4 GB: usa --format wav o flac.";

// Frames read per turn of the main loop, and so also how often cancellation is checked and
// progress reported.
constexpr std::size_t kBlockFrames = 8192;
constexpr double kFullScale16 = 32768.0;
// The written true peak may exceed the ceiling by this much (24-bit rounding moves it by
// about 1e-6 dB); beyond it the master is written again lower, with this much to spare.
constexpr double kPeakToleranceDb = 0.001;
constexpr double kRetrimMarginDb = 0.01;
// The last allowed pass is kept whatever its peak; truePeakDb then reports what it reached.
constexpr int kMostWrites = 4;

// Lipshitz, Vanderkooy and Wannamaker's five-tap E-weighted error-feedback filter, published
// for 44.1 kHz ("Minimally audible noise shaping", JAES 1991). The requantisation noise is
// shaped by 1 - sum c[k] z^-(k+1): 15 to 27 dB under flat TPDF from DC to 5 kHz (where hearing
// is keenest), above it from 8 kHz on. At 48 kHz the curve moves up by 9 %, still lowest
// between 2 and 5 kHz.
constexpr double kShaping[5] = {2.033, -2.165, 1.959, -1.590, 0.6149};

// xorshift64*: the same dither on every run, so a master written twice is the same file.
struct Random {
    // Must never be zero, because the shifts and xors below would then produce zero for ever.
    std::uint64_t state = 0x4B656C766F726121ull;
    double uniform() noexcept
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The top 53 bits times 2^-53 give an evenly spaced double from 0 up to but not including
        // 1.
        return static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    }
};

// 16-bit codes with TPDF dither (two uniform values, peak 1 LSB), optionally shaped.
class Quantiser16 {
public:
    explicit Quantiser16(Dither d) : dither(d) {}
    // Takes a sample with full scale at 1.0 and a channel of 0 or 1. Samples must come in playing
    // order, since the random sequence and the error history carry over from call to call.
    std::int32_t operator()(double v, int channel) noexcept
    {
        double target = v;
        double* e = error[channel];
        // The last five errors of this channel are weighted and taken off the input. If the
        // previous code came out too high, its error is positive and this target is lowered by
        // 2.033 times as much.
        if (dither == Dither::Shaped)
            for (int k = 0; k < 5; ++k)
                target -= kShaping[k] * e[k];
        // The difference of two uniform values has a triangular spread between -1 and 1 LSB,
        // centred on zero.
        const double d = dither == Dither::None ? 0.0 : random.uniform() - random.uniform();
        // Adding 0.5 before floor rounds to the nearest code. An input of 0.00001 is about 0.33
        // LSB: undithered it always becomes 0, but with a dither of 0.4 it becomes 1, so the
        // average of the codes still carries it.
        double q = std::floor(target * kFullScale16 + d + 0.5);
        // Full scale at +1.0 would be code 32768, one more than 16 bits hold, and dither can push
        // values past either end.
        q = std::clamp(q, -32768.0, 32767.0);
        if (dither == Dither::Shaped) {
            // Moved from the oldest end, so each error is copied before it is overwritten.
            for (int k = 4; k > 0; --k)
                e[k] = e[k - 1];
            // The error the filter shapes, held within a few LSB even when the clamp bites.
            e[0] = std::clamp(q / kFullScale16 - target, -8.0 / kFullScale16, 8.0 / kFullScale16);
        }
        return static_cast<std::int32_t>(q);
    }

private:
    Dither dither;
    Random random;
    // One history per channel; sharing it would feed one channel's error into the other.
    double error[2][5] = {};
};

// Where the written frames go: our own WAV writer, or libsndfile for FLAC and AIFF.
class Encoder {
public:
    Encoder(const std::string& path, const OutputFormat& format, std::uint32_t rate, std::uint64_t expectedFrames)
        : format(format), rate(rate)
    {
        const bool isFloat = format.bits == OutputBits::Float32;
        if (format.container == OutputContainer::Wav) {
            file = std::fopen(path.c_str(), "wb");
            if (file == nullptr)
                throw OfflineError(kCannotCreate);
            // With no stdio buffer each fwrite goes to the system at once, so a write error can
            // show in that call's result instead of waiting for fclose. The samples already arrive
            // in large blocks.
            std::setvbuf(file, nullptr, _IONBF, 0);
            // Sized for the frames expected, with room to spare; rewritten at the end.
            const std::uint64_t margin = expectedFrames / 1000 + 65536;
            // The choice between WAV and RF64 is made before the final length is known, because
            // the header comes before the samples and finish() rewrites it with the same flag. At
            // 24 bits a stereo frame takes 6 bytes, so RF64 starts at roughly 715 million frames,
            // a little over four hours at 48 kHz.
            rf64 = (expectedFrames + margin) * 2 * bytesPerSample() > 0xFFFFFFFFull - 1024;
            // A placeholder with a length of 0; finish() puts the real count in its place.
            const std::string header = wavHeader(rate, 0, bytesPerSample(), isFloat, rf64);
            good = std::fwrite(header.data(), 1, header.size(), file) == header.size();
            return;
        }
        // Refused before anything is opened, so no partial file is created.
        if (format.container == OutputContainer::Aiff && expectedFrames * 2 * (isFloat ? 4 : 3) > 0xFFFFFFFFull - 1024)
            throw OfflineError(kAiffTooLong);
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        const int major = format.container == OutputContainer::Flac ? SF_FORMAT_FLAC : SF_FORMAT_AIFF;
        const int sub = isFloat ? SF_FORMAT_FLOAT : format.bits == OutputBits::Pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24;
        info.format = major | sub;
        sound = sf_open(path.c_str(), SFM_WRITE, &info);
        if (sound == nullptr)
            throw OfflineError(kCannotCreate);
        // The PEAK chunk libsndfile adds to float files carries a time stamp, so with it two equal
        // masters would give different files.
        sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
    // Closes the file when an exception leaves writePass() early. After finish() both handles are
    // null and this does nothing.
    ~Encoder() { close(); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Integer codes scaled to 32 bits (16-bit << 16, 24-bit << 8), or float values.
    void writeCodes(const std::int32_t* codes, std::size_t frames)
    {
        written += frames;
        if (sound != nullptr) {
            // Once a write has failed, `good` stays false and later blocks are skipped; the caller
            // learns of it from finish().
            good = good && sf_writef_int(sound, codes, static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
            return;
        }
        const int shift = format.bits == OutputBits::Pcm16 ? 16 : 8;
        const std::size_t width = format.bits == OutputBits::Pcm16 ? 2 : 3;
        bytes.resize(2 * frames * width);
        unsigned char* o = bytes.data();
        for (std::size_t i = 0; i < 2 * frames; ++i) {
            // The shift undoes the 32-bit scaling and keeps the sign, then the bytes go out lowest
            // first. For 24 bits, code -2 arrives as -512, shifts back to -2 and is written as FE
            // FF FF.
            const auto u = static_cast<std::uint32_t>(codes[i] >> shift);
            for (std::size_t b = 0; b < width; ++b)
                *o++ = static_cast<unsigned char>((u >> (8 * b)) & 0xFF);
        }
        good = good && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    void writeFloats(const float* values, std::size_t frames)
    {
        written += frames;
        if (sound != nullptr) {
            good = good && sf_writef_float(sound, values, static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
            return;
        }
        good = good && std::fwrite(values, sizeof(float), 2 * frames, file) == 2 * frames;
    }
    // Completes the file; false if anything failed on the way.
    bool finish()
    {
        // Only our own WAV needs its header rewritten; libsndfile completes its headers in
        // sf_close.
        if (file != nullptr) {
            const std::string header =
                wavHeader(rate, written, bytesPerSample(), format.bits == OutputBits::Float32, rf64);
            good = good && std::fseek(file, 0, SEEK_SET) == 0
                   && std::fwrite(header.data(), 1, header.size(), file) == header.size();
        }
        // close() is called first so that the file is closed even when an earlier write failed.
        return close() && good;
    }

private:
    std::uint32_t bytesPerSample() const noexcept
    {
        return format.bits == OutputBits::Pcm16 ? 2 : format.bits == OutputBits::Pcm24 ? 3 : 4;
    }

    bool close()
    {
        bool closed = true;
        if (file != nullptr)
            closed = std::fclose(file) == 0;
        if (sound != nullptr)
            closed = sf_close(sound) == 0;
        // Cleared so that a second call, from the destructor, can't close the same handle twice.
        file = nullptr;
        sound = nullptr;
        return closed;
    }

    OutputFormat format;
    std::uint32_t rate;
    std::FILE* file = nullptr;
    SNDFILE* sound = nullptr;
    bool rf64 = false;
    bool good = true;
    std::uint64_t written = 0;
    std::vector<unsigned char> bytes;
};

struct PassResult {
    std::uint64_t frames = 0;
    float truePeak = 0.0f;
    LoudnessReading reading;
};

// One write of the whole master at `gain`, measuring what is written.
PassResult writePass(const std::string& path, const AudioSource& master, const OutputFormat& format,
                     std::uint32_t rate, Dither dither, double gain, const std::atomic<std::uint8_t>* cancel,
                     std::atomic<float>* progress, const std::function<void(const float*, std::size_t)>& tap)
{
    const std::uint64_t frames = master.frames();
    const bool resample = rate != master.sampleRate();
    const double ratio = static_cast<double>(rate) / master.sampleRate();
    // Only an estimate, used to choose the header kind and to check the AIFF size; the true length
    // is counted in result.frames.
    const auto expected = static_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) * ratio));
    Encoder encoder(path, format, rate, expected);
    std::unique_ptr<Resampler> resampler;
    if (resample)
        resampler = std::make_unique<Resampler>(master.sampleRate(), rate, Resampler::Quality::VeryHigh);
    // Made anew for each pass, so the dither sequence and the error history start from the same
    // state every time.
    Quantiser16 quantiser(dither);
    auto scanner = std::make_unique<TruePeakScanner>();
    auto meter = std::make_unique<LoudnessMeter>();
    // The meter sees frames after conversion, so it must run at the output rate, not the master's.
    meter->reset(static_cast<double>(rate));

    std::vector<float> in(2 * kBlockFrames), scaled(2 * kBlockFrames);
    // Room for one converted block and some spare: from 44100 to 48000 Hz, 8192 frames become
    // about 8916, and the buffer holds 9172. The other work buffers take their size from this one
    // because emit() fills them with as many frames as it is given.
    std::vector<float> converted(2 * (static_cast<std::size_t>(kBlockFrames * ratio) + 256));
    std::vector<std::int32_t> codes(converted.size());
    std::vector<float> stored(converted.size()), left(converted.size() / 2), right(converted.size() / 2);
    PassResult result;

    // Quantises, writes and measures frames at the output rate.
    auto emit = [&](const float* x, std::size_t n) {
        for (std::size_t i = 0; i < 2 * n; ++i) {
            // Checked before quantising, since turning a NaN into an integer is undefined and
            // would also spoil the error history and the meters.
            if (!std::isfinite(x[i]))
                throw OfflineError(kBadSamples);
            double value = x[i];
            switch (format.bits) {
            case OutputBits::Pcm16: {
                const std::int32_t q = quantiser(value, static_cast<int>(i & 1));
                // Multiplying places the code in the top 16 bits without left-shifting a negative
                // number; even -32768 still fits in 32 bits.
                codes[i] = q * 65536;
                // The value a player gets back from this code, for example 16384 gives 0.5.
                // Measuring this and not the input makes the peak and loudness include the
                // rounding and the dither.
                stored[i] = static_cast<float>(q / kFullScale16);
                break;
            }
            case OutputBits::Pcm24: {
                const std::int32_t q = pcm24Code(value);
                codes[i] = q * 256;
                stored[i] = static_cast<float>(q / 8388608.0);
                break;
            }
            case OutputBits::Float32:
                stored[i] = x[i];
                break;
            }
        }
        if (format.bits == OutputBits::Float32)
            encoder.writeFloats(stored.data(), n);
        else
            encoder.writeCodes(codes.data(), n);
        scanner->push(stored.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            left[i] = stored[2 * i];
            right[i] = stored[2 * i + 1];
        }
        meter->pushRun(2, left.data(), right.data(), static_cast<std::uint32_t>(n));
        result.frames += n;
    };

    AudioSource::Reader reader = master.reader();
    // An empty master skips the loop, so the progress division never sees zero frames.
    for (std::uint64_t done = 0; done < frames;) {
        if (cancel != nullptr && cancel->load() != 0)
            throw OfflineError(kCancelled);
        if (progress != nullptr)
            progress->store(static_cast<float>(100.0 * static_cast<double>(done) / static_cast<double>(frames)));
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, frames - done));
        // The length was fixed when the source was made, so a short read means missing audio and
        // the pass is abandoned.
        if (reader.read(in.data(), want) != want)
            throw OfflineError(kIncomplete);
        // The tap gets the master's own frames at its own rate, before the gain, the conversion
        // and the dither.
        if (tap)
            tap(in.data(), want);
        // Multiplied in double and rounded once. On the first pass the gain is 1, which leaves
        // every value exactly as it was.
        for (std::size_t i = 0; i < 2 * want; ++i)
            scaled[i] = static_cast<float>(static_cast<double>(in[i]) * gain);
        if (!resample) {
            emit(scaled.data(), want);
        } else {
            std::size_t used = 0;
            // One call may take only part of the block or fill the output first, so it repeats
            // until the block is used up. The check at the end stops the loop if a call neither
            // takes nor makes anything.
            while (used < want) {
                std::size_t took = 0;
                const std::size_t made = resampler->process(scaled.data() + 2 * used, want - used, converted.data(),
                                                            converted.size() / 2, took);
                used += took;
                emit(converted.data(), made);
                if (took == 0 && made == 0)
                    break;
            }
        }
        done += want;
    }
    if (resample) {
        // The resampler's tail: what its filter still holds once the input has ended.
        while (const std::size_t made = resampler->drain(converted.data(), converted.size() / 2))
            emit(converted.data(), made);
    }
    // On the disk before the rename makes it the destination.
    if (!encoder.finish() || !syncFile(path))
        throw OfflineError(writeFailure(kIncomplete, errno));
    // Asked for only after the resampler's tail has gone through emit(), so the peak and the
    // loudness cover the whole file.
    result.truePeak = scanner->finish();
    result.reading = meter->read();
    return result;
}

} // namespace

const char* outputExtension(OutputContainer container) noexcept
{
    switch (container) {
    case OutputContainer::Flac: return "flac";
    case OutputContainer::Aiff: return "aiff";
    case OutputContainer::Wav: break;
    }
    return "wav";
}

// The rates the shaping filter is used at; at others writeMaster() falls back to plain TPDF.
bool hasShapedDither(std::uint32_t sampleRate) noexcept
{
    return sampleRate == 44100 || sampleRate == 48000;
}

std::string describeOutput(const OutputFormat& format, std::uint32_t sampleRate, Dither ditherUsed)
{
    std::string text = format.container == OutputContainer::Flac   ? "FLAC"
                       : format.container == OutputContainer::Aiff ? "AIFF"
                                                                   : "WAV";
    text += format.bits == OutputBits::Pcm16 ? " 16 bits" : format.bits == OutputBits::Pcm24 ? " 24 bits" : " 32 bits float";
    text += " " + std::to_string(sampleRate) + " Hz";
    if (format.bits == OutputBits::Pcm16)
        text += ditherUsed == Dither::Shaped ? ", dither con forma de ruido"
                : ditherUsed == Dither::Tpdf ? ", dither TPDF"
                                             : ", sin dither";
    return text;
}

void checkOutputFormat(const OutputFormat& format)
{
    if (format.container == OutputContainer::Flac && format.bits == OutputBits::Float32)
        throw OfflineError(kFlacFloat);
    // A rate of 0 passes, since it means keeping the master's own rate.
    if (format.sampleRate != 0 && (format.sampleRate < 8000 || format.sampleRate > 192000))
        throw OfflineError(kBadRate);
}

WrittenMaster writeMaster(const std::string& path, const AudioSource& master, const OutputFormat& format,
                          float ceilingDb, const std::atomic<std::uint8_t>* cancel, std::atomic<float>* progress,
                          const std::function<void(const float*, std::size_t)>& tap)
{
    checkOutputFormat(format);
    WrittenMaster w;
    w.sampleRate = format.sampleRate != 0 ? format.sampleRate : master.sampleRate();
    // Dither applies only to 16 bits. Shaped dither asked for at 96 kHz becomes TPDF, and any
    // request at 24 bits becomes None; the result is recorded so the report can say what was
    // really used.
    w.ditherUsed = format.bits != OutputBits::Pcm16    ? Dither::None
                   : format.dither == Dither::Shaped && !hasShapedDither(w.sampleRate) ? Dither::Tpdf
                                                                                        : format.dither;
    // This path neither compares the peak with ceilingDb nor sets `measured`, `reading`,
    // `truePeakDb` or `trimDb`, so callers must check `measured` before using the readings.
    if (format.isDefault()) {
        writeWavFile(path, master, 1.0f, cancel, progress, tap);
        w.frames = master.frames();
        w.writes = 1;
        return w;
    }
    if (path.empty())
        throw OfflineError(kCannotCreate);

    double gainDb = 0.0;
    for (;;) {
        // Kept beside the destination because rename can only replace a file within one file
        // system.
        const std::string temporary = temporaryPathNextTo(path);
        PassResult pass;
        try {
            // Every pass starts from the original master with the total gain so far, so rounding
            // and dither don't build up over rewrites. The tap goes only to the first pass;
            // otherwise its listener would receive the audio several times.
            pass = writePass(temporary, master, format, w.sampleRate, w.ditherUsed, std::pow(10.0, gainDb / 20.0),
                             cancel, progress, w.writes == 0 ? tap : std::function<void(const float*, std::size_t)>{});
        } catch (...) {
            // Reached on any failure, cancellation included; the destination hasn't been touched
            // yet.
            std::remove(temporary.c_str());
            throw;
        }
        ++w.writes;
        // The lower limit is -90 dB and keeps the logarithm away from zero when the master is
        // silent.
        const double peakDb = 20.0 * std::log10(std::max<double>(pass.truePeak, 3.16228e-5));
        if (peakDb > ceilingDb + kPeakToleranceDb && w.writes < kMostWrites) {
            // The conversion or the dither went over: lower the whole master by the excess.
            std::remove(temporary.c_str());
            // With a ceiling of -1.0 and a peak of -0.7 the gain drops by 0.31 dB, aiming the next
            // pass at about -1.01. Later cuts add to this one.
            gainDb -= peakDb - ceilingDb + kRetrimMarginDb;
            continue;
        }
        // The rename puts the new file in place of the old one in a single step, so a reader finds
        // one or the other, never a half-written file.
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
            throw OfflineError(kIncomplete);
        }
        // A failure here doesn't fail the write: the new file is already in place under its name.
        syncFolderOf(path);
        w.frames = pass.frames;
        w.measured = true;
        w.reading = pass.reading;
        w.truePeakDb = static_cast<float>(peakDb);
        // Stored as a positive amount of reduction, 0 when the first pass was kept.
        w.trimDb = gainDb < 0.0 ? static_cast<float>(-gainDb) : 0.0f;
        // Set only now because each pass restarts its progress at 0 and ends below 100.
        if (progress != nullptr)
            progress->store(100.0f);
        return w;
    }
}

} // namespace kelvora
