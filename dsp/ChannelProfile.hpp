#pragma once
// ChannelProfile: what the system knows about the music it masters, made from a
// LoudnessReading by computeProfile. Band shares sum to 1 over the meter's four bands
// (<150, 150-600, 600-4000, >4000 Hz); corrections are dB, positive where the music lacks
// energy against the target. A default-constructed profile is the empty, invalid one.
// Plain data with no allocation, so it can be copied on the audio thread.
#include "LoudnessMeter.hpp"

#include <optional>

namespace kelvora {

struct ChannelProfile {
    float bandShare[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float bandCorrectionDb[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // -2.5 .. 2.5
    float dcOffset[2] = {0.0f, 0.0f};                      // -0.05 .. 0.05
    float glueReferenceDb = -16.0f;                        // -32 .. -10
    float measuredLufs = -90.0f;
    float crestDb = 12.0f;
    float correlation = 1.0f;
    bool valid = false;
};

constexpr int kGenreCount = 6;

// Target band shares per genre (index = the `genre` parameter); each row sums to 1. They are
// shares as LoudnessMeter reads them, measured on produced music.
extern const double kGenreTargetShares[kGenreCount][4];

// Where each row comes from, in the user's words (for help texts).
extern const char* const kGenreTargetSources[kGenreCount];

// Names shown for the genres: "GENERAL", "URBANO", "TRAP / RAP", "POP", "ACUSTICO",
// "ELECTRONICA".
extern const char* const kGenreNames[kGenreCount];

// Name of a genre; an index below 0 reads as 0, above 5 as 5.
const char* genreName(int genre) noexcept;

// The reading that stands for a genre's target: bandEnergy = the row's shares,
// integratedLufs -90, samplePeakDb 0, crestDb 0, dcOffset 0, correlation 1, counts 0.
// The index is clamped to 0..5.
LoudnessReading genreTargetReading(int genre) noexcept;

// The largest tonal correction of a band, and the smaller one that dense material (see
// isDenseSource) takes.
constexpr float kCorrectionLimitDb = 2.5f;
constexpr float kDenseCorrectionLimitDb = 1.5f;

// Loud material with little crest: crest below 7 dB and loudness above -12 LUFS. It has
// little left to give, so its processing is held back.
bool isDenseSource(const LoudnessReading& measured) noexcept;

// Profile of a measured reading against a target reading (a genre target or a reference
// file's reading). Without a target, or with a target whose band energies sum to 1e-10 or
// less, the "GENERAL" shares are the target. Material quieter than -65 LUFS or with no
// frames yields the empty, invalid profile. Computed in double, stored as float.
ChannelProfile computeProfile(const LoudnessReading& measured,
                              const std::optional<LoudnessReading>& target = std::nullopt) noexcept;

// The profile a master is steered by: computeProfile, with every band correction of a
// dense source held within kDenseCorrectionLimitDb.
ChannelProfile computeSourceProfile(const LoudnessReading& measured, const LoudnessReading& target) noexcept;

// Whether a band's correction sits at the limit it may reach (kCorrectionLimitDb, or
// kDenseCorrectionLimitDb for a dense source): the target asked for more than it got.
bool correctionAtLimit(float correctionDb, bool dense) noexcept;

} // namespace kelvora
