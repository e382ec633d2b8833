#include "ChannelProfile.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

// Measured on this meter (its one-pole splits leave much of the low mids in the lows and read
// little above 4 kHz) over produced music: the calibration half of a corpus of game soundtracks
// from Debian packages (bench/calibrate-genres.sh writes these rows). GENERAL is the median of
// each share over every track, ACUSTICO and ELECTRONICA the medians of the orchestral/acoustic
// and the electronic scores. The corpus holds no urban, trap or pop music, so those rows are
// GENERAL moved the way the genre leans, by the ratios the first, unmeasured table gave them.
const double kGenreTargetShares[kGenreCount][4] = {
    {0.542, 0.261, 0.177, 0.020}, // GENERAL: median of 128 tracks
    {0.621, 0.212, 0.149, 0.018}, // URBANO: GENERAL with more lows
    {0.644, 0.209, 0.132, 0.015}, // TRAP / RAP: GENERAL with more lows
    {0.535, 0.259, 0.183, 0.023}, // POP: GENERAL with more highs
    {0.391, 0.297, 0.289, 0.023}, // ACUSTICO: median of 43 orchestral, folk and acoustic tracks
    {0.681, 0.206, 0.101, 0.012}, // ELECTRONICA: median of 12 electronic tracks
};

const char* const kGenreTargetSources[kGenreCount] = {
    "mediana de 128 pistas",
    "GENERAL con mas graves",
    "GENERAL con mas graves",
    "GENERAL con mas agudos",
    "mediana de 43 pistas orquestales y acusticas",
    "mediana de 12 pistas electronicas",
};

const char* const kGenreNames[kGenreCount] = {
    "GENERAL", "URBANO", "TRAP / RAP", "POP", "ACUSTICO", "ELECTRONICA",
};

namespace {
int clampGenre(int genre) noexcept { return std::min(std::max(genre, 0), kGenreCount - 1); }
} // namespace

const char* genreName(int genre) noexcept { return kGenreNames[clampGenre(genre)]; }

LoudnessReading genreTargetReading(int genre) noexcept
{
    const int g = clampGenre(genre);
    LoudnessReading r;
    r.integratedLufs = -90.0f;
    r.samplePeakDb = 0.0f;
    r.crestDb = 0.0f;
    for (int i = 0; i < 4; ++i) r.bandEnergy[i] = kGenreTargetShares[g][i];
    r.dcOffset[0] = r.dcOffset[1] = 0.0;
    r.correlation = 1.0;
    r.frames = 0;
    r.nearFullScaleSamples = 0;
    return r;
}

bool isDenseSource(const LoudnessReading& measured) noexcept
{
    return measured.crestDb < 7.0f && measured.integratedLufs > -12.0f;
}

ChannelProfile computeSourceProfile(const LoudnessReading& measured, const LoudnessReading& target) noexcept
{
    ChannelProfile p = computeProfile(measured, target);
    if (isDenseSource(measured))
        for (float& correction : p.bandCorrectionDb)
            correction = std::clamp(correction, -kDenseCorrectionLimitDb, kDenseCorrectionLimitDb);
    return p;
}

bool correctionAtLimit(float correctionDb, bool dense) noexcept
{
    // Corrections are stored as float: a clamped one equals the limit to float precision.
    const float limit = dense ? kDenseCorrectionLimitDb : kCorrectionLimitDb;
    return std::fabs(correctionDb) >= limit - 1e-4f;
}

ChannelProfile computeProfile(const LoudnessReading& measured,
                              const std::optional<LoudnessReading>& target) noexcept
{
    ChannelProfile p;
    // Too quiet or nothing measured: nothing worth steering by.
    if (measured.integratedLufs < -65.0f || measured.frames == 0) return p;

    const double lufs = measured.integratedLufs;
    p.valid = true;
    p.glueReferenceDb = static_cast<float>(std::clamp(lufs - 2.0, -32.0, -10.0));
    for (int c = 0; c < 2; ++c) {
        // Small offsets are left alone; large ones are removed only up to 0.05.
        const double d = measured.dcOffset[c];
        p.dcOffset[c] = static_cast<float>(std::fabs(d) > 0.002 ? std::clamp(d, -0.05, 0.05) : 0.0);
    }
    p.measuredLufs = measured.integratedLufs;
    p.crestDb = measured.crestDb;
    p.correlation = static_cast<float>(measured.correlation);

    double e = 0.0;
    for (double b : measured.bandEnergy) e += b;
    if (!(e > 1e-20)) e = 1e-20;
    double own[4];
    for (int i = 0; i < 4; ++i) {
        own[i] = measured.bandEnergy[i] / e;
        p.bandShare[i] = static_cast<float>(own[i]);
    }

    double t[4] = {kGenreTargetShares[0][0], kGenreTargetShares[0][1], kGenreTargetShares[0][2],
                   kGenreTargetShares[0][3]};
    if (target) {
        double total = 0.0;
        for (double b : target->bandEnergy) total += b;
        if (total > 1e-10)
            for (int i = 0; i < 4; ++i) t[i] = target->bandEnergy[i] / total;
    }

    // Half the level difference between target and own share, so a correction only
    // goes part of the way.
    for (int i = 0; i < 4; ++i) {
        const double db = 5.0 * std::log10(std::max(t[i], 1e-6) / std::max(own[i], 1e-6));
        p.bandCorrectionDb[i] = static_cast<float>(
            std::clamp(db, -static_cast<double>(kCorrectionLimitDb), static_cast<double>(kCorrectionLimitDb)));
    }
    return p;
}

} // namespace kelvora
