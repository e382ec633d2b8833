/*
 * Turns the editor state into flat lists of draw items and offers lookups over such a list. The
 * page builder only reads the state and chooses items by page and knob view. The overlay builder
 * first limits the report scroll in the model, then lists a panel and the report lines that fit.
 * Both collect items through one small builder, whose push order is the drawing order. Button
 * positions are written here as numbers, and EditorModel::pressControls and pressOverlay test the
 * same areas with numbers of their own, so moving a button means changing both places.
 */
#include "EditorFrame.hpp"

#include "EditorText.hpp"
#include "ParameterTable.hpp"

namespace kelvora {

namespace {

struct FrameBuilder {
    std::vector<FrameItem> items;

    void button(std::string label, bool active, float x, float y, float width)
    {
        FrameItem item;
        item.kind = FrameItem::Kind::button;
        item.text = std::move(label);
        item.active = active;
        item.x = x;
        item.y = y;
        item.width = width;
        items.push_back(std::move(item));
    }

    void text(std::string s, float x, float y, float size, TextAlign align, Rgb color)
    {
        // An empty text draws nothing.
        if (s.empty())
            return;
        FrameItem item;
        item.kind = FrameItem::Kind::text;
        item.text = std::move(s);
        item.x = x;
        item.y = y;
        item.size = size;
        item.align = align;
        item.color = color;
        items.push_back(std::move(item));
    }

    void line(float x1, float y1, float x2, float y2, float width, Rgb color)
    {
        FrameItem item;
        item.kind = FrameItem::Kind::line;
        item.x = x1;
        item.y = y1;
        // The end point is stored as absolute coordinates, not as a length: the separator from x
        // 45 to x 915 has width 915.
        item.width = x2;
        item.height = y2;
        item.size = width;
        item.color = color;
        items.push_back(std::move(item));
    }

    void knob(const KnobSpec& dial, float value)
    {
        FrameItem item;
        item.kind = FrameItem::Kind::knob;
        // The item keeps only a pointer, so the dial must outlive the frame. The knob tables in
        // EditorLayout.cpp are globals and do.
        item.knob = &dial;
        item.value = value;
        item.text = formatKnobValue(dial.param, value);
        items.push_back(std::move(item));
    }

    void meter(const char* caption, float x, float peakDb, float loudnessLufs)
    {
        FrameItem item;
        item.kind = FrameItem::Kind::meter;
        item.text = formatMeterCaption(caption, peakDb, loudnessLufs);
        item.x = x;
        item.value = peakDb;
        item.loudness = loudnessLufs;
        items.push_back(std::move(item));
    }
};

} // namespace

std::vector<FrameItem> buildPageFrame(const EditorState& s)
{
    using namespace theme;
    FrameBuilder f;
    const auto& v = s.values;
    const bool file = s.filePage();

    f.text("Kelvora", 100, 42, 25, TextAlign::left, textColor);
    f.text("MASTER / STUDIO ENGINE", 100, 66, 9, TextAlign::left, mutedColor);
    f.text("0.3.0 BETA", 913, 43, 11, TextAlign::right, mutedColor);
    f.line(45, 90, 915, 90, 1, separatorColor);

    f.button("CANAL MASTER", !file, 48, 107, 265);
    f.button("ARCHIVO WAV", file, 328, 107, 265);
    // The lit state is the reverse of the parameter: the button is active while bypass is off.
    f.button(s.isOn(kBypass) ? "BYPASS / ORIGINAL" : "ACTIVO", !s.isOn(kBypass), 718, 107, 194);

    if (!file) {
        f.button(s.isOn(kLearn) ? "DETENER ANALISIS" : "ANALIZAR 20 s", s.isOn(kLearn), 48, 155, 265);
        f.button("REFERENCIA WAV", false, 334, 155, 178);
        f.button("SIN REF.", false, 525, 155, 100);
        if (s.profileReady)
            f.text("PERFIL DEL CANAL LISTO", 646, 171, 12, TextAlign::left, accentColor);
        else
            f.text("Analiza verso y coro.", 646, 171, 12, TextAlign::left, mutedColor);
        f.text("Referencia opcional: orienta el tono tras analizar el canal.", 48, 211, 11, TextAlign::left,
               mutedColor);
    } else {
        f.button("CARGAR MEZCLA", false, 48, 155, 155);
        f.button("ANALIZAR", false, 215, 155, 155);
        f.button("REFERENCIA WAV", false, 382, 155, 155);
        f.button("CREAR 3 MASTERS", false, 549, 155, 172);
        f.button("EXPORTAR WAV", false, 733, 155, 179);
        f.text(mixNameLine(s.sourcePath), 48, 207, 11, TextAlign::left, textColor);
        f.text(referenceLine(s.referencePath), 48, 225, 10, TextAlign::left, mutedColor);
        // Offered only while a reference is set. It spans x 382 to 482 and so ends before the
        // genre button at 500 in the same row.
        if (!s.referencePath.empty())
            f.button("SIN REF.", false, 382, 199, 100);
    }

    const int style = static_cast<int>(v[kStyle]);
    for (int i = 0; i < 3; ++i) {
        std::string label = proposalLabel(i);
        // The suffix becomes part of the button text, so an exact lookup with findButton must
        // include it for the suggested proposal.
        if (s.recommendationValid && i == s.recommendedProposal)
            label += " / SUGERIDA";
        // Left edges fall at 48, 340 and 632. With a width of 280 this leaves gaps of 12 and ends
        // the row at 912, the right end of the separators.
        f.button(std::move(label), i == style, 48.0f + 292.0f * i, 245, 280);
    }

    f.button(genreLabel(v[kGenre]), false, 500, 199, 150);
    f.button("DIAGNOSTICO", s.reportOpen, 665, 199, 120);
    f.button(s.dynamicsView ? "TONO / NIVEL" : "DINAMICA", s.dynamicsView, 797, 199, 115);

    // pressKnob and scroll ask for the set with the same flag, so the knobs drawn are the ones
    // that react.
    const KnobSet set = activeKnobSet(s.dynamicsView);
    for (std::size_t i = 0; i < set.count; ++i)
        f.knob(set.knobs[i], v[set.knobs[i].param]);

    // These buttons take the height where the tone view has its lower knob row, so they may appear
    // only in the dynamics view.
    if (s.dynamicsView) {
        f.button("SUBGRAVE AL CENTRO", s.isOn(kBassMono), 80, 455, 245);
        f.button("USAR REF. TONAL", s.isOn(kReferenceUse), 352, 455, 245);
        f.button("ESCUCHAR MONO", s.isOn(kMono), 624, 455, 245);
        f.text(formatReductionLine(v[kLowGr], v[kHarshGr], v[kClipGr], v[kCorrelation]), 480, 510, 12,
               TextAlign::centre, mutedColor);
    }

    f.line(48, 535, 912, 535, 1, separatorColor);
    // A full bar is 320 units long, so the meters end at 368 and 728 and leave room for the
    // limiter value centred at 837.
    f.meter("ENTRADA", 48, v[kInPeak], v[kInLufs]);
    f.meter("SALIDA", 408, v[kOutPeak], v[kOutLufs]);
    f.text("LIMITADOR", 837, 558, 10, TextAlign::centre, mutedColor);
    f.text(formatLimiterValue(v[kReduction]), 837, 579, 14, TextAlign::centre, goldColor);

    if (file) {
        f.button(s.isOn(kPlay) ? "PAUSAR WAV" : "ESCUCHAR WAV", s.isOn(kPlay), 48, 608, 145);
        f.button("REPETIR", s.isOn(kLoop), 207, 608, 130);
        f.button("ORIGINAL IGUALADO", s.isOn(kCompare), 351, 608, 247);
        f.text(formatPositionLine(v[kPosition], v[kDuration], s.isOn(kDirty)), 912, 623, 11, TextAlign::right,
               mutedColor);
        // The track goes in first so that the fill covers it. At position 25 the fill runs from 48
        // to 264; at 0 it would have no length and is left out.
        f.line(48, 651, 912, 651, 5, separatorColor);
        if (v[kPosition] > 0.0f)
            f.line(48, 651, progressFillEnd(v[kPosition]), 651, 5, accentColor);
    } else {
        f.button("ORIGINAL IGUALADO (estimado)", s.isOn(kCompare), 48, 608, 300);
        f.text(formatAnalysisLine(v[kProgress]), 376, 624, 11, TextAlign::left, mutedColor);
    }

    f.text(bottomHintLine(s.statusText, s.infoText), 48, 673, 10, TextAlign::left, mutedColor);
    // The list is a member of a local object, so a plain return would copy it; the move avoids
    // that.
    return std::move(f.items);
}

std::vector<FrameItem> buildOverlayFrame(EditorModel& model)
{
    using namespace theme;
    FrameBuilder f;
    // Must run before reportScroll is used below, since scroll() limits it only at the lower end.
    // The returned lines come from the same wrapping that set the limit.
    const std::vector<std::string> lines = model.clampReportScroll();
    const EditorState& s = model.state;

    FrameItem panel;
        panel.kind = FrameItem::Kind::panel;
    panel.x = 40;
    panel.y = 145;
    panel.width = 880;
    panel.height = 515;
    panel.color = overlayColor;
    // Goes in first so that the texts and buttons land on top of it. It covers y 145 to 660, so
    // the page tabs stay visible, yet press() sends their clicks to the overlay too.
    f.items.push_back(panel);

    f.text("DIAGNOSTICO / ANTES Y DESPUES", 62, 171, 16, TextAlign::left, textColor);
    f.button(s.filePage() ? "GUARDAR INFORME" : "INFORME EN WAV", false, 610, 154, 170);
    f.button("CERRAR", false, 795, 154, 105);

    const int count = static_cast<int>(lines.size());
    // An empty report has count 0 and scroll 0, so this test keeps lines[0] from being read.
    if (s.reportScroll < count) {
        // The accent marks the top visible line, whichever report line that is after scrolling.
        // The rest follow at 229, 248, 267 and so on.
        f.text(lines[s.reportScroll], 62, 210, 12, TextAlign::left, accentColor);
        for (int k = 1; k <= kReportVisibleLines - 1 && s.reportScroll + k < count; ++k)
            f.text(lines[s.reportScroll + k], 62, 229.0f + 19.0f * (k - 1), 12, TextAlign::left, mutedColor);
    }

    f.text("Rueda: desplazar informe. Los objetivos medidos no certifican calidad artistica.", 62, 642, 10,
           TextAlign::left, mutedColor);
    return std::move(f.items);
}

// Returns the first button whose label matches exactly, or nullptr. The pointer refers into the
// vector and is valid only while that vector lives unchanged.
const FrameItem* findButton(const std::vector<FrameItem>& frame, const std::string& label)
{
    for (const FrameItem& item : frame)
        if (item.kind == FrameItem::Kind::button && item.text == label)
            return &item;
    return nullptr;
}

// Compares coordinates exactly, so pass the same numbers the builder used. A text that was empty
// was never added and gives nullptr as well.
const FrameItem* findText(const std::vector<FrameItem>& frame, float x, float y)
{
    for (const FrameItem& item : frame)
        if (item.kind == FrameItem::Kind::text && item.x == x && item.y == y)
            return &item;
    return nullptr;
}

} // namespace kelvora
