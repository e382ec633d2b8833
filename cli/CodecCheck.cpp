/*
 * Runs a master through several lossy encoders at once and measures what their decoders give back.
 * checkCodecs reads the source once, in blocks, and hands each block to one RoundTrip per encoder
 * found, through a Resampler where the rates differ. A RoundTrip cuts the samples into encoder
 * frames, passes each packet straight to its decoder and lets a DecodedMeasure keep the running
 * figures, so neither the coded stream nor the decoded audio is stored. At the end the order
 * matters: resampler drained, encoder flushed, decoder flushed, then the figures read.
 */
#include "CodecCheck.hpp"

#include "OfflineError.hpp"
#include "Resampler.hpp"
#include "TruePeak.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}
#include <lame/lame.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace kelvora {

namespace {

const char* const kCancelled = "Trabajo cancelado.";

struct Codec {
    const char* label;
    const char* encoderName;
    std::int64_t bitRate;
};

// The index here is shared by results, trips and resamplers in checkCodecs. encoderName is also
// compared as text in encoderVersion and codecRate, so a changed name must change there too.
constexpr Codec kCodecs[kCheckedCodecs] = {
    {"AAC 256k", "aac", 256000},
    {"MP3 320k", "libmp3lame", 320000},
    {"Opus 160k", "libopus", 160000},
};

// FFmpeg's free functions take the address of the pointer and null it; the by-value parameter
// gives them a local copy to clear.
struct ContextDeleter {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
using Context = std::unique_ptr<AVCodecContext, ContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

std::string encoderVersion(const Codec& codec)
{
    const std::string name = codec.encoderName;
    if (name == "libmp3lame")
        return std::string("LAME ") + get_lame_version();
    if (name == "libopus")
        return opus_get_version_string();
    return std::string(LIBAVCODEC_IDENT) + " " + name;
}

// The rate the codec is fed at: Opus works at 48 kHz; the others take the master's rate up
// to 48 kHz, and 44.1 or 48 kHz above it.
std::uint32_t codecRate(const Codec& codec, std::uint32_t rate)
{
    if (std::string(codec.encoderName) == "libopus")
        return 48000;
    if (rate == 32000 || rate == 44100 || rate == 48000)
        return rate;
    // 88200 and 22050 divide evenly by 11025 and go to 44100; 96000 leaves 7800 and goes to 48000,
    // as does 16000.
    return rate % 11025 == 0 ? 44100 : 48000;
}

// Decoded frames measured as they come: the true peak and the samples over the ceiling.
struct DecodedMeasure {
    std::unique_ptr<TruePeakScanner> scanner = std::make_unique<TruePeakScanner>();
    // Linear amplitude, not dB; the RoundTrip constructor replaces the default.
    double ceiling = 1.0;
    // Counted per channel: a frame over the ceiling on both sides adds two.
    std::uint64_t overs = 0;
    std::vector<float> interleaved;

    void take(const AVFrame& f)
    {
        const int n = f.nb_samples;
        const int channels = f.ch_layout.nb_channels;
        interleaved.resize(2 * static_cast<std::size_t>(n));
        const auto format = static_cast<AVSampleFormat>(f.format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) {
                // With one channel, channels - 1 is 0, so both outputs read channel 0. Channels
                // past the second are not measured.
                const int ch = std::min(c, channels - 1);
                // Sample 3 of the right channel is index 3 * 2 + 1 = 7 in plane 0 of an
                // interleaved stereo frame, but index 3 in plane 1 of a planar one.
                const int index = planar ? i : i * channels + ch;
                const std::uint8_t* plane = f.extended_data[planar ? ch : 0];
                float v = 0.0f;
                // Integer samples are scaled by their full-scale magnitude, so a 16-bit 16384
                // becomes 0.5 and -32768 becomes -1.0, on the same scale as the float formats and
                // the ceiling.
                switch (format) {
                case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP: v = reinterpret_cast<const float*>(plane)[index]; break;
                case AV_SAMPLE_FMT_DBL: case AV_SAMPLE_FMT_DBLP: v = static_cast<float>(reinterpret_cast<const double*>(plane)[index]); break;
                case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const std::int16_t*>(plane)[index] / 32768.0f; break;
                case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S32P: v = static_cast<float>(reinterpret_cast<const std::int32_t*>(plane)[index] / 2147483648.0); break;
                default: break;
                }
                interleaved[2 * static_cast<std::size_t>(i) + c] = v;
                overs += std::fabs(v) > ceiling;
            }
        scanner->push(interleaved.data(), static_cast<std::size_t>(n));
    }
};

// One codec, one master: encodes block by block, decodes each packet as it comes.
class RoundTrip {
public:
    RoundTrip(const Codec& codec, const AVCodec* encoder, std::uint32_t rate, double ceiling)
    {
        measure.ceiling = ceiling;
        enc.reset(avcodec_alloc_context3(encoder));
        enc->sample_rate = static_cast<int>(rate);
        av_channel_layout_default(&enc->ch_layout, 2);
        enc->bit_rate = codec.bitRate;
        enc->sample_fmt = AV_SAMPLE_FMT_NONE;
        // encode writes floats, so the first float format on the encoder's list is taken, packed
        // or planar. If there is none, sample_fmt stays NONE and the check below throws.
        for (const AVSampleFormat* f = encoder->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) {
                enc->sample_fmt = *f;
                break;
            }
        // One tick is one sample, which lets pts simply count the samples sent.
        enc->time_base = AVRational{1, static_cast<int>(rate)};
        if (enc->sample_fmt == AV_SAMPLE_FMT_NONE || avcodec_open2(enc.get(), encoder, nullptr) < 0)
            throw OfflineError("No se pudo abrir el codificador " + std::string(codec.encoderName) + ".");
        // ffmpeg's own choice of decoder for the stream, set up with the encoder's headers.
        const AVCodec* decoder = avcodec_find_decoder(encoder->id);
        if (decoder != nullptr)
            dec.reset(avcodec_alloc_context3(decoder));
        if (!dec)
            throw OfflineError("No se pudo abrir el decodificador de " + std::string(codec.label) + ".");
        dec->sample_rate = enc->sample_rate;
        av_channel_layout_default(&dec->ch_layout, 2);
        if (enc->extradata_size > 0) {
            // The decoder context owns this buffer and frees it, so it has to come from FFmpeg's
            // allocator. The zeroed padding is required because bitstream readers may read past
            // the end of the data.
            dec->extradata = static_cast<std::uint8_t*>(av_mallocz(enc->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy_n(enc->extradata, enc->extradata_size, dec->extradata);
            dec->extradata_size = enc->extradata_size;
        }
        if (avcodec_open2(dec.get(), decoder, nullptr) < 0)
            throw OfflineError("No se pudo abrir el decodificador de " + std::string(codec.label) + ".");
        // A frame_size of 0 means the encoder accepts any length; 1024 is then used.
        frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
        frame.reset(av_frame_alloc());
        decoded.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
    }

    // Interleaved stereo at the codec's rate.
    void push(const float* x, std::size_t n)
    {
        pending.insert(pending.end(), x, x + 2 * n);
        std::size_t at = 0;
        // A block of 8192 frames with a frameSize of 1152 gives 7 full frames (8064) and leaves
        // 128 in pending, which go in front of the next block.
        while (pending.size() - at >= 2 * static_cast<std::size_t>(frameSize)) {
            encode(pending.data() + at, frameSize);
            at += 2 * static_cast<std::size_t>(frameSize);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void finish(CodecResult& r)
    {
        // The remainder is shorter than frameSize, which is acceptable just here because no
        // further frame follows it.
        if (!pending.empty())
            encode(pending.data(), static_cast<int>(pending.size() / 2));
        // A null frame or packet starts the flush. The encoder must give up its delayed packets
        // before the decoder is told that the stream has ended, or the tail of the master would go
        // unmeasured.
        avcodec_send_frame(enc.get(), nullptr);
        drainEncoder();
        avcodec_send_packet(dec.get(), nullptr);
        drainDecoder();
        // The floor of 3.16228e-5 is -90 dB and keeps log10 away from zero on silence.
        r.truePeakDb = static_cast<float>(20.0 * std::log10(std::max<double>(measure.scanner->finish(), 3.16228e-5)));
        r.overs = measure.overs;
    }

private:
    void encode(const float* x, int n)
    {
        frame->nb_samples = n;
        frame->format = enc->sample_fmt;
        frame->sample_rate = enc->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        frame->pts = pts;
        pts += n;
        // The buffer is sized from nb_samples, format and ch_layout, so those must be set first.
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            throw OfflineError("Sin memoria para la comprobacion de codecs.");
        if (enc->sample_fmt == AV_SAMPLE_FMT_FLT) {
            std::copy_n(x, 2 * n, reinterpret_cast<float*>(frame->data[0]));
        } else {
            auto* l = reinterpret_cast<float*>(frame->data[0]);
            auto* r = reinterpret_cast<float*>(frame->data[1]);
            for (int i = 0; i < n; ++i) {
                l[i] = x[2 * i];
                r[i] = x[2 * i + 1];
            }
        }
        const int sent = avcodec_send_frame(enc.get(), frame.get());
        // Drops this side's reference, so the next call allocates a fresh buffer; the encoder
        // keeps its own reference if it still needs the samples.
        av_frame_unref(frame.get());
        if (sent < 0)
            throw OfflineError("Fallo del codificador en la comprobacion de codecs.");
        drainEncoder();
    }

    void drainEncoder()
    {
        // Ends at the first non-zero return: the encoder wants more input or, after the flush, has
        // finished. Emptying it after each send leaves it ready for the next frame, and
        // drainDecoder does the same for packets.
        while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
            avcodec_send_packet(dec.get(), packet.get());
            av_packet_unref(packet.get());
            drainDecoder();
        }
    }

    void drainDecoder()
    {
        while (avcodec_receive_frame(dec.get(), decoded.get()) == 0) {
            measure.take(*decoded);
            av_frame_unref(decoded.get());
        }
    }

    Context enc, dec;
    Frame frame, decoded;
    Packet packet;
    int frameSize = 1024;
    std::int64_t pts = 0;
    std::vector<float> pending;
    DecodedMeasure measure;
};

} // namespace

CodecResults checkCodecs(const AudioSource& master, float ceilingDb, const std::atomic<std::uint8_t>* cancel,
                         std::atomic<float>* progress)
{
    // The libraries' own notes (encoder statistics, timestamp remarks) are not the user's.
    av_log_set_level(AV_LOG_QUIET);
    // A ceiling of -1 dB becomes about 0.891, the scale DecodedMeasure compares samples on.
    const double ceiling = std::pow(10.0, static_cast<double>(ceilingDb) / 20.0);
    CodecResults results;
    std::unique_ptr<RoundTrip> trips[kCheckedCodecs];
    std::unique_ptr<Resampler> resamplers[kCheckedCodecs];
    for (int k = 0; k < kCheckedCodecs; ++k) {
        results[k].codec = kCodecs[k].label;
        const AVCodec* encoder = avcodec_find_encoder_by_name(kCodecs[k].encoderName);
        if (encoder == nullptr) {
            results[k].encoder = std::string(kCodecs[k].encoderName) + " (no disponible)";
            // trips[k] stays null, and the loops below skip that codec.
            continue;
        }
        results[k].encoder = encoderVersion(kCodecs[k]);
        const std::uint32_t rate = codecRate(kCodecs[k], master.sampleRate());
        trips[k] = std::make_unique<RoundTrip>(kCodecs[k], encoder, rate, ceiling);
        if (rate != master.sampleRate())
            resamplers[k] = std::make_unique<Resampler>(master.sampleRate(), rate, Resampler::Quality::High);
        // Set before any audio has passed, but a later failure throws, so a caller that receives
        // results finds this set just for codecs that went through finish.
        results[k].checked = true;
    }

    constexpr std::size_t kBlock = 8192;
    // Room for 16640 converted frames. Going from 16 to 48 kHz triples a block to 24576, so feed
    // loops instead of counting on one call being enough.
    std::vector<float> block(2 * kBlock), converted(2 * (kBlock * 2 + 256));
    AudioSource::Reader reader = master.reader();
    const std::uint64_t frames = master.frames();
    auto feed = [&](int k, const float* x, std::size_t n, bool last) {
        if (!resamplers[k]) {
            trips[k]->push(x, n);
            return;
        }
        if (last) {
            while (const std::size_t made = resamplers[k]->drain(converted.data(), converted.size() / 2))
                trips[k]->push(converted.data(), made);
            return;
        }
        // process may take less input than offered: took advances the input, made is what came
        // out. The break below stops the loop if a call does neither.
        for (std::size_t used = 0; used < n;) {
            std::size_t took = 0;
            const std::size_t made =
                resamplers[k]->process(x + 2 * used, n - used, converted.data(), converted.size() / 2, took);
            used += took;
            trips[k]->push(converted.data(), made);
            if (took == 0 && made == 0)
                break;
        }
    };
    for (std::uint64_t done = 0; done < frames;) {
        if (cancel != nullptr && cancel->load() != 0)
            throw OfflineError(kCancelled);
        if (progress != nullptr)
            progress->store(static_cast<float>(100.0 * static_cast<double>(done) / static_cast<double>(frames)));
        const std::size_t n = reader.read(block.data(), kBlock);
        if (n == 0)
            break;
        for (int k = 0; k < kCheckedCodecs; ++k)
            if (trips[k])
                feed(k, block.data(), n, false);
        done += n;
    }
    for (int k = 0; k < kCheckedCodecs; ++k)
        if (trips[k]) {
            // Frames still held in the resampler must reach the encoder before finish flushes it.
            if (resamplers[k])
                feed(k, nullptr, 0, true);
            trips[k]->finish(results[k]);
            results[k].overCeiling = results[k].truePeakDb > ceilingDb;
        }
    if (progress != nullptr)
        progress->store(100.0f);
    return results;
}

} // namespace kelvora
