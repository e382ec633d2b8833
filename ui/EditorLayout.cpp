/*
 * Holds the knob tables and the arithmetic that the frame builder, the hit tests and the drawing
 * share. Pointer positions become canvas units first, then are compared with the knob centres;
 * parameter values become a 0 to 1 position, and from that come ticks and angle. The functions
 * keep no state and work from their arguments and constant tables.
 */
#include "EditorLayout.hpp"

#include "ParameterTable.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

CanvasPoint toCanvas(double pointerX, double pointerY, double windowWidth, double windowHeight) noexcept
{
    // In a window 840 wide, pointer x 420 gives canvas x 480. Both window sizes must be non-zero.
    return {static_cast<float>(pointerX * kCanvasWidth / windowWidth),
            static_cast<float>(pointerY * kCanvasHeight / windowHeight)};
}

WindowLimits minimumWindowSize(double scaleFactor) noexcept
{
    // At scale 1.5 this gives 1080 x 787, the half pixel being dropped. 720 x 525 has the same
    // proportions as the canvas.
    return {static_cast<unsigned>(720.0 * scaleFactor), static_cast<unsigned>(525.0 * scaleFactor)};
}

const KnobSpec toneKnobs[kToneKnobCount] = {
    {kBass, 112, 340, 35, "GRAVES"},
    {kTone, 258, 340, 35, "TONO"},
    {kAir, 404, 340, 35, "AIRE"},
    {kGlue, 550, 340, 35, "COHESION"},
    {kWidth, 696, 340, 35, "ANCHURA"},
    {kCharacter, 842, 340, 35, "CARACTER"},
    {kInput, 112, 465, 32, "ENTRADA"},
    {kAmount, 295, 465, 38, "AUTO TONO"},
    {kTarget, 478, 465, 38, "OBJETIVO LUFS"},
    {kCeiling, 661, 465, 38, "TECHO dBFS"},
    {kOutput, 842, 465, 32, "SALIDA"},
};

const KnobSpec dynamicsKnobs[kDynamicsKnobCount] = {
    {kLowControl, 160, 355, 43, "CONTROL GRAVES"},
    {kHarshControl, 375, 355, 43, "CONTROL DUREZA"},
    {kPunch, 590, 355, 43, "CONSERVAR PEGADA"},
    {kMaximize, 805, 355, 43, "MAXIMIZACION"},
};

KnobSet activeKnobSet(bool dynamicsView) noexcept
{
    return dynamicsView ? KnobSet{dynamicsKnobs, kDynamicsKnobCount} : KnobSet{toneKnobs, kToneKnobCount};
}

const KnobSpec* hitKnob(KnobSet set, float cx, float cy) noexcept
{
    for (std::size_t i = 0; i < set.count; ++i) {
        const KnobSpec& k = set.knobs[i];
        const float d = std::hypot(cx - k.x, cy - k.y);
        // A knob of radius 35 reacts up to 47 units from its centre. Within each table these
        // circles do not overlap, so table order does not change the result.
        if (d < k.radius + 12.0f)
            return &k;
    }
    return nullptr;
}

float knobPosition(uint32_t param, float value) noexcept
{
    if (param >= kParameterCount)
        return 0.0f;
    const ParameterInfo& info = kParameterTable[param];
    const float n = (value - info.minimum) / (info.maximum - info.minimum);
    // Written as a negated test so that NaN also ends at 0.
    if (!(n > 0.0f))
        return 0.0f;
    return std::min(n, 1.0f);
}

int knobLitTicks(float position) noexcept
{
    // Position 0.5 gives 10, which lights ticks 0 to 10; the last tick needs the full 1.0.
    return static_cast<int>(20.0f * position);
}

double knobAngle(float position) noexcept
{
    return kKnobStartAngle + position * kKnobSweep;
}

float meterFillLength(float peakDb) noexcept
{
    // A peak of -15 gives 320 * 0.75 = 240.
    const float length = 320.0f * ((peakDb + 60.0f) / 60.0f);
    if (!(length > 0.0f))
        return 0.0f;
    return std::min(length, 320.0f);
}

float progressFillEnd(float positionPercent) noexcept
{
    return 48.0f + 8.64f * positionPercent;
}

EmblemPolygon emblemPolygon(int which) noexcept
{
    EmblemPolygon p{};
    if (which == 0) {
        // A seven-pointed star: outer and inner corners alternate.
        for (int i = 0; i < kEmblemCorners; ++i) {
            // Starts straight up, as y points down, and turns by a seventh of a half circle; the
            // first corner is (80, 4).
            const double angle = -3.14159265358979323846 / 2.0 + i * 3.14159265358979323846 / 7.0;
            const double radius = (i % 2 == 0) ? 78.0 : 38.0;
            p.corners[i] = {static_cast<float>(80.0 + radius * std::cos(angle)),
                            static_cast<float>(82.0 + radius * std::sin(angle))};
        }
    } else {
        // A level trace under the star: a zig-zag band, top edge out, bottom edge back.
        static const float top[7][2] = {{4, 178}, {30, 150}, {56, 190}, {82, 140}, {108, 186}, {134, 156}, {156, 172}};
        for (int i = 0; i < 7; ++i) {
            p.corners[i] = {top[i][0], top[i][1]};
            // The bottom edge fills the array from the end: corners 0 and 13 share x 4, at y 178
            // and 206, so the outline closes without crossing itself.
            p.corners[13 - i] = {top[i][0], top[i][1] + 28.0f};
        }
    }
    return p;
}

} // namespace kelvora
