#pragma once
// Integrated loudness and true peak of a stereo buffer by libebur128, the independent
// BS.1770 meter the tests hold our own measurements and masters against.
#include "Audio.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace kelvora::testref {

struct Ebur128Result {
    double lufs;
    double truePeakDb; // the larger channel's, dBTP
};

inline Ebur128Result measureWithEbur128(const ensemble::Audio& a)
{
    ebur128_state* st = ebur128_init(2, a.sampleRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, a.samples.data(), a.frames());
    Ebur128Result r{};
    ebur128_loudness_global(st, &r.lufs);
    double peak = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    r.truePeakDb = 20.0 * std::log10(std::max(peak, 1e-9));
    ebur128_destroy(&st);
    return r;
}

} // namespace kelvora::testref
