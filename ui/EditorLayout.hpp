#pragma once
// Where everything sits on the editor's fixed 960 x 700 design canvas (origin top
// left, y down), and the arithmetic that maps pointer pixels onto it. Positions,
// sizes and radii are canvas units; buttons are given by left edge, top and width.
#include <cstddef>
#include <cstdint>

namespace kelvora {

constexpr float kCanvasWidth = 960.0f;
constexpr float kCanvasHeight = 700.0f;
constexpr unsigned kEditorWidth = 840;
constexpr unsigned kEditorHeight = 612;
constexpr float kButtonHeight = 32.0f;
constexpr float kCornerRadius = 7.0f;

// A point in canvas units.
struct CanvasPoint {
    float x, y;
};

// Pointer pixels to canvas units, stretched independently per axis like the drawing.
CanvasPoint toCanvas(double pointerX, double pointerY, double windowWidth, double windowHeight) noexcept;

// Window sizes in pixels.
struct WindowLimits {
    unsigned minimumWidth, minimumHeight;
};

// Smallest window the editor accepts at a display scale factor (truncated).
WindowLimits minimumWindowSize(double scaleFactor) noexcept;

// One knob: the parameter it edits, its centre and radius in canvas units, its caption.
struct KnobSpec {
    uint32_t param;
    float x, y;
    float radius;
    const char* label;
};

constexpr std::size_t kToneKnobCount = 11;
constexpr std::size_t kDynamicsKnobCount = 4;
extern const KnobSpec toneKnobs[kToneKnobCount];
extern const KnobSpec dynamicsKnobs[kDynamicsKnobCount];

// A knob table in drawing and hit-testing order.
struct KnobSet {
    const KnobSpec* knobs;
    std::size_t count;
};

KnobSet activeKnobSet(bool dynamicsView) noexcept;

// First knob of the set whose centre lies closer than radius + 12, or nullptr.
const KnobSpec* hitKnob(KnobSet set, float cx, float cy) noexcept;

// Knob dial geometry. Angles in radians from +x towards +y (clockwise on screen).
constexpr double kKnobStartAngle = 3.14159265358979323846 * 0.75;
constexpr double kKnobSweep = 3.14159265358979323846 * 1.5;
constexpr int kKnobTicks = 21;

// Value's place on the scale, limited to 0..1.
float knobPosition(uint32_t param, float value) noexcept;
// Ticks 0..litTicks are lit: one at the minimum, all 21 at the maximum.
int knobLitTicks(float position) noexcept;
double knobAngle(float position) noexcept;

// Level meter: fill length of the 320-unit bar for a sample peak (-60..0 dBFS).
float meterFillLength(float peakDb) noexcept;
// Right end of the progress fill for a position percentage (48 at 0, 912 at 100).
float progressFillEnd(float positionPercent) noexcept;

// The emblem: two closed polygons of 14 corners in a local frame that the
// drawing translates to 50, 22 and scales by 0.25 (so 160 x 220 local units).
constexpr int kEmblemCorners = 14;
struct EmblemPolygon {
    CanvasPoint corners[kEmblemCorners];
};
EmblemPolygon emblemPolygon(int which) noexcept;

} // namespace kelvora
