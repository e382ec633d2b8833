/*
 * Compares the results of the editor's text functions with exact expected strings and values:
 * names and hints cut to a byte limit, numbers set into captions, a report wrapped into lines, and
 * an info text split into values and a message. The number and info checks sit in two helpers
 * because they run twice, once in the locale the process starts with and once under a decimal
 * comma. The helpers use only EXPECT macros, so a mismatch is reported and the run still reaches
 * the step that puts the classic locale back.
 */
#include "EditorText.hpp"

#include "DecimalCommaLocale.hpp"

#include <gtest/gtest.h>

#include <climits>

using namespace kelvora;

namespace {

void checkNumberFormats();
void checkInfoParsing();

} // namespace

TEST(EditorText, BaseNameAndEllipsize)
{
    struct Case { const char* path; const char* base; };
    const Case cases[] = {
        {"/home/u/mezcla.wav", "mezcla.wav"},
        {"C:\\mix\\tema.wav", "tema.wav"},
        {"a/b\\c.wav", "c.wav"},
        {"solo.wav", "solo.wav"},
        {"/musica/", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(baseName(c.path), c.base) << c.path;

    // 42 bytes is the longest name kept whole; at 43 it is cut to 39 bytes plus three dots, which
    // makes 42 again.
    const std::string n42(42, 'a'), n43(43, 'b');
    EXPECT_EQ(mixNameLine("/x/" + n42), n42);
    EXPECT_EQ(mixNameLine("/x/" + n43), std::string(39, 'b') + "...");
    // A path ending in a slash gives an empty name, not the prompt, which belongs to an entirely
    // empty path.
    EXPECT_EQ(mixNameLine("/x/"), "");
    EXPECT_EQ(mixNameLine(""), "Carga tu mezcla estereo o mono (WAV).");

    // The limit of 38 bytes applies to the name without its prefix: 39 bytes become 35 plus three
    // dots.
    EXPECT_EQ(referenceLine("/r/" + std::string(38, 'r')), "Referencia: " + std::string(38, 'r'));
    EXPECT_EQ(referenceLine("/r/" + std::string(39, 'r')), "Referencia: " + std::string(35, 'r') + "...");
    EXPECT_EQ(referenceLine(""), "Perfil tonal equilibrado");

    // A cut inside a two-byte character keeps the character out rather than half of it.
    const std::string accented = std::string(38, 'x') + "\xC3\xB1" + std::string(10, 'y');
    // The 50 bytes exceed 42, and a cut at 39 would split the two-byte character, so it moves back
    // to 38.
    EXPECT_EQ(ellipsize(accented, 42, 39), std::string(38, 'x') + "...");
}

TEST(EditorText, BottomHintPrefersEditorMessage)
{
    const char* fallback = "Conservar, Equilibrar o Impactar: tres resultados para comparar a igual volumen.";
    EXPECT_EQ(bottomHintLine("", ""), fallback);
    EXPECT_EQ(bottomHintLine("", "Diagnostico listo."), "Diagnostico listo.");
    // The first argument wins when both are set; the fallback needs both to be empty.
    EXPECT_EQ(bottomHintLine("Mezcla cargada.", "Diagnostico listo."), "Mezcla cargada.");
    // 118 bytes still fit; 119 become 115 plus three dots, 118 again.
    EXPECT_EQ(bottomHintLine(std::string(118, 'm'), ""), std::string(118, 'm'));
    EXPECT_EQ(bottomHintLine(std::string(119, 'm'), ""), std::string(115, 'm') + "...");
}

TEST(EditorText, NumberFormats)
{
    checkNumberFormats();
}

namespace {

void checkNumberFormats()
{
    // Indices 1, 6, 7 and 10 show a sign and one decimal, even for zero; 0 and 5 show a rounded
    // whole number without a sign.
    EXPECT_EQ(formatKnobValue(1, 0.0f), "+0.0");
    EXPECT_EQ(formatKnobValue(6, -12.0f), "-12.0");
    EXPECT_EQ(formatKnobValue(7, -1.3f), "-1.3");
    EXPECT_EQ(formatKnobValue(10, 2.96f), "+3.0");
    EXPECT_EQ(formatKnobValue(0, 70.0f), "70");
    EXPECT_EQ(formatKnobValue(5, 129.6f), "130");
    EXPECT_EQ(formatMeterCaption("ENTRADA", -90.0f, -90.0f), "ENTRADA  -90.0 dBFS  /  -90.0 LUFS");
    // 3.25 is exact in binary, so it is a true tie and goes to the even digit, 3.2; 185.25 and
    // 1.25 below behave the same.
    EXPECT_EQ(formatMeterCaption("SALIDA", 3.25f, -9.04f), "SALIDA  3.2 dBFS  /  -9.0 LUFS");
    EXPECT_EQ(formatLimiterValue(2.36f), "2.4 dB");
    EXPECT_EQ(formatReductionLine(1.25f, 0.0f, 0.5f, 0.93f),
              "Graves -1.2 dB | Dureza -0.0 dB | Recorte 0.5 dB | Correlacion +0.93");
    EXPECT_EQ(formatPositionLine(42.4f, 185.25f, true), "42% / 185.2 s / GENERAR");
    EXPECT_EQ(formatPositionLine(0.0f, 0.0f, false), "0% / 0.0 s");
    EXPECT_EQ(formatAnalysisLine(55.0f), "Analisis: 55%  |  Latencia 5 ms + 16 muestras  |  Picos de muestra");
    EXPECT_EQ(formatSeekFraction(0.5), "0.50000000");
    EXPECT_STREQ(genreLabel(2.0f), "TRAP / RAP");
    EXPECT_STREQ(genreLabel(5.0f), "ELECTRONICA");
    EXPECT_STREQ(genreLabel(0.0f), "GENERAL");
}

} // namespace

TEST(EditorText, ReportWrapping)
{
    EXPECT_TRUE(wrapReport("").empty());
    // A newline ends a line instead of opening another, so a trailing one adds nothing, while a
    // blank line in the middle is kept.
    EXPECT_EQ(wrapReport("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(wrapReport("a\n"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(wrapReport("\n"), (std::vector<std::string>{""}));

    // 150 bytes, last space within the first 112 at position 100.
    std::string spaced(150, 'x');
    spaced[40] = ' ';
    spaced[100] = ' ';
    spaced[120] = ' ';
    auto lines = wrapReport(spaced);
    ASSERT_EQ(lines.size(), 2u);
    // The break takes the space at 100, not the one at 40 or the one at 120, and drops it: 100 + 1
    // + 49 = 150.
    EXPECT_EQ(lines[0], spaced.substr(0, 100));
    EXPECT_EQ(lines[1], spaced.substr(101));
    EXPECT_EQ(lines[1].size(), 49u);

    // 200 bytes without a space: 111 + 89, no byte lost.
    std::string solid(200, 'y');
    // Cycling letters make a lost, doubled or swapped byte visible when the pieces are joined
    // again.
    for (std::size_t i = 0; i < solid.size(); ++i)
        solid[i] = static_cast<char>('a' + i % 26);
    lines = wrapReport(solid);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 111u);
    EXPECT_EQ(lines[0] + lines[1], solid);

    // Exactly 111 bytes stay whole; 112 bytes with a space at 111 break there.
    EXPECT_EQ(wrapReport(std::string(111, 'q')).size(), 1u);
    std::string edge(112, 'q');
    edge[111] = ' ';
    lines = wrapReport(edge);
    // The space at 111 is used up by the break, and the empty rest still counts as a line.
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(111, 'q'), ""}));
}

TEST(EditorText, InfoParsing)
{
    checkInfoParsing();
}

// Hosts built on Qt switch the process to the user's locale; under a decimal comma the editor
// must still write "." and read the DSP object's info text, which always has ".".
TEST(EditorText, NumbersUnderADecimalCommaLocale)
{
    // Stops the test if the locale cannot be set, since the checks would then pass without having
    // met a decimal comma.
    ASSERT_TRUE(kelvora_test::useDecimalCommaLocale());
    checkNumberFormats();
    checkInfoParsing();
    // The locale belongs to the whole process, so later tests would inherit the comma without
    // this.
    kelvora_test::useClassicLocale();
}

namespace {

void checkInfoParsing()
{
    // The last three of the nine values are the ones compared by name; `count` is how many values
    // could be read, and a value that was not reached stays 0.
    struct Case {
        const char* text;
        int count, profileValid, recommended, verified;
        bool hasMessage;
        const char* message;
    };
    // The message begins after exactly one blank behind the ninth value, so a second blank belongs
    // to it, and it ends at the first newline. `hasMessage` tells an empty message from a text
    // that broke off before it.
    const Case cases[] = {
        // A fresh DSP object: nine values, each followed by a blank, and an empty message.
        {"0 0 0 0 1 0 0 1 0 ", 9, 0, 1, 0, true, ""},
        {"5 100 12.5 185.25 0 1 1 2 1 Tres propuestas listas. Recomendada: IMPACTAR.", 9, 1, 2, 1, true,
         "Tres propuestas listas. Recomendada: IMPACTAR."},
        {"2 33.3333 0 0 1 0 1 1 0 Generando propuesta 2 de 3. El original se conserva.", 9, 1, 1, 0, true,
         "Generando propuesta 2 de 3. El original se conserva."},
        {"6 0 0 0 1 0 0 1 0 linea uno\nlinea dos", 9, 0, 1, 0, true, "linea uno"},
        {"1 0 0 0 1 0 0 1 0  dos blancos", 9, 0, 1, 0, true, " dos blancos"},
        {"2 50 0 0 1 0 1", 7, 1, 0, 0, false, ""},
        {"", 0, 0, 0, 0, false, ""},
        {"basura", 0, 0, 0, 0, false, ""},
        // Numbers beyond the range of int (or not numbers at all) keep to its limits.
        {"0 0 0 0 1 0 1e300 -7e18 9.5e9 x", 9, INT_MAX, INT_MIN, INT_MAX, true, "x"},
        {"0 0 0 0 1 0 nan -inf 1 x", 9, 0, INT_MIN, 1, true, "x"},
    };
    for (const Case& c : cases) {
        const InfoItems items = parseInfo(c.text);
        EXPECT_EQ(items.itemCount, c.count) << c.text;
        EXPECT_EQ(items.profileValid, c.profileValid) << c.text;
        EXPECT_EQ(items.recommendedProposal, c.recommended) << c.text;
        EXPECT_EQ(items.masterVerified, c.verified) << c.text;
        EXPECT_EQ(items.hasMessage, c.hasMessage) << c.text;
        EXPECT_EQ(items.message, c.message) << c.text;
    }
}

} // namespace
