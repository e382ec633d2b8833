// Opens Kelvora Master's editor from the built VST3 bundle in a JUCE host on an X
// display (run it under xvfb-run), and checks the real window: pixels of a screen
// grab at known canvas points, and clicks sent with xdotool whose effect shows in
// the next grab and, for the proposal buttons, in the DSP object's `style` (read
// back from the component state, which the plug-in writes from its own values).
// Canvas points are in the editor's 960 x 700 design units and are mapped onto the
// window's actual size, so the same checks run at the default and a resized size.
// A VST3 host keeps the editor's aspect ratio when it resizes it; the unevenly
// stretched window is checked with the standalone build (tests/ui).
// Exit status 0 when every check passed.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "HostChecks.hpp"
#include "ParameterTable.hpp"


#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Rgb {
    int r, g, b;
};

constexpr Rgb kBackground{10, 10, 16};
constexpr Rgb kPanel{18, 18, 27};
constexpr Rgb kAccent{172, 133, 255};
constexpr Rgb kGold{240, 203, 132};
constexpr Rgb kActiveTop{95, 67, 148}, kActiveBottom{57, 41, 88};
constexpr Rgb kIdleTop{44, 45, 58}, kIdleBottom{27, 28, 38};

// A button's body colour `offset` canvas units below its top edge.
Rgb buttonBody(bool active, float offset)
{
    const Rgb top = active ? kActiveTop : kIdleTop, bottom = active ? kActiveBottom : kIdleBottom;
    const float t = offset / 32.0f;
    return {int(top.r + (bottom.r - top.r) * t), int(top.g + (bottom.g - top.g) * t),
            int(top.b + (bottom.b - top.b) * t)};
}

using kelvora_host::failures;

void check(bool ok, const juce::String& what)
{
    kelvora_host::check(ok, what.toStdString());
}

void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

bool runTool(const juce::StringArray& args)
{
    juce::ChildProcess process;
    if (!process.start(args, 0))
        return false;
    process.waitForProcessToFinish(20000);
    return process.getExitCode() == 0;
}

// Audio blocks carry the editor's parameter edits to the DSP object.
struct SilentAudio : juce::Timer {
    explicit SilentAudio(juce::AudioPluginInstance& p) : plugin(p), buffer(2, 512) {}
    void timerCallback() override
    {
        buffer.clear();
        juce::MidiBuffer midi;
        plugin.processBlock(buffer, midi);
    }
    juce::AudioPluginInstance& plugin;
    juce::AudioBuffer<float> buffer;
};

class EditorUnderTest {
public:
    explicit EditorUnderTest(juce::AudioPluginInstance& p) : plugin(p) {}

    // Where the editor's drawing is on the screen, in pixels.
    juce::Rectangle<int> area;

    juce::Point<int> toScreen(float cx, float cy) const
    {
        return {area.getX() + int(cx * area.getWidth() / 960.0f), area.getY() + int(cy * area.getHeight() / 700.0f)};
    }

    bool grab()
    {
        const juce::File file = juce::File::createTempFile(".png");
        const bool ok = runTool({"import", "-window", "root", file.getFullPathName()});
        screen = juce::ImageFileFormat::loadFrom(file);
        // KELVORA_EDITOR_CHECK_GRABS names a folder that keeps every grab, for a look by eye.
        if (const char* keep = std::getenv("KELVORA_EDITOR_CHECK_GRABS"))
            file.copyFileTo(juce::File(juce::String::fromUTF8(keep)).getChildFile("grab-" + juce::String(++grabCount) + ".png"));
        file.deleteFile();
        return ok && screen.isValid();
    }

    Rgb pixel(float cx, float cy) const
    {
        const auto p = toScreen(cx, cy);
        const juce::Colour c = screen.getPixelAt(p.x, p.y);
        return {c.getRed(), c.getGreen(), c.getBlue()};
    }

    static bool near(Rgb got, Rgb expected, int tolerance)
    {
        return std::abs(got.r - expected.r) <= tolerance && std::abs(got.g - expected.g) <= tolerance &&
               std::abs(got.b - expected.b) <= tolerance;
    }

    // The expected look is a settled state: a busy machine may need a few more idle
    // ticks before the window shows it, so a mismatch is grabbed again for a while.
    void expectColour(float cx, float cy, Rgb expected, int tolerance, const juce::String& what)
    {
        Rgb got = pixel(cx, cy);
        for (int attempt = 0; attempt < 15 && !near(got, expected, tolerance); ++attempt) {
            pump(300);
            grab();
            got = pixel(cx, cy);
        }
        check(near(got, expected, tolerance),
              what + " at canvas " + juce::String(cx) + "," + juce::String(cy) + ": got " + juce::String(got.r) +
                  " " + juce::String(got.g) + " " + juce::String(got.b) + ", want " + juce::String(expected.r) +
                  " " + juce::String(expected.g) + " " + juce::String(expected.b));
    }

    // Body colour 4 units below the top, 6 units right of the left edge: clear of label and outline.
    void expectButton(float left, float top, bool active, const juce::String& what)
    {
        expectColour(left + 6, top + 4, buttonBody(active, 4), 10, what + (active ? " active" : " idle"));
    }

    // X11 numbers the buttons left 1, middle 2, right 3; the events travel the real path
    // from the X server through the framework to the editor.
    void click(float cx, float cy, int xButton = 1)
    {
        const auto p = toScreen(cx, cy);
        runTool({"xdotool", "mousemove", "--sync", juce::String(p.x), juce::String(p.y), "click",
                 juce::String(xButton)});
        pump(600);
    }

    // A parameter as the DSP object reports it in its component state ("symbol" NUL value NUL).
    double dspValue(const char* symbol)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation(state);
        const auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), int(state.getSize()));
        if (xml == nullptr || xml->getChildByName("IComponent") == nullptr)
            return -999.0;
        juce::MemoryBlock raw;
        if (!raw.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText()))
            return -999.0;
        const std::string text(static_cast<const char*>(raw.getData()), raw.getSize());
        const std::string key = std::string(1, '\0') + symbol + std::string(1, '\0');
        const auto at = text.find(key);
        if (at == std::string::npos)
            return -999.0;
        return std::atof(text.c_str() + at + key.size());
    }
    int dspStyle() { return static_cast<int>(dspValue("style")); }

    // Writes an input parameter as a host automation lane would (ranges from the one table).
    void setPlain(uint32_t index, float plain)
    {
        const kelvora::ParameterInfo& row = kelvora::kParameterTable[index];
        for (auto* parameter : plugin.getParameters())
            if (parameter->getName(64) == juce::String(row.name))
                parameter->setValueNotifyingHost((plain - row.minimum) / (row.maximum - row.minimum));
        pump(400);
    }

    juce::AudioPluginInstance& plugin;
    juce::Image screen;
    int grabCount = 0;
};

void runChecks(EditorUnderTest& t, const juce::String& size)
{
    const juce::String at = " (" + size + ")";

    check(t.grab(), "screen grab" + at);
    t.expectColour(9, 350, kBackground, 6, "background" + at);
    t.expectColour(930, 420, kPanel, 6, "panel" + at);
    t.expectButton(328, 107, true, "ARCHIVO WAV tab" + at);
    t.expectButton(48, 107, false, "CANAL MASTER tab" + at);
    // OBJETIVO LUFS (478, 465, radius 38) at its default sits at 60 % of its scale;
    // 200 degrees lies on its value arc. TECHO dBFS (661, 465) shows its arc in violet.
    const float sx = -35.71f, sy = -13.0f; // 38 * (cos, sin) of 200 degrees
    t.expectColour(478 + sx, 465 + sy, kGold, 40, "gold value arc of OBJETIVO LUFS" + at);
    t.expectColour(661 + sx, 465 + sy, kAccent, 40, "violet value arc of TECHO dBFS" + at);

    // A right press on a knob restores its default; a middle press does nothing.
    t.setPlain(kelvora::kTarget, -15.0f);
    check(std::abs(t.dspValue("target") + 15.0) < 0.01, "target moved to -15 by the host, reads " +
                                                          juce::String(t.dspValue("target")) + at);
    t.click(478, 465, 2);
    check(std::abs(t.dspValue("target") + 15.0) < 0.01, "middle press leaves target at -15, reads " +
                                                          juce::String(t.dspValue("target")) + at);
    t.click(478, 465, 3);
    for (int attempt = 0; attempt < 20 && std::abs(t.dspValue("target") + 12.0) >= 0.01; ++attempt)
        pump(250);
    check(std::abs(t.dspValue("target") + 12.0) < 0.01, "right press resets target to -12, reads " +
                                                          juce::String(t.dspValue("target")) + at);

    // The report overlay: "DIAGNOSTICO" opens it over the page, "CERRAR" closes it.
    constexpr Rgb kOverlay{24, 23, 35};
    t.click(725, 215);
    check(t.grab(), "screen grab after DIAGNOSTICO" + at);
    t.expectColour(480, 400, kOverlay, 6, "report overlay panel" + at);
    t.expectButton(795, 154, false, "CERRAR button" + at);
    t.click(850, 170);
    check(t.grab(), "screen grab after CERRAR" + at);
    t.expectColour(480, 400, kPanel, 6, "page again after CERRAR" + at);

    t.click(180, 123); // "CANAL MASTER"
    check(t.grab(), "screen grab after CANAL MASTER" + at);
    t.expectButton(48, 107, true, "CANAL MASTER tab after its click" + at);
    t.expectButton(328, 107, false, "ARCHIVO WAV tab after CANAL MASTER" + at);

    t.click(854, 215); // "DINAMICA"
    check(t.grab(), "screen grab after DINAMICA" + at);
    t.expectButton(797, 199, true, "view button after DINAMICA" + at);
    // CONTROL GRAVES (160, 355, radius 43) at its default 40 %: 180 degrees is on its arc.
    t.expectColour(160 - 43, 355, kAccent, 40, "dynamics knob value arc" + at);

    const int before = t.dspStyle();
    const int wanted = before == 2 ? 0 : 2;
    t.click(48 + 292 * wanted + 140, 261);
    for (int attempt = 0; attempt < 20 && t.dspStyle() != wanted; ++attempt)
        pump(250);
    check(t.dspStyle() == wanted, "style in the DSP object went from " + juce::String(before) + " to " +
                                      juce::String(t.dspStyle()) + ", want " + juce::String(wanted) + at);
    check(t.grab(), "screen grab after the proposal" + at);
    t.expectButton(48 + 292.0f * wanted, 245, true, "clicked proposal" + at);

    // Back to the opening state for the next round.
    t.click(854, 215);
    t.click(460, 123); // "ARCHIVO WAV"
    check(t.grab(), "screen grab after ARCHIVO WAV" + at);
    t.expectButton(328, 107, true, "ARCHIVO WAV tab after its click" + at);
}

} // namespace

// The host's "editor" mode: called before JUCE is initialised, since the X atoms
// must exist before the first window does.
int runEditorCheck(const char* bundlePath)
{

    // Without a window manager the atoms JUCE looks up do not exist yet and an X error
    // ends the process; creating them on a connection kept open avoids that.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "WM_CHANGE_STATE", "WM_STATE",
                             "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
                             "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
                             "_NET_WM_ALLOWED_ACTIONS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS",
                             "_WIN_HINTS", "KWM_WIN_DECORATION", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"})
        XInternAtom(display, name, False);
    XSync(display, False);

    int status = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, juce::String::fromUTF8(bundlePath));
        if (found.isEmpty()) {
            std::fprintf(stderr, "no plug-in in %s\n", bundlePath);
            return 2;
        }
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> plugin = format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
        if (plugin == nullptr) {
            std::fprintf(stderr, "cannot load: %s\n", error.toRawUTF8());
            return 2;
        }
        plugin->setPlayConfigDetails(2, 2, 48000.0, 512);
        plugin->prepareToPlay(48000.0, 512);

        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
        if (editor == nullptr) {
            std::fprintf(stderr, "the plug-in has no editor\n");
            return 2;
        }
        editor->addToDesktop(0);
        editor->setTopLeftPosition(0, 0);
        editor->setVisible(true);

        SilentAudio audio(*plugin);
        audio.startTimer(10);
        pump(2000);

        EditorUnderTest t(*plugin);
        t.area = editor->getScreenBounds();
        std::printf("editor window %dx%d\n", editor->getWidth(), editor->getHeight());
        // The framework keeps the 960:700 aspect of its minimum size, so the host may trim a pixel.
        check(std::abs(editor->getWidth() - 840) <= 1 && editor->getHeight() == 612, "default size 840 x 612");
        runChecks(t, juce::String(t.area.getWidth()) + "x" + juce::String(t.area.getHeight()));

        // Resized through the host: the host keeps the aspect ratio.
        editor->setSize(1160, 760);
        pump(1500);
        t.area = editor->getScreenBounds();
        check(t.area.getWidth() > 1000 && t.area.getHeight() > 700, "window grew to " +
              juce::String(t.area.getWidth()) + "x" + juce::String(t.area.getHeight()));
        runChecks(t, juce::String(t.area.getWidth()) + "x" + juce::String(t.area.getHeight()));

        audio.stopTimer();
        editor = nullptr;
        plugin->releaseResources();
        plugin = nullptr;
        status = failures == 0 ? 0 : 1;
    }
    XCloseDisplay(display);
    std::printf("%d failed checks\n", failures);
    return status;
}
