// computeProfile: validity, clamps and band corrections, table-driven.
#include "ChannelProfile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace kelvora;

namespace {

// A plausible measured reading: -14 LUFS, bands in the "GENERAL" proportions.
LoudnessReading musicReading()
{
    LoudnessReading r;
    r.integratedLufs = -14.0f;
    r.samplePeakDb = -1.0f;
    r.crestDb = 9.5f;
    r.correlation = 0.8;
    r.frames = 48000;
    // The row's proportions stay but the sum becomes 0.01 instead of 1, so the energies only match
    // the target after computeProfile has normalised them.
    for (int i = 0; i < 4; ++i) r.bandEnergy[i] = 0.01 * kGenreTargetShares[0][i];
    return r;
}

void expectEmpty(const ChannelProfile& p)
{
    EXPECT_FALSE(p.valid);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.bandShare[i], 0.0f);
        EXPECT_EQ(p.bandCorrectionDb[i], 0.0f);
    }
    EXPECT_EQ(p.dcOffset[0], 0.0f);
    EXPECT_EQ(p.dcOffset[1], 0.0f);
    EXPECT_EQ(p.glueReferenceDb, -16.0f);
    EXPECT_EQ(p.measuredLufs, -90.0f);
    EXPECT_EQ(p.crestDb, 12.0f);
    EXPECT_EQ(p.correlation, 1.0f);
}

} // namespace

TEST(ChannelProfile, QuietOrEmptyReadingsGiveTheEmptyProfile)
{
    struct Row {
        const char* name;
        float lufs;
        uint64_t frames;
        bool valid;
    };
    const Row rows[] = {
        {"silence", -90.0f, 48000, false},
        {"just below -65 LUFS", -65.01f, 48000, false},
        {"at -65 LUFS", -65.0f, 48000, true},
        {"no frames", -14.0f, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoudnessReading r = musicReading();
        r.integratedLufs = row.lufs;
        r.frames = row.frames;
        // Large enough to pass the DC threshold of 0.002, so a rejected reading that still had its
        // offset copied would fail expectEmpty.
        r.dcOffset[0] = 0.01;
        // An explicit, usable target is passed to show that it cannot make a silent or empty
        // reading valid.
        const ChannelProfile p = computeProfile(r, genreTargetReading(1));
        if (row.valid) {
            EXPECT_TRUE(p.valid);
            EXPECT_EQ(p.measuredLufs, row.lufs);
        } else {
            expectEmpty(p);
        }
    }
}

// The glue reference is the loudness minus 2 dB within limits: -25 LUFS gives -27, while -40 would
// give -42 and stops at -32. A DC offset must exceed 0.002 in magnitude to be kept and is then
// limited to 0.05 either way.
TEST(ChannelProfile, CopiedAndClampedScalars)
{
    struct Row {
        float lufs;
        double dc;
        float glueDb;
        float dcOut;
    };
    const Row rows[] = {
        {-8.0f, 0.001, -10.0f, 0.0f},     // glue clamped high; small DC left alone
        {-20.0f, 0.2, -22.0f, 0.05f},     // large DC removed only up to 0.05
        {-40.0f, -0.003, -32.0f, -0.003f}, // glue clamped low; DC just above the threshold kept
        {-12.0f, -0.5, -14.0f, -0.05f},
        {-25.0f, 0.002, -27.0f, 0.0f},    // the threshold itself is not above 0.002
        {-25.0f, 0.0021, -27.0f, 0.0021f}, // just above it: kept as measured
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lufs);
        LoudnessReading r = musicReading();
        r.integratedLufs = row.lufs;
        r.dcOffset[0] = row.dc;
        // The second channel gets the opposite sign, which checks that threshold and limit work on
        // the magnitude and that the channels are not mixed up.
        r.dcOffset[1] = -row.dc;
        const ChannelProfile p = computeProfile(r);
        ASSERT_TRUE(p.valid);
        EXPECT_FLOAT_EQ(p.glueReferenceDb, row.glueDb);
        EXPECT_FLOAT_EQ(p.dcOffset[0], row.dcOut);
        EXPECT_FLOAT_EQ(p.dcOffset[1], -row.dcOut);
        EXPECT_EQ(p.measuredLufs, row.lufs);
        EXPECT_EQ(p.crestDb, 9.5f);
        EXPECT_FLOAT_EQ(p.correlation, 0.8f);
    }
}

// A correction is half the level difference between target share and own share, 5 * log10(target /
// own), limited to 2.5 dB either way. Both sides are shares of their own total, so only
// proportions count. Without a target, or with one whose energy is too small, the GENERAL row is
// used.
TEST(ChannelProfile, BandSharesAndCorrections)
{
    struct Row {
        const char* name;
        double own[4];                       // measured band energies (any scale)
        std::optional<LoudnessReading> target;
        double expectedDb[4];
    };
    LoudnessReading tiny = genreTargetReading(2);
    for (double& b : tiny.bandEnergy) b = 2.5e-11; // sums to 1e-10: not a usable target
    LoudnessReading scaledTrap = genreTargetReading(2);
    for (double& b : scaledTrap.bandEnergy) b *= 1e-3; // a reference's raw energies
    // About 1.505 dB, the correction for a band holding half its target share. A quarter would
    // give 3.01 dB, which is why band 3 of that row expects 2.5.
    const double h = 5.0 * std::log10(2.0);

    const Row rows[] = {
        {"own equals target", {0.542, 0.261, 0.177, 0.020}, std::nullopt, {0, 0, 0, 0}},
        {"scale of the energies does not matter", {5.42, 2.61, 1.77, 0.20}, genreTargetReading(0), {0, 0, 0, 0}},
        // Band 0 at half the target share gets +1.5 dB, band 3 at a quarter is clamped to +2.5.
        // The freed energy goes to bands 1 and 2, which therefore get cut.
        {"half and quarter share",
         {0.271, 0.40, 0.324, 0.005},
         std::nullopt,
         {h, 5.0 * std::log10(0.261 / 0.40), 5.0 * std::log10(0.177 / 0.324), 2.5}},
        {"tiny target falls back to GENERAL", {0.542, 0.261, 0.177, 0.020}, tiny, {0, 0, 0, 0}},
        {"reference energies are normalised", {0.542, 0.261, 0.177, 0.020}, scaledTrap,
         {5.0 * std::log10(0.644 / 0.542), 5.0 * std::log10(0.209 / 0.261), 5.0 * std::log10(0.132 / 0.177),
          5.0 * std::log10(0.015 / 0.020)}},
        {"empty band is floored and clamped", {0.0, 0.3, 0.4, 0.3}, std::nullopt,
         {2.5, 5.0 * std::log10(0.261 / 0.3), 5.0 * std::log10(0.177 / 0.4), -2.5}},
        {"no band energy at all", {0, 0, 0, 0}, std::nullopt, {2.5, 2.5, 2.5, 2.5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoudnessReading r = musicReading();
        double total = 0.0;
        // The assignment inside the sum fills the reading and adds up the total in one pass.
        for (int i = 0; i < 4; ++i) total += (r.bandEnergy[i] = row.own[i]);
        const ChannelProfile p = computeProfile(r, row.target);
        ASSERT_TRUE(p.valid);
        double shareSum = 0.0;
        for (int i = 0; i < 4; ++i) {
            // With no energy at all the shares are expected to be 0, not the NaN that 0 / 0 would
            // give. The corrections then all sit at +2.5 dB, because a share of 0 lies far below
            // any target.
            const double share = total > 0.0 ? row.own[i] / total : 0.0;
            EXPECT_NEAR(p.bandShare[i], share, 1e-6) << "band " << i;
            EXPECT_NEAR(p.bandCorrectionDb[i], std::clamp(row.expectedDb[i], -2.5, 2.5), 1e-5) << "band " << i;
            shareSum += p.bandShare[i];
        }
        // Shares add up to 1 only when there was energy to divide; the all-zero row is left out.
        if (total > 0.0) {
            EXPECT_NEAR(shareSum, 1.0, 1e-6);
        }
    }
}

// A source counts as dense only when it is both loud and low in crest: -10 LUFS with 6 dB
// qualifies, but raising the crest to 7 or dropping the loudness to -12 does not. Dense sources
// have their corrections limited to 1.5 dB instead of 2.5.
TEST(ChannelProfile, DenseSourcesTakeGentlerCorrectionsAndLimitsAreReported)
{
    // Unclamped corrections of about +3.6, -2.1, +1.6 and -1.3 dB: beyond both limits, beyond
    // the dense one only (twice), within both.
    struct Row {
        const char* name;
        float lufs, crestDb;
        float limit;
    };
    const Row rows[] = {
        {"dense: loud and flat", -10.0f, 6.0f, 1.5f},
        {"loud but with crest", -10.0f, 7.0f, 2.5f},
        {"flat but not loud", -12.0f, 6.0f, 2.5f},
    };
    // Both sets add up to 1, so the ratios can be used directly. Band 0 gives 5 * log10(0.30 /
    // 0.0573) = 3.6 dB and band 2 gives 5 * log10(0.40 / 0.192) = 1.59 dB, just over the dense
    // limit.
    const double own[4] = {0.0573, 0.6595, 0.192, 0.0912};
    const double target[4] = {0.30, 0.25, 0.40, 0.05};
    // Only a carrier for the target; its four band energies are overwritten on the next line.
    LoudnessReading t = genreTargetReading(0);
    for (int i = 0; i < 4; ++i) t.bandEnergy[i] = target[i];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoudnessReading r = musicReading();
        r.integratedLufs = row.lufs;
        r.crestDb = row.crestDb;
        for (int i = 0; i < 4; ++i) r.bandEnergy[i] = own[i];
        // The row's limit is either 1.5 or 2.5, so comparing with 2 tells which case is expected.
        const bool dense = row.limit < 2.0f;
        EXPECT_EQ(isDenseSource(r), dense);
        const ChannelProfile p = computeSourceProfile(r, t);
        const ChannelProfile plain = computeProfile(r, t);
        for (int i = 0; i < 4; ++i) {
            const double unclamped = 5.0 * std::log10(target[i] / own[i]);
            EXPECT_NEAR(p.bandCorrectionDb[i], std::clamp(unclamped, -double(row.limit), double(row.limit)), 1e-5);
            // The flag is derived from the clamped value, yet it must agree with whether the
            // unclamped correction reached the limit. That holds for bands 0, 1 and 2 when dense,
            // and for band 0 alone otherwise.
            EXPECT_EQ(correctionAtLimit(p.bandCorrectionDb[i], dense), std::fabs(unclamped) >= row.limit) << i;
            if (!dense) {
                // For other sources the two functions must agree bit for bit, hence no tolerance.
                EXPECT_EQ(p.bandCorrectionDb[i], plain.bandCorrectionDb[i]);
            }
        }
    }
    EXPECT_FALSE(correctionAtLimit(2.49f, false));
    EXPECT_TRUE(correctionAtLimit(-2.5f, false));
    EXPECT_TRUE(correctionAtLimit(1.5f, true));
    // The same 1.5 dB is at the limit for a dense source and well inside it for others, so callers
    // must pass the flag that belongs to the profile.
    EXPECT_FALSE(correctionAtLimit(1.5f, false));
}

TEST(ChannelProfile, GenreTargetsAndNames)
{
    // The six target rows as the calibration on produced music gave them (bench/
    // calibrate-genres.sh): below 150 Hz, 150-600 Hz, 600-4000 Hz, above 4000 Hz.
    struct Row {
        const char* name;
        double shares[4];
    };
    // If kGenreCount grows without a new row here, the extra entries have a null name and zero
    // shares, and the test fails until they are filled in.
    const Row rows[kGenreCount] = {
        {"GENERAL", {0.542, 0.261, 0.177, 0.020}},    {"URBANO", {0.621, 0.212, 0.149, 0.018}},
        {"TRAP / RAP", {0.644, 0.209, 0.132, 0.015}}, {"POP", {0.535, 0.259, 0.183, 0.023}},
        {"ACUSTICO", {0.391, 0.297, 0.289, 0.023}},   {"ELECTRONICA", {0.681, 0.206, 0.101, 0.012}},
    };
    for (int g = 0; g < kGenreCount; ++g) {
        SCOPED_TRACE(rows[g].name);
        const LoudnessReading t = genreTargetReading(g);
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(t.bandEnergy[b], rows[g].shares[b]) << "band " << b;
        EXPECT_STREQ(genreName(g), rows[g].name);
        // Apart from the band energies a target holds neutral values. With -90 LUFS and 0 frames
        // it would be rejected if it were passed as the measured source.
        EXPECT_EQ(t.integratedLufs, -90.0f);
        EXPECT_EQ(t.samplePeakDb, 0.0f);
        EXPECT_EQ(t.crestDb, 0.0f);
        EXPECT_EQ(t.dcOffset[0], 0.0);
        EXPECT_EQ(t.dcOffset[1], 0.0);
        EXPECT_EQ(t.correlation, 1.0);
        EXPECT_EQ(t.frames, 0u);
        EXPECT_EQ(t.nearFullScaleSamples, 0u);
    }
    // Indexes outside the table read its nearest row.
    EXPECT_STREQ(genreName(-1), "GENERAL");
    // There are six rows, so 7 and 9 both read row 5, just as -1 and -3 both read row 0.
    EXPECT_STREQ(genreName(7), "ELECTRONICA");
    EXPECT_EQ(genreTargetReading(-3).bandEnergy[0], 0.542);
    EXPECT_EQ(genreTargetReading(9).bandEnergy[3], 0.012);
}
