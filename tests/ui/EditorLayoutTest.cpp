/*
 * Checks the geometry shared by drawing and input: window pixels to canvas units, knob hit areas
 * and dials, meter and progress lengths, and the emblem. Most tests call one function with fixed
 * numbers. The stretched window test joins the parts instead, taking button positions from
 * buildPageFrame, mapping them through toCanvas and pressing them on an EditorModel, so a control
 * drawn in one place and hit-tested in another fails there.
 */
#include "EditorFrame.hpp"
#include "EditorLayout.hpp"
#include "EditorModel.hpp"
#include "ParameterTable.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvora;

TEST(EditorLayout, WindowLimitsAndPointerMapping)
{
    EXPECT_EQ(minimumWindowSize(1.0).minimumWidth, 720u);
    EXPECT_EQ(minimumWindowSize(1.0).minimumHeight, 525u);
    EXPECT_EQ(minimumWindowSize(2.0).minimumWidth, 1440u);
    EXPECT_EQ(minimumWindowSize(2.0).minimumHeight, 1050u);
    EXPECT_EQ(minimumWindowSize(1.25).minimumWidth, 900u);
    EXPECT_EQ(minimumWindowSize(1.5).minimumHeight, 787u); // 787.5 truncated

    // Each axis is scaled on its own: 420 * 960 / 840 = 480 and 306 * 700 / 612 = 350.
    const CanvasPoint p = toCanvas(420, 306, 840, 612);
    EXPECT_FLOAT_EQ(p.x, 480.0f);
    EXPECT_FLOAT_EQ(p.y, 350.0f);
}

// In a window stretched away from 960:700, the pixel where a control is drawn
// maps back onto that control, for every button of both pages.
TEST(EditorLayout, StretchedWindowPressesLandOnDrawnControls)
{
    const double sizes[][2] = {{840, 612}, {1400, 612}, {840, 1000}, {1280, 1024}};
    for (int page : {0, 1}) {
        EditorState s;
        s.page = page;
        for (const FrameItem& item : buildPageFrame(s)) {
            if (item.kind != FrameItem::Kind::button)
                continue;
            for (const auto& size : sizes) {
                // Centre of the drawn button in window pixels.
                const double px = (item.x + item.width / 2) * size[0] / kCanvasWidth;
                // Buttons share one height, so the vertical centre uses kButtonHeight, while the
                // width comes from the item.
                const double py = (item.y + kButtonHeight / 2) * size[1] / kCanvasHeight;
                const CanvasPoint c = toCanvas(px, py, size[0], size[1]);
                // A new model per press keeps results apart; a report opened by one press would
                // otherwise swallow the next.
                EditorModel m;
                m.state.page = page;
                m.state.referencePath = "/r.wav";
                const bool handled = m.press(kLeftButton, c.x, c.y);
                // Some buttons queue no command and just change the page, the report or the view,
                // so any of these counts as a reaction. The tab of the current page still counts,
                // because it queues a stop of playback.
                const bool acted = !m.takeCommands().empty() || m.state.page != page || m.state.reportOpen ||
                                   m.state.dynamicsView;
                EXPECT_TRUE(handled && acted) << item.text << " page " << page << " at " << size[0] << "x"
                                              << size[1];
            }
        }
    }
}

TEST(EditorLayout, KnobTablesAndHitOrder)
{
    ASSERT_EQ(kToneKnobCount, 11u);
    ASSERT_EQ(kDynamicsKnobCount, 4u);
    EXPECT_EQ(hitKnob(activeKnobSet(false), 478, 465)->param, uint32_t(kTarget));
    EXPECT_EQ(hitKnob(activeKnobSet(true), 160, 355)->param, uint32_t(kLowControl));
    // The same point is OBJETIVO LUFS in the tone set and empty in the dynamics set, so hit tests
    // must use the set on screen.
    EXPECT_EQ(hitKnob(activeKnobSet(true), 478, 465), nullptr);
    EXPECT_STREQ(hitKnob(activeKnobSet(false), 842, 465)->label, "SALIDA");
}

TEST(EditorLayout, KnobDialGeometry)
{
    struct Case { uint32_t param; float value; float n; int lit; };
    // Position is the share of the parameter's range, and the lit count is that share of 20 ticks,
    // rounded down. For kBass, (0 + 6) / 12 = 0.5 lights 10; for kCeiling, 0.68 * 20 = 13.6 lights
    // 13.
    const Case cases[] = {
        {kBass, -6.0f, 0.0f, 0},
        {kBass, 6.0f, 1.0f, 20},
        {kBass, 0.0f, 0.5f, 10},
        {kBass, 9.0f, 1.0f, 20},  // beyond the range draws at the end
        {kCeiling, -1.3f, 0.68f, 13},
        {kWidth, 130.0f, 1.0f, 20},
    };
    for (const Case& c : cases) {
        const float n = knobPosition(c.param, c.value);
        EXPECT_NEAR(n, c.n, 1e-6) << c.param << " " << c.value;
        EXPECT_EQ(knobLitTicks(n), c.lit) << c.param << " " << c.value;
    }
    const double pi = 3.14159265358979323846;
    // The dial sweeps 1.5 pi, or 270 degrees, between its two ends.
    EXPECT_NEAR(knobAngle(0.0f), 0.75 * pi, 1e-9);
    EXPECT_NEAR(knobAngle(1.0f), 2.25 * pi, 1e-9);
}

TEST(EditorLayout, MeterAndProgress)
{
    EXPECT_EQ(meterFillLength(-90.0f), 0.0f);
    EXPECT_EQ(meterFillLength(-60.0f), 0.0f);
    // The meter spreads -60 to 0 dB over 320 units, so -30 gives 160. Levels outside that range
    // stop at the ends, and NaN draws nothing.
    EXPECT_FLOAT_EQ(meterFillLength(-30.0f), 160.0f);
    EXPECT_EQ(meterFillLength(0.0f), 320.0f);
    EXPECT_EQ(meterFillLength(6.0f), 320.0f);
    EXPECT_EQ(meterFillLength(NAN), 0.0f);
    EXPECT_FLOAT_EQ(progressFillEnd(100.0f), 912.0f);
    // The result is an x coordinate, so 0% gives the bar's left edge, 48, rather than zero.
    EXPECT_FLOAT_EQ(progressFillEnd(0.0f), 48.0f);
}

TEST(EditorLayout, EmblemFitsItsBox)
{
    for (int which : {0, 1}) {
        const EmblemPolygon poly = emblemPolygon(which);
        // Lower bounds are tested along with upper ones, so a corner pushed left of or above the
        // canvas origin fails too.
        for (const CanvasPoint& c : poly.corners) {
            // Local frame scaled by 0.25 at 50, 22: within about 40 x 55 canvas units.
            EXPECT_GE(c.x, 0.0f);
            EXPECT_LE(c.x, 160.0f);
            EXPECT_GE(c.y, 0.0f);
            EXPECT_LE(c.y, 220.0f);
        }
    }
}
