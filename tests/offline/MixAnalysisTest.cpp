// Mix analysis on generated material and the diagnosis text from constructed readings.
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kelvora {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// Stereo buffer from a per-frame generator of (left, right).
ensemble::Audio makeAudio(uint32_t rate, std::size_t frames, const std::function<std::pair<float, float>(std::size_t)>& f)
{
    // Samples are interleaved, so frame i occupies indices 2i and 2i + 1, and the buffer holds
    // twice as many floats as frames. Passing 0 frames gives an empty buffer that still carries
    // its sample rate.
    ensemble::Audio a;
    a.sampleRate = rate;
    a.samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto [l, r] = f(i);
        a.samples[2 * i] = l;
        a.samples[2 * i + 1] = r;
    }
    return a;
}

MixAnalysis analyse(const ensemble::Audio& a)
{
    // The flag starts cleared and the progress value is thrown away, so tests that only want the
    // measurements need not set them up. CancellationAndProgress calls analyseMix directly because
    // it has to inspect both.
    CancelFlag cancel{0};
    ProgressValue progress{0.0f};
    return analyseMix(a, cancel, progress);
}

// A plausible analysed mix: every warning off, PUNTO DE PARTIDA.
MixAnalysis typicalAnalysis()
{
    // The inputs carry one digit more than the text prints, so the exact-text test also checks
    // rounding: -14.26 becomes -14.3, -0.44 becomes -0.4 and 3.24 becomes 3.2. Other tests copy
    // this mix and change a field or two, so moving a value here across a warning threshold would
    // break them as well.
    MixAnalysis a;
    a.reading.integratedLufs = -14.26f;
    a.reading.samplePeakDb = -1.04f;
    a.reading.crestDb = 11.5f;
    // The energies are fractions of the whole, and the expected text shows them cut rather than
    // rounded to whole percents: 0.246 prints as 24, 0.259 as 25, 0.349 as 34 and 0.146 as 14. The
    // printed figures therefore add up to 97, not 100.
    a.reading.bandEnergy[0] = 0.246;
    a.reading.bandEnergy[1] = 0.259;
    a.reading.bandEnergy[2] = 0.349;
    a.reading.bandEnergy[3] = 0.146;
    a.reading.correlation = 0.853;
    // 1323000 frames are 30 s at 44.1 kHz, in step with the duration set below. A count of 0 would
    // switch the diagnosis to its short text, as NothingAudibleGivesTheShortText shows.
    a.reading.frames = 1323000;
    a.durationSeconds = 30.0;
    a.balanceDb = -0.44;
    a.sectionVariationLu = 3.24f;
    a.audibleSections = 10;
    return a;
}

TEST(MixAnalysis, TypicalDiagnosisTextIsExact)
{
    // Comparing the whole string fixes line order, separators and line ends along with the
    // numbers. For the bass correction, 10*log10(53.5 / 24.6) is about 3.4 dB and half of that
    // prints as +1.7; the highs would get about -4.0 dB without the limit.
    EXPECT_EQ(formatDiagnosis(typicalAnalysis(), 3),
              "DIAGNOSTICO DE LA MEZCLA\n"
              "Duracion 30.0 s | Genero elegido: POP\n"
              "Sonoridad -14.3 LUFS | Pico de muestra -1.0 dBFS\n"
              "Cresta 11.5 dB | Correlacion 0.85 | Balance L/R -0.4 dB\n"
              "Variacion entre tramos de 3 s: 3.2 LU (10 tramos audibles; no es LRA certificada).\n"
              "PUNTO DE PARTIDA: probar Equilibrar; compara con Conservar a igual volumen.\n"
              "Energia orientativa graves/medios bajos/medios/agudos: 24 / 25 / 34 / 14 %\n"
              // Against the POP row 53.5 / 25.9 / 18.3 / 2.3 %: half the level difference, the
              // highs held at -2.5 dB.
              "Correccion tonal (graves/medios bajos/medios/agudos): +1.7 / +0.0 / -1.4 / -2.5 dB\n"
              "El genero orienta el perfil; no se detecta con certeza ni determina un objetivo obligatorio.\n");
}

TEST(MixAnalysis, ToneCorrectionLineIsSignedWithOneDecimal)
{
    struct Case {
        float db[4];
        const char* values;
    };
    const Case cases[] = {
        {{-1.23f, 0.44f, 0.76f, 2.5f}, "-1.2 / +0.4 / +0.8 / +2.5"},
        // What rounds to zero is +0.0 whatever its sign; the limits print as they are.
        {{0.0f, -0.04f, 0.04f, -2.5f}, "+0.0 / +0.0 / +0.0 / -2.5"},
        {{0.06f, -0.06f, 1.449f, -1.5f}, "+0.1 / -0.1 / +1.4 / -1.5"},
    };
    // The labels are the same for each row, so a failure points at the sign or the rounding of one
    // of the four values. 1.449 must print as +1.4: rounding it in two steps, first to 1.45, could
    // give +1.5.
    for (const Case& c : cases)
        EXPECT_EQ(formatToneCorrection(c.db),
                  std::string("Correccion tonal (graves/medios bajos/medios/agudos): ") + c.values + " dB");

    // Given a profile, the diagnosis prints its corrections rather than the genre's.
    ChannelProfile steered;
    // Only one band is set, and the other three are expected at +0.0. The correction that the
    // genre would give this mix, +1.7 in the bass, would therefore show at once if the profile
    // argument were ignored.
    steered.bandCorrectionDb[1] = -0.7f;
    EXPECT_NE(formatDiagnosis(typicalAnalysis(), 3, steered)
                  .find("Correccion tonal (graves/medios bajos/medios/agudos): +0.0 / -0.7 / +0.0 / +0.0 dB\n"
                        "El genero orienta"),
              std::string::npos);
}

TEST(MixAnalysis, NothingAudibleGivesTheShortText)
{
    const std::string shortText =
        "DIAGNOSTICO DE LA MEZCLA\nNo hay musica suficiente. Comprueba el archivo y su nivel.\n";
    // Two independent conditions lead to the short text: a loudness under -60 LUFS, or no frames
    // at all. Each is tried alone on an otherwise good mix, then a default-constructed analysis is
    // tried too.
    MixAnalysis quiet = typicalAnalysis();
    quiet.reading.integratedLufs = -60.5f;
    MixAnalysis noFrames = typicalAnalysis();
    noFrames.reading.frames = 0;
    EXPECT_EQ(formatDiagnosis(quiet, 0), shortText);
    EXPECT_EQ(formatDiagnosis(noFrames, 0), shortText);
    EXPECT_EQ(formatDiagnosis(MixAnalysis{}, 0), shortText);
    MixAnalysis atEdge = typicalAnalysis();
    // Exactly -60.0 LUFS still gets the full diagnosis, so the lower limit is inclusive here.
    atEdge.reading.integratedLufs = -60.0f;
    EXPECT_NE(formatDiagnosis(atEdge, 0), shortText);
}

TEST(MixAnalysis, WarningsAndStartingPointFollowTheirThresholds)
{
    const std::string fullScale = "REVISAR: muestras cerca de 0 dBFS.";
    const std::string negative = "REVISAR: correlacion negativa.";
    const std::string balance = "REVISAR: diferencia global L/R mayor de 3 dB.";
    const std::string dc = "DC: desplazamiento medido.";
    const std::string prudence = "PRUDENCIA: fuente densa.";
    const std::string start = "PUNTO DE PARTIDA:";
    struct Case {
        const char* name;
        std::function<void(MixAnalysis&)> change;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Each row changes the typical mix just enough to cross one threshold or to sit exactly on it.
    // The comparisons are strict: a balance of 3.0 dB, a DC offset of 0.002 and a loudness of
    // -12.0 LUFS do not trigger. Decisions use the unrounded values, so a balance of 3.05 warns
    // although it prints as 3.0, and a correlation of -0.004 warns although it prints as -0.00.
    const std::vector<Case> cases = {
        {"typical", [](MixAnalysis&) {}, {start}, {fullScale, negative, balance, dc, prudence}},
        {"near full scale", [](MixAnalysis& a) { a.reading.nearFullScaleSamples = 1; }, {fullScale}, {}},
        {"balance exactly 3", [](MixAnalysis& a) { a.balanceDb = 3.0; }, {}, {balance}},
        {"balance 3.05", [](MixAnalysis& a) { a.balanceDb = 3.05; }, {balance, "Balance L/R 3.0 dB"}, {}},
        {"balance -3.05", [](MixAnalysis& a) { a.balanceDb = -3.05; }, {balance}, {}},
        {"dc left 0.003", [](MixAnalysis& a) { a.dcLeft = 0.003; }, {dc}, {}},
        {"dc right -0.003", [](MixAnalysis& a) { a.dcRight = -0.003; }, {dc}, {}},
        {"dc exactly 0.002", [](MixAnalysis& a) { a.dcLeft = 0.002; a.dcRight = -0.002; }, {}, {dc}},
        {"correlation -0.004", [](MixAnalysis& a) { a.reading.correlation = -0.004; },
         {negative, "Correlacion -0.00 |"}, {}},
        {"dense -11.9 / 6.9", [](MixAnalysis& a) { a.reading.integratedLufs = -11.9f; a.reading.crestDb = 6.9f; },
         {prudence}, {start}},
        {"-12.0 / 6.9 is not dense", [](MixAnalysis& a) { a.reading.integratedLufs = -12.0f; a.reading.crestDb = 6.9f; },
         {start}, {prudence}},
        {"crest 7.0 is not dense", [](MixAnalysis& a) { a.reading.integratedLufs = -9.0f; a.reading.crestDb = 7.0f; },
         {start}, {prudence}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row keeps one row's change from leaking into the next.
        MixAnalysis a = typicalAnalysis();
        c.change(a);
        const std::string text = formatDiagnosis(a, 0);
        for (const std::string& line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << c.name << ": missing " << line << "\n" << text;
        for (const std::string& line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << c.name << ": unexpected " << line << "\n" << text;
    }

    // All four warnings at once keep their order.
    MixAnalysis all = typicalAnalysis();
    all.reading.nearFullScaleSamples = 5;
    all.reading.correlation = -0.2;
    all.balanceDb = 4.0;
    all.dcRight = 0.01;
    const std::string text = formatDiagnosis(all, 0);
    // find gives npos, the largest size_t, for a text that is absent. If one of the four warnings
    // were missing, its position could not be smaller than the next one and the chain below would
    // fail.
    const std::size_t a = text.find(fullScale), b = text.find(negative), c = text.find(balance), d = text.find(dc),
                      e = text.find(start);
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << text;
}

TEST(MixAnalysis, GenreNamesAreClampedToTheTable)
{
    // Indices below the table take its first name and those above take its last, so -1 reads
    // GENERAL and 7 reads ELECTRONICA. The search includes the line end, so a name that merely
    // starts the same way does not pass.
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, "GENERAL"}, {0, "GENERAL"}, {1, "URBANO"}, {2, "TRAP / RAP"},
        {4, "ACUSTICO"}, {5, "ELECTRONICA"}, {7, "ELECTRONICA"}};
    for (const auto& [genre, name] : cases)
        EXPECT_NE(formatDiagnosis(typicalAnalysis(), genre).find("Genero elegido: " + name + "\n"), std::string::npos)
            << genre;
}

TEST(MixAnalysis, SectionsAreThreeSecondsAndTheLastShortOneCounts)
{
    // 10.5 s at 48 kHz: three full sections and one of 24000 frames, all audible.
    const auto tone = makeAudio(48000, 504000, [](std::size_t i) {
        // A sine of peak 0.3 on both channels lies near -10.5 LUFS, far above the -60 LUFS limit
        // for sections. At 48 kHz a section has 144000 frames, so 504000 frames make three full
        // ones and leave 72000 frames, or 1.5 s.
        const float v = static_cast<float>(0.3 * std::sin(kTwoPi * 997.0 * i / 48000.0));
        return std::pair{v, v};
    });
    const MixAnalysis a = analyse(tone);
    EXPECT_EQ(a.audibleSections, 4u);
    EXPECT_NEAR(a.sectionVariationLu, 0.0f, 0.05f);
    EXPECT_DOUBLE_EQ(a.durationSeconds, 10.5);

    // Same length but silent after 9 s: the last section is judged and dropped.
    const auto gated = makeAudio(48000, 504000, [](std::size_t i) {
        // Frame 432000 is exactly the end of the third section, so the silence fills the short
        // fourth one and does not touch the others.
        const float v = i < 432000 ? static_cast<float>(0.3 * std::sin(kTwoPi * 997.0 * i / 48000.0)) : 0.0f;
        return std::pair{v, v};
    });
    EXPECT_EQ(analyse(gated).audibleSections, 3u);

    // 2.5 s: a single section, no spread.
    const auto shortTone = makeAudio(48000, 120000, [](std::size_t i) {
        const float v = static_cast<float>(0.3 * std::sin(kTwoPi * 997.0 * i / 48000.0));
        return std::pair{v, v};
    });
    const MixAnalysis s = analyse(shortTone);
    EXPECT_EQ(s.audibleSections, 1u);
    // With one section the highest and lowest entries are the same value, so the spread is exactly
    // zero and needs no tolerance.
    EXPECT_EQ(s.sectionVariationLu, 0.0f);
}

// Three-second sections of a 997 Hz stereo sine, one per level: a sine of peak A reads
// close to 20*log10(A) LUFS.
ensemble::Audio sineSections(const std::vector<double>& levelsLufs)
{
    // Integer division by 3 * rate, 132300 frames, picks the level: frame 132299 still uses the
    // first and frame 132300 the second. A level of -20 gives a peak of 0.1. The sine phase runs
    // on across the boundaries, and just the amplitude steps.
    const uint32_t rate = 44100;
    return makeAudio(rate, levelsLufs.size() * 3 * rate, [&](std::size_t i) {
        const double amp = std::pow(10.0, levelsLufs[i / (3 * rate)] / 20.0);
        const float v = static_cast<float>(amp * std::sin(kTwoPi * 997.0 * i / rate));
        return std::pair{v, v};
    });
}

TEST(MixAnalysis, SectionVariationUsesTheTenthAndNinetiethPercentiles)
{
    // Sections at -20, -18, -16, -14 and -12 LUFS (shuffled): m = 4, entries 3 and 0, 6 LU.
    const MixAnalysis a = analyse(sineSections({-16.0, -12.0, -20.0, -14.0, -18.0}));
    // Sorted, entry 3 is -14 and entry 0 is -20, which gives 6 LU. Interpolated percentiles would
    // give 6.4 and the full range 8, both outside the tolerance, so this pins the way the entries
    // are picked.
    EXPECT_EQ(a.audibleSections, 5u);
    EXPECT_NEAR(a.sectionVariationLu, 6.0f, 0.05f);
}

TEST(MixAnalysis, OnlySectionsLouderThanMinus60LufsCount)
{
    // Sections at -57, -63, -57 and -75 LUFS: the two at -57 count, with no spread.
    const MixAnalysis a = analyse(sineSections({-57.0, -63.0, -57.0, -75.0}));
    // Had the section at -63 been counted, the number of sections would be 3 and the spread would
    // no longer be zero.
    EXPECT_EQ(a.audibleSections, 2u);
    EXPECT_NEAR(a.sectionVariationLu, 0.0f, 0.05f);
}

TEST(MixAnalysis, MonoSilenceAndDcAreMeasuredPerChannel)
{
    const uint32_t rate = 44100;
    const auto mono = makeAudio(rate, 4 * rate, [&](std::size_t i) {
        // Four seconds of 220 Hz are 880 whole cycles, so the sine averages out and the 0.001
        // offset is what remains as DC. Identical channels allow exact comparisons for the balance
        // and for the two offsets.
        const float v = static_cast<float>(0.25 * std::sin(kTwoPi * 220.0 * i / rate) + 0.001);
        return std::pair{v, v};
    });
    const MixAnalysis m = analyse(mono);
    EXPECT_EQ(m.balanceDb, 0.0);
    EXPECT_NEAR(m.reading.correlation, 1.0, 1e-9);
    EXPECT_EQ(m.dcLeft, m.dcRight);
    EXPECT_NEAR(m.dcLeft, 0.001, 1e-4);

    const auto offsetLeft = makeAudio(rate, 4 * rate, [&](std::size_t i) {
        const float s = static_cast<float>(0.25 * std::sin(kTwoPi * 220.0 * i / rate));
        // The offset sits on the left alone and above the 0.002 limit, while the right is the same
        // sine at half the level. A positive balance therefore means the left is louder, here by
        // about 6.02 dB, enough for both warnings checked below.
        return std::pair{s + 0.003f, 0.5f * s};
    });
    const MixAnalysis d = analyse(offsetLeft);
    EXPECT_NEAR(d.dcLeft, 0.003, 1e-4);
    EXPECT_NEAR(d.dcRight, 0.0, 1e-4);
    EXPECT_NEAR(d.balanceDb, 20.0 * std::log10(2.0), 0.05); // right is 6 dB down
    const std::string text = formatDiagnosis(d, 0);
    EXPECT_NE(text.find("DC: desplazamiento medido."), std::string::npos);
    EXPECT_NE(text.find("REVISAR: diferencia global L/R"), std::string::npos);

    const auto silence = makeAudio(rate, 4 * rate, [](std::size_t) { return std::pair{0.0f, 0.0f}; });
    const MixAnalysis s = analyse(silence);
    // Silence has no finite level in decibels. The reading stops at -90 LUFS, and the balance is
    // reported as 0 instead of the result of dividing zero by zero.
    EXPECT_EQ(s.reading.integratedLufs, -90.0f);
    EXPECT_EQ(s.audibleSections, 0u);
    EXPECT_EQ(s.balanceDb, 0.0);
    EXPECT_EQ(formatDiagnosis(s, 0),
              "DIAGNOSTICO DE LA MEZCLA\nNo hay musica suficiente. Comprueba el archivo y su nivel.\n");
}

TEST(MixAnalysis, CancellationAndProgress)
{
    const uint32_t rate = 44100;
    const auto tone = makeAudio(rate, 4 * rate, [&](std::size_t i) {
        const float v = static_cast<float>(0.25 * std::sin(kTwoPi * 440.0 * i / rate));
        return std::pair{v, v};
    });
    // The flag is set before the call and stays set for the second one. Each entry point reports
    // cancellation with its own text, so both are checked.
    CancelFlag cancel{1};
    ProgressValue progress{-1.0f};
    try {
        analyseMix(tone, cancel, progress);
        FAIL() << "no cancellation";
    } catch (const OfflineError& e) {
        EXPECT_STREQ(e.what(), "Analisis cancelado.");
    }
    try {
        measureBuffer(tone, cancel, progress, 40.0f, 44.0f);
        FAIL() << "no cancellation";
    } catch (const OfflineError& e) {
        EXPECT_STREQ(e.what(), "Trabajo cancelado.");
    }

    // The same flag has to be cleared before it is reused, or the calls below would throw too.
    // Progress is a percentage of the whole job: the analysis ends within 20, and measureBuffer
    // fills the range passed to it, here 40 to 44.
    cancel.store(0);
    analyseMix(tone, cancel, progress);
    EXPECT_GT(progress.load(), 15.0f);
    EXPECT_LE(progress.load(), 20.0f);
    const LoudnessReading r = measureBuffer(tone, cancel, progress, 40.0f, 44.0f);
    EXPECT_GT(progress.load(), 43.0f);
    EXPECT_LE(progress.load(), 44.0f);
    EXPECT_EQ(r.frames, 4u * rate);
}

} // namespace
} // namespace kelvora
