// Measuring tool of bench/long-file.sh: integrated loudness and true peak of audio files of
// any length by libebur128, an independent BS.1770 meter, read block by block with
// libsndfile so a two-hour master needs no more memory than a short one.
//
//   kelvora_stream_meter FILE ...   one line per file: integrated LUFS, true peak dBTP, seconds
#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvora_stream_meter FILE ...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        SF_INFO info{};
        SNDFILE* in = sf_open(argv[i], SFM_READ, &info);
        if (in == nullptr) {
            std::fprintf(stderr, "%s: %s\n", argv[i], sf_strerror(nullptr));
            status = 1;
            continue;
        }
        const auto channels = static_cast<unsigned>(info.channels);
        ebur128_state* st = ebur128_init(channels, static_cast<unsigned long>(info.samplerate),
                                         EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        // A mono file is measured as played on both speakers, as the engine reads it.
        if (channels == 1)
            ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
        std::vector<float> block(65536 * channels);
        sf_count_t frames = 0;
        for (sf_count_t n; (n = sf_readf_float(in, block.data(), 65536)) > 0; frames += n)
            ebur128_add_frames_float(st, block.data(), static_cast<std::size_t>(n));
        double lufs = -HUGE_VAL, peak = 0.0;
        ebur128_loudness_global(st, &lufs);
        for (unsigned c = 0; c < channels; ++c) {
            double p = 0.0;
            ebur128_true_peak(st, c, &p);
            peak = std::max(peak, p);
        }
        std::printf("%.2f\t%.2f\t%.1f\n", lufs, 20.0 * std::log10(std::max(peak, 1e-10)),
                    static_cast<double>(frames) / info.samplerate);
        ebur128_destroy(&st);
        sf_close(in);
    }
    return status;
}
