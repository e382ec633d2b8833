#pragma once
// One editor frame as an ordered list of things to draw, built from the editor
// state alone. The shell paints the items in order; the background, panel and
// emblem come first and are not listed. Coordinates are canvas units.
#include "EditorLayout.hpp"
#include "EditorModel.hpp"
#include "EditorTheme.hpp"

#include <string>
#include <vector>

namespace kelvora {

// Horizontal text alignment; text is always centred vertically on its y.
enum class TextAlign { left, centre, right };

// One thing to draw; which fields matter depends on `kind` (see the field notes).
struct FrameItem {
    enum class Kind { button, text, line, knob, meter, panel };
    Kind kind = Kind::text;
    std::string text;    // button label, text, meter caption
    bool active = false; // button
    float x = 0, y = 0;  // button left/top, text anchor, line start, panel left/top, meter left
    float width = 0;     // button width, line end x, panel width
    float height = 0;    // line end y, panel height
    float size = 0;      // font size, line width
    TextAlign align = TextAlign::left;
    Rgb color = theme::textColor;
    const KnobSpec* knob = nullptr;
    float value = 0;     // knob value, meter peak
    float loudness = 0;  // meter loudness
};

// Everything below the overlay, in drawing order.
std::vector<FrameItem> buildPageFrame(const EditorState& state);

// The report overlay; limits reportScroll to the wrapped text on the way.
std::vector<FrameItem> buildOverlayFrame(EditorModel& model);

// Lookups over a frame, for the drawing code and for checks.
const FrameItem* findButton(const std::vector<FrameItem>& frame, const std::string& label);
const FrameItem* findText(const std::vector<FrameItem>& frame, float x, float y);

} // namespace kelvora
