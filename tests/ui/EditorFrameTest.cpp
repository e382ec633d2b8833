/*
 * Turns an editor state into a list of drawable items and checks labels, active flags, colours and
 * positions without opening a window. The page tests set fields of an EditorState and pass it to
 * buildPageFrame, while the overlay test passes a whole EditorModel to buildOverlayFrame, which
 * also corrects the model's scroll position. Lookups go by button label or by the exact position
 * of a text and give null when nothing matches, so moving a text on the canvas means changing the
 * coordinates here too.
 */
#include "EditorFrame.hpp"
#include "ParameterTable.hpp"

#include <gtest/gtest.h>

using namespace kelvora;

namespace {

// Labels come back in frame order, so comparing the result with a list checks the sequence of the
// buttons as well as their presence.
std::vector<std::string> buttonLabels(const std::vector<FrameItem>& frame)
{
    std::vector<std::string> labels;
    for (const FrameItem& item : frame)
        if (item.kind == FrameItem::Kind::button)
            labels.push_back(item.text);
    return labels;
}

} // namespace

TEST(EditorFrame, FreshEditorShowsFilePageAndDefaults)
{
    const EditorState s;
    const auto frame = buildPageFrame(s);
    EXPECT_EQ(buttonLabels(frame),
              (std::vector<std::string>{"CANAL MASTER", "ARCHIVO WAV", "ACTIVO", "CARGAR MEZCLA", "ANALIZAR",
                                        "REFERENCIA WAV", "CREAR 3 MASTERS", "EXPORTAR WAV", "CONSERVAR",
                                        "EQUILIBRAR", "IMPACTAR", "GENERAL", "DIAGNOSTICO", "DINAMICA",
                                        "ESCUCHAR WAV", "REPETIR", "ORIGINAL IGUALADO"}));
    EXPECT_TRUE(findButton(frame, "ARCHIVO WAV")->active);
    EXPECT_FALSE(findButton(frame, "CANAL MASTER")->active);
    EXPECT_TRUE(findButton(frame, "ACTIVO")->active);
    EXPECT_TRUE(findButton(frame, "EQUILIBRAR")->active);
    EXPECT_FALSE(findButton(frame, "CONSERVAR")->active);

    // Knob items carry their formatted value as text, so this comparison fixes the order of the
    // knobs and the number format of each: signed with one decimal, or a plain whole number.
    std::vector<std::string> knobValues;
    for (const FrameItem& item : frame)
        if (item.kind == FrameItem::Kind::knob)
            knobValues.push_back(item.text);
    EXPECT_EQ(knobValues, (std::vector<std::string>{"+0.0", "+0.0", "+0.0", "20", "100", "0", "+0.0", "70",
                                                    "-12.0", "-1.3", "+0.0"}));

    EXPECT_EQ(findText(frame, 48, 207)->text, "Carga tu mezcla estereo o mono (WAV).");
    EXPECT_EQ(findText(frame, 48, 225)->text, "Perfil tonal equilibrado");
    EXPECT_EQ(findText(frame, 912, 623)->text, "0% / 0.0 s / GENERAR");
    EXPECT_EQ(findText(frame, 837, 579)->text, "0.0 dB");
    // With both statusText and infoText empty, the bottom line falls back to this fixed hint.
    EXPECT_EQ(findText(frame, 48, 673)->text,
              "Conservar, Equilibrar o Impactar: tres resultados para comparar a igual volumen.");
    // Position 0: the progress track only, no fill.
    int progressLines = 0;
    // Track and fill are both line items at y 651, so counting the lines at that height tells
    // whether a fill was added.
    for (const FrameItem& item : frame)
        if (item.kind == FrameItem::Kind::line && item.y == 651)
            ++progressLines;
    EXPECT_EQ(progressLines, 1);
}

TEST(EditorFrame, LabelsFollowState)
{
    EditorState s;
    // Page 0 is the channel page; a fresh state starts on page 1, the file page.
    s.page = 0;
    s.values[kBypass] = 1;
    s.values[kLearn] = 1;
    s.values[kCompare] = 1;
    s.values[kStyle] = 0;
    s.values[kGenre] = 3;
    s.recommendationValid = true;
    // The suggestion and the choice are separate: style 0 makes CONSERVAR active, while
    // recommendation 2 adds the suffix to IMPACTAR without activating it.
    s.recommendedProposal = 2;
    s.profileReady = true;
    s.dynamicsView = true;
    s.reportOpen = true;
    s.values[kProgress] = 40;
    const auto frame = buildPageFrame(s);

    const FrameItem* bypass = findButton(frame, "BYPASS / ORIGINAL");
    ASSERT_NE(bypass, nullptr);
    // Bypass swaps the label as well as the flag: ACTIVO is lit in a fresh state, and its
    // replacement is unlit.
    EXPECT_FALSE(bypass->active);
    EXPECT_TRUE(findButton(frame, "CANAL MASTER")->active);
    EXPECT_TRUE(findButton(frame, "DETENER ANALISIS")->active);
    EXPECT_TRUE(findButton(frame, "CONSERVAR")->active);
    EXPECT_FALSE(findButton(frame, "IMPACTAR / SUGERIDA")->active);
    EXPECT_NE(findButton(frame, "POP"), nullptr);
    EXPECT_TRUE(findButton(frame, "DIAGNOSTICO")->active);
    EXPECT_TRUE(findButton(frame, "TONO / NIVEL")->active);
    EXPECT_TRUE(findButton(frame, "SUBGRAVE AL CENTRO")->active);
    EXPECT_TRUE(findButton(frame, "USAR REF. TONAL")->active);
    EXPECT_FALSE(findButton(frame, "ESCUCHAR MONO")->active);
    EXPECT_TRUE(findButton(frame, "ORIGINAL IGUALADO (estimado)")->active);
    EXPECT_EQ(findButton(frame, "CARGAR MEZCLA"), nullptr);

    const FrameItem* profile = findText(frame, 646, 171);
    EXPECT_EQ(profile->text, "PERFIL DEL CANAL LISTO");
    EXPECT_EQ(profile->color, theme::accentColor);
    EXPECT_EQ(findText(frame, 376, 624)->text,
              "Analisis: 40%  |  Latencia 5 ms + 16 muestras  |  Picos de muestra");
    // Zero readings keep their fixed signs: a minus for Graves and Dureza, none for Recorte and a
    // plus for Correlacion.
    EXPECT_EQ(findText(frame, 480, 510)->text,
              "Graves -0.0 dB | Dureza -0.0 dB | Recorte 0.0 dB | Correlacion +1.00");

    int knobs = 0;
    for (const FrameItem& item : frame)
        knobs += item.kind == FrameItem::Kind::knob;
    // dynamicsView replaces the eleven tone knobs with the four dynamics knobs.
    EXPECT_EQ(knobs, 4);
}

TEST(EditorFrame, FilePageLinesAndProgress)
{
    EditorState s;
    s.sourcePath = "/home/u/mezcla.wav";
    s.referencePath = "/home/u/ref.wav";
    s.values[kPlay] = 1;
    s.values[kPosition] = 100;
    // With kDirty at 0 the position text loses the "/ GENERAR" ending that the fresh editor shows.
    s.values[kDirty] = 0;
    s.values[kDuration] = 62.5f;
    s.infoText = "Diagnostico listo.";
    auto frame = buildPageFrame(s);
    EXPECT_EQ(findText(frame, 48, 207)->text, "mezcla.wav");
    EXPECT_EQ(findText(frame, 48, 225)->text, "Referencia: ref.wav");
    EXPECT_NE(findButton(frame, "SIN REF."), nullptr);
    EXPECT_TRUE(findButton(frame, "PAUSAR WAV")->active);
    EXPECT_EQ(findText(frame, 912, 623)->text, "100% / 62.5 s");
    EXPECT_EQ(findText(frame, 48, 673)->text, "Diagnostico listo.");
    // The colour test is needed to tell the fill from the track, which lies at the same height.
    const FrameItem* fill = nullptr;
    for (const FrameItem& item : frame)
        if (item.kind == FrameItem::Kind::line && item.y == 651 && item.color == theme::accentColor)
            fill = &item;
    ASSERT_NE(fill, nullptr);
    // For this line item width holds the x where the line ends, not its length: the bar runs from
    // 48 to 912, which is 864 units long, yet 912 is expected at 100%.
    EXPECT_FLOAT_EQ(fill->width, 912.0f);

    // statusText takes precedence over infoText, which is still set from the first half of the
    // test.
    s.statusText = "Mezcla cargada.";
    frame = buildPageFrame(s);
    EXPECT_EQ(findText(frame, 48, 673)->text, "Mezcla cargada.");

    // The shown name is what follows the last slash, so a path that ends in one gives an empty
    // name.
    s.sourcePath = "/home/u/";
    frame = buildPageFrame(s);
    EXPECT_EQ(findText(frame, 48, 207), nullptr); // empty name: nothing drawn
}

TEST(EditorFrame, OverlayLines)
{
    EditorModel m;
    m.state.reportOpen = true;
    m.state.reportText = "";
    auto frame = buildOverlayFrame(m);
    EXPECT_EQ(buttonLabels(frame), (std::vector<std::string>{"GUARDAR INFORME", "CERRAR"}));
    int texts = 0;
    // Report lines are text items as well, so an empty report must leave just the two fixed texts.
    for (const FrameItem& item : frame)
        texts += item.kind == FrameItem::Kind::text;
    EXPECT_EQ(texts, 2); // title and footer only

    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += "linea " + std::to_string(i) + (i == 12 ? "\n\n" : "\n");
    m.state.reportText = thirty; // 31 lines with the empty one after line 12
    // 50 lies past the end on purpose. 21 rows fit, so 31 lines allow a scroll of at most 31 - 21
    // = 10, and building the frame writes that value back into the model.
    m.state.reportScroll = 50;
    m.state.page = 0;
    frame = buildOverlayFrame(m);
    EXPECT_EQ(m.state.reportScroll, 10);
    EXPECT_NE(findButton(frame, "INFORME EN WAV"), nullptr);
    const FrameItem* top = findText(frame, 62, 210);
    EXPECT_EQ(top->text, "linea 10");
    EXPECT_EQ(top->color, theme::accentColor);
    EXPECT_EQ(findText(frame, 62, 229)->text, "linea 11");
    EXPECT_EQ(findText(frame, 62, 229)->color, theme::mutedColor);
    EXPECT_EQ(findText(frame, 62, 267), nullptr); // the empty line keeps its place
    EXPECT_EQ(findText(frame, 62, 286)->text, "linea 13");
    // Rows are 19 units apart. The last line has index 30 because of the empty one, so it sits in
    // row 30 - 10 = 20, at 210 + 20 * 19 = 590.
    EXPECT_EQ(findText(frame, 62, 590)->text, "linea 29");
}
