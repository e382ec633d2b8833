// Kelvora Master's editor window on the framework's NanoVG UI. This shell only
// moves data: pointer pixels become canvas units for EditorModel, the commands the
// model emits become editParameter / setParameterValue / setState / file dialogs,
// idle ticks copy the DSP object's values in, and each frame paints the item list
// that EditorFrame builds from the editor state.
#include "DistrhoUI.hpp"

#include "EditorFrame.hpp"
#include "EditorLayout.hpp"
#include "EditorModel.hpp"
#include "EditorTheme.hpp"
#include "MasterAccess.hpp"

#include <cmath>

START_NAMESPACE_DISTRHO

using kelvora::EditorCommand;
using kelvora::FrameItem;
using kelvora::Rgb;

// Input handlers and dialog answers let the model queue commands and then drain the queue through
// runCommands. Host callbacks and idle ticks just update the model and send nothing back, which
// keeps a value coming from the host from being echoed to it.
class MasterUI : public UI {
public:
    // The `false` given to the base class turns off the framework's own scaling and minimum size,
    // since both are set in the body.
    MasterUI()
        : UI(kelvora::kEditorWidth, kelvora::kEditorHeight, false)
    {
        // Registers the DejaVu Sans font that onNanoDisplay selects by name; without it there
        // would be no font to draw text with.
        loadSharedResources();
        // An explicit size reaches the framework unscaled; on a scaled display the
        // window opens at the default size times the display's scale factor.
        const double scaleFactor = getScaleFactor();
        if (scaleFactor != 1.0)
            setSize(static_cast<uint>(kelvora::kEditorWidth * scaleFactor),
                    static_cast<uint>(kelvora::kEditorHeight * scaleFactor));
        const kelvora::WindowLimits limits = kelvora::minimumWindowSize(scaleFactor);
        // The aspect ratio is kept because drawing scales x and y separately and would otherwise
        // distort. Automatic scaling stays off, as the limits were already computed for this scale
        // factor.
        setGeometryConstraints(limits.minimumWidth, limits.minimumHeight, true, false, false);
    }

protected:
    // ---- host callbacks and idle polling -----------------------------------

    void parameterChanged(uint32_t index, float value) override
    {
        model.parameterChanged(index, value);
        repaint();
    }

    void programLoaded(uint32_t index) override
    {
        model.programLoaded(index);
        repaint();
    }

    void stateChanged(const char* key, const char* value) override
    {
        // No repaint is requested here; the change becomes visible with the one at the end of the
        // next idle tick.
        model.stateChanged(key, value);
    }

    // Pulls values straight from the DSP object, which works when it lives in the same process as
    // the editor. When no object is available, the model keeps its last values and the window is
    // still repainted.
    void uiIdle() override
    {
        if (kelvora::MasterAccess* dsp = kelvora::MasterAccess::fromInstancePointer(getPluginInstancePointer())) {
            float polled[kelvora::kEditorParameterCount];
            for (uint32_t i = 0; i < kelvora::kEditorParameterCount; ++i)
                polled[i] = dsp->readParameter(i);
            model.applyPolledParameters(polled, kelvora::kEditorParameterCount);
            model.applyInfo(dsp->readInfo());
            // Fetching the report is limited to the time the overlay is open. The page is asked
            // for on each tick, so the text follows the page shown.
            if (model.wantsReport())
                model.applyReport(dsp->readReport(model.wantsFileReport()));
        }
        repaint();
    }

    void uiFileBrowserSelected(const char* filename) override
    {
        // A cancelled dialog arrives as null and is passed on, as the model decides what the
        // answer means. When nothing changed, neither commands nor a repaint follow.
        if (!model.dialogAnswer(filename))
            return;
        runCommands();
        repaint();
    }

    // ---- pointer input ------------------------------------------------------

    bool onMouse(const MouseEvent& ev) override
    {
        const kelvora::CanvasPoint c = toCanvas(ev.pos.getX(), ev.pos.getY());
        // A release carries neither button nor position to the model, so it can end a drag
        // wherever the pointer is by then.
        const bool handled = ev.press ? model.press(static_cast<int>(ev.button), c.x, c.y) : model.release();
        return finishInput(handled);
    }

    bool onMotion(const MotionEvent& ev) override
    {
        const kelvora::CanvasPoint c = toCanvas(ev.pos.getX(), ev.pos.getY());
        // Only the vertical position matters, since knobs are dragged up and down.
        return finishInput(model.motion(c.y));
    }

    bool onScroll(const ScrollEvent& ev) override
    {
        const kelvora::CanvasPoint c = toCanvas(ev.pos.getX(), ev.pos.getY());
        return finishInput(model.scroll(c.x, c.y, static_cast<float>(ev.delta.getY())));
    }

    // ---- drawing ------------------------------------------------------------

    void onNanoDisplay() override
    {
        using namespace kelvora::theme;
        save();
        // From here on everything is drawn in canvas units, whatever the window size. toCanvas
        // uses the same window size for the pointer, so clicks land on what is painted.
        scale(getWidth() / kelvora::kCanvasWidth, getHeight() / kelvora::kCanvasHeight);
        // Set once for the whole frame; drawText changes just size, alignment and colour.
        fontFace(NANOVG_DEJAVU_SANS_TTF);

        fillRoundedRect(0, 0, kelvora::kCanvasWidth, kelvora::kCanvasHeight, backgroundColor);
        fillRoundedRect(18, 16, 924, 668, panelColor);
        drawEmblem();

        // Items are painted in list order, and the overlay after the page, so later ones cover
        // earlier ones.
        for (const FrameItem& item : kelvora::buildPageFrame(model.state))
            drawItem(item);
        if (model.state.reportOpen)
            for (const FrameItem& item : kelvora::buildOverlayFrame(model))
                drawItem(item);

        restore();
    }

private:
    kelvora::EditorModel model;

    kelvora::CanvasPoint toCanvas(double x, double y) const
    {
        return kelvora::toCanvas(x, y, getWidth(), getHeight());
    }

    // Commands are run even when the event was not handled, so nothing the model queued waits for
    // a later event. The result goes back to the framework, which uses it to decide whether the
    // event is consumed.
    bool finishInput(bool handled)
    {
        runCommands();
        if (handled)
            repaint();
        return handled;
    }

    void runCommands()
    {
        // takeCommands returns its own vector, so a host call that leads back into the model
        // cannot disturb this loop. The order must be kept: a parameter write belongs between the
        // begin and end of its gesture.
        for (const EditorCommand& c : model.takeCommands()) {
            switch (c.kind) {
            case EditorCommand::Kind::beginGesture:
                editParameter(c.index, true);
                break;
            case EditorCommand::Kind::endGesture:
                editParameter(c.index, false);
                break;
            case EditorCommand::Kind::setParameter:
                setParameterValue(c.index, c.value);
                break;
            case EditorCommand::Kind::setState:
                setState(c.key.c_str(), c.text.c_str());
                break;
            case EditorCommand::Kind::openDialog: {
                const kelvora::DialogSpec dialogOptions = kelvora::dialogSpec(c.dialog);
                FileBrowserOptions options;
                options.saving = dialogOptions.saving;
                options.title = dialogOptions.title;
                options.defaultName = dialogOptions.defaultName;
                // This opens the dialog without delivering a path; the answer comes later through
                // uiFileBrowserSelected.
                openFileBrowser(options);
                break;
            }
            }
        }
    }

    // The uint8_t members promote to int, which selects the Color constructor taking 0..255 rather
    // than the float one taking 0..1.
    static Color toColor(Rgb c) { return Color(c.r, c.g, c.b); }

    void fillRoundedRect(float x, float y, float w, float h, Rgb color)
    {
        // Starts a fresh path; without it NanoVG would fill the earlier shapes again in this
        // colour.
        beginPath();
        roundedRect(x, y, w, h, kelvora::kCornerRadius);
        fillColor(toColor(color));
        fill();
    }

    void strokeLine(float x1, float y1, float x2, float y2, float width, Rgb color)
    {
        beginPath();
        moveTo(x1, y1);
        lineTo(x2, y2);
        strokeColor(toColor(color));
        strokeWidth(width);
        stroke();
    }

    void drawText(const std::string& s, float x, float y, float size, kelvora::TextAlign align, Rgb color)
    {
        if (s.empty())
            return;
        int horizontal = ALIGN_LEFT;
        if (align == kelvora::TextAlign::centre)
            horizontal = ALIGN_CENTER;
        else if (align == kelvora::TextAlign::right)
            horizontal = ALIGN_RIGHT;
        fontSize(size);
        // `y` is the vertical middle of the text, while `x` is its left edge, centre or right edge
        // depending on `align`.
        textAlign(horizontal | ALIGN_MIDDLE);
        fillColor(toColor(color));
        text(x, y, s.c_str(), nullptr);
    }

    // The fields of FrameItem change meaning with the kind, so a new kind must be matched here and
    // where the items are built.
    void drawItem(const FrameItem& item)
    {
        switch (item.kind) {
        case FrameItem::Kind::button:
            drawButton(item.text, item.active, item.x, item.y, item.width);
            break;
        case FrameItem::Kind::text:
            drawText(item.text, item.x, item.y, item.size, item.align, item.color);
            break;
        case FrameItem::Kind::line:
            // For a line, `width` and `height` hold the end point and `size` the stroke width.
            strokeLine(item.x, item.y, item.width, item.height, item.size, item.color);
            break;
        case FrameItem::Kind::knob:
            // `knob` is dereferenced unchecked, so an item of this kind must point to a KnobSpec
            // that outlives the drawing.
            drawKnob(*item.knob, item.value, item.text);
            break;
        case FrameItem::Kind::meter:
            drawMeter(item.text, item.x, item.value);
            break;
        case FrameItem::Kind::panel:
            fillRoundedRect(item.x, item.y, item.width, item.height, item.color);
            break;
        }
    }

    void drawButton(const std::string& label, bool active, float x, float y, float width)
    {
        using namespace kelvora::theme;
        const float h = kelvora::kButtonHeight;
        fillRoundedRect(x, y + 3, width, h, buttonShadowColor);
        beginPath();
        roundedRect(x, y, width, h, kelvora::kCornerRadius);
        fillPaint(linearGradient(x, y, x, y + h, toColor(active ? buttonActiveTop : buttonIdleTop),
                                 toColor(active ? buttonActiveBottom : buttonIdleBottom)));
        fill();
        // No new path is begun after the fill, so the outline follows the same rounded rectangle.
        strokeColor(toColor(active ? accentColor : buttonIdleOutline));
        strokeWidth(1);
        stroke();
        drawText(label, x + width / 2, y + 16, 11, kelvora::TextAlign::centre, textColor);
    }

    // Paints from back to front: ticks, track, value arc, shadow, body, cap, pointer, value box
    // and label. Changing the order would hide parts, as the shapes overlap.
    void drawKnob(const kelvora::KnobSpec& dial, float value, const std::string& valueText)
    {
        using namespace kelvora::theme;
        const float x = dial.x, y = dial.y, r = dial.radius;
        const float n = kelvora::knobPosition(dial.param, value);
        const int lit = kelvora::knobLitTicks(n);

        for (int i = 0; i < kelvora::kKnobTicks; ++i) {
            // The sweep is divided into 20 steps, so tick 10 sits at its middle and tick 20 at its
            // end.
            const double a = kelvora::kKnobStartAngle + i * kelvora::kKnobSweep / 20.0;
            const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
            // `lit` is the highest lit index, not a count: with 0 the first tick is still
            // coloured.
            strokeLine(x + c * (r + 6), y + s * (r + 6), x + c * (r + 9), y + s * (r + 9), 1,
                       i <= lit ? accentColor : tickUnlitColor);
        }

        const float start = static_cast<float>(kelvora::kKnobStartAngle);
        beginPath();
        arc(x, y, r, start, static_cast<float>(kelvora::kKnobStartAngle + kelvora::kKnobSweep), CW);
        strokeColor(toColor(knobTrackColor));
        strokeWidth(5);
        stroke();

        const float angle = static_cast<float>(kelvora::knobAngle(n));
        // At position 0 there is no value arc and the track shows alone.
        if (n > 0.0f) {
            beginPath();
            arc(x, y, r, start, angle, CW);
            // The loudness target is the one knob whose arc is gold.
            strokeColor(toColor(dial.param == 6 ? goldColor : accentColor));
            strokeWidth(5);
            stroke();
        }

        beginPath();
        // The shadow sits 3 units lower and is 1 unit larger than the body. It reaches y + r - 3
        // where the body ends at y + r - 7, so it shows along the lower edge.
        circle(x, y + 3, r - 6);
        fillColor(toColor(knobShadowColor));
        fill();

        beginPath();
        circle(x, y, r - 7);
        fillPaint(linearGradient(x - r, y - r, x + r, y + r, toColor(knobBodyTop), toColor(knobBodyBottom)));
        fill();
        strokeColor(toColor(knobBodyOutline));
        strokeWidth(1);
        stroke();

        beginPath();
        circle(x, y, r - 12);
        fillPaint(linearGradient(x, y - r, x, y + r, toColor(knobCapTop), toColor(knobCapBottom)));
        fill();

        const float c = std::cos(angle), s = std::sin(angle);
        // The pointer crosses the cap's edge at r - 12; with a radius of 30 it runs from 11 to 20
        // units off the centre.
        strokeLine(x + c * (r - 19), y + s * (r - 19), x + c * (r - 10), y + s * (r - 10), 3, pointerColor);

        // Drawn after the pointer so that the number stays readable when the two overlap. The box
        // spans y + 1 to y + 23, which puts its middle at the text's y + 12.
        fillRoundedRect(x - 31, y + 1, 62, 22, valueBoxColor);
        drawText(valueText, x, y + 12, 14, kelvora::TextAlign::centre, textColor);
        drawText(dial.label, x, y + r + 25, 11, kelvora::TextAlign::centre, mutedColor);
    }

    void drawMeter(const std::string& caption, float x, float peakDb)
    {
        using namespace kelvora::theme;
        // Meters share fixed rows, with the caption at 565 and the bar at 580, so just `x` tells
        // them apart.
        drawText(caption, x, 565, 11, kelvora::TextAlign::left, mutedColor);
        fillRoundedRect(x, 580, 320, 5, meterTrackColor);
        const float length = kelvora::meterFillLength(peakDb);
        if (length > 0.0f)
            fillRoundedRect(x, 580, length, 5, accentColor);
    }

    void drawEmblem()
    {
        // Nested inside the frame's own save, so the offset and quarter scale end at the matching
        // restore and do not shift the items drawn next.
        save();
        translate(50, 22);
        // Scaling after translating leaves the offset in canvas units: a corner at (40, 80) lands
        // at (60, 42).
        scale(0.25f, 0.25f);
        const Rgb colors[2] = {kelvora::theme::textColor, kelvora::theme::accentColor};
        for (int which = 0; which < 2; ++which) {
            const kelvora::EmblemPolygon poly = kelvora::emblemPolygon(which);
            beginPath();
            moveTo(poly.corners[0].x, poly.corners[0].y);
            for (int i = 1; i < kelvora::kEmblemCorners; ++i)
                lineTo(poly.corners[i].x, poly.corners[i].y);
            closePath();
            fillColor(toColor(colors[which]));
            fill();
        }
        restore();
    }

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterUI)
};

// The framework's entry point for creating the editor; the caller takes ownership of the returned
// object.
UI* createUI()
{
    return new MasterUI();
}

END_NAMESPACE_DISTRHO
