/*
 * Turns pointer input into changes of the editor state and a queue of commands, and takes in
 * updates that come from outside. Presses go to the overlay if it is open, otherwise to the fixed
 * controls and then to the knobs. User edits change the local state at once and queue matching
 * commands, which takeCommands hands over in order. The synchronisation methods write the state
 * without queuing anything, so an incoming value is not sent back. A knob drag spans several
 * calls: press opens the gesture, motion edits the value and release closes the gesture.
 */
#include "EditorModel.hpp"

#include "EditorText.hpp"
#include "ParameterTable.hpp"

#include <algorithm>
#include <cstring>

namespace kelvora {

namespace {

// Both ends count as inside, and NaN is outside.
bool within(float v, float lo, float hi) noexcept { return v >= lo && v <= hi; }

float parameterRange(uint32_t index) noexcept
{
    return kParameterTable[index].maximum - kParameterTable[index].minimum;
}

bool endsWith(const std::string& text, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    // The size test must come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap round.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

} // namespace

DialogSpec dialogSpec(DialogKind kind) noexcept
{
    switch (kind) {
    case DialogKind::loadMix:
        return {false, "Cargar mezcla WAV", nullptr};
    case DialogKind::loadReference:
        return {false, "Referencia WAV (orienta tono; no copia al artista)", nullptr};
    case DialogKind::exportMaster:
        return {true, "Exportar master WAV 24 bits", "Kelvora-Master.wav"};
    case DialogKind::saveReport:
        return {true, "Guardar diagnostico y verificacion", "Kelvora-Master-Informe.txt"};
    case DialogKind::none:
        break;
    }
    // Reached for none: no title and no suggested name.
    return {false, nullptr, nullptr};
}

// A begin must be followed by an end for the same index, with the edits in between. Fields that a
// factory does not set keep their defaults, which lets operator== compare all of them.
EditorCommand EditorCommand::gesture(uint32_t index, bool started)
{
    EditorCommand c;
    c.kind = started ? Kind::beginGesture : Kind::endGesture;
    c.index = index;
    return c;
}

EditorCommand EditorCommand::parameter(uint32_t index, float value)
{
    EditorCommand c;
    c.kind = Kind::setParameter;
    c.index = index;
    c.value = value;
    return c;
}

EditorCommand EditorCommand::state(const char* key, std::string text)
{
    EditorCommand c;
    c.kind = Kind::setState;
    c.key = key;
    c.text = std::move(text);
    return c;
}

EditorCommand EditorCommand::open(DialogKind kind)
{
    EditorCommand c;
    c.kind = Kind::openDialog;
    c.dialog = kind;
    return c;
}

bool operator==(const EditorCommand& a, const EditorCommand& b)
{
    return a.kind == b.kind && a.index == b.index && a.value == b.value && a.key == b.key && a.text == b.text &&
           a.dialog == b.dialog;
}

EditorState::EditorState()
{
    // The parameter table must have at least kEditorParameterCount entries, in the same index
    // order as values.
    for (uint32_t i = 0; i < kEditorParameterCount; ++i)
        values[i] = kParameterTable[i].defaultValue;
}

// ---- parameter edits -------------------------------------------------------

void EditorModel::setParameterLocal(uint32_t index, float value)
{
    // Limited before both uses, so the local value and the queued one agree. The index is not
    // checked here and must be below kEditorParameterCount.
    const float v = limitParameterValue(index, value);
    state.values[index] = v;
    commands.push_back(EditorCommand::parameter(index, v));
}

void EditorModel::toggleParameter(uint32_t index)
{
    commands.push_back(EditorCommand::gesture(index, true));
    // A value of exactly 0.5 counts as off and becomes 1.
    setParameterLocal(index, state.values[index] <= 0.5f ? 1.0f : 0.0f);
    commands.push_back(EditorCommand::gesture(index, false));
}

void EditorModel::openDialog(DialogKind kind)
{
    // Remembered because dialogAnswer receives only a path and uses this to tell which dialog it
    // belongs to.
    state.dialogKind = kind;
    commands.push_back(EditorCommand::open(kind));
}

void EditorModel::openReport(const char* placeholder)
{
    state.reportOpen = true;
    // A new report starts at the top, whatever the scroll position of the last one was.
    state.reportScroll = 0;
    state.reportText = placeholder;
}

void EditorModel::dropReference()
{
    state.referencePath.clear();
    // The empty text tells the receiver that the reference is gone; clearing only the local path
    // would leave the two sides different.
    commands.push_back(EditorCommand::state("reference", ""));
}

// ---- pointer input ---------------------------------------------------------

bool EditorModel::release()
{
    // A negative dragParam means that no drag is running, so releasing after a button press queues
    // nothing.
    if (state.dragParam < 0)
        return false;
    commands.push_back(EditorCommand::gesture(static_cast<uint32_t>(state.dragParam), false));
    state.dragParam = -1;
    return true;
}

bool EditorModel::press(int button, float cx, float cy)
{
    // Tested first so that controls hidden under the overlay cannot be pressed.
    if (state.reportOpen)
        return pressOverlay(button, cx, cy);
    // Fixed controls take the left button only; a right press goes straight to the knobs, where it
    // resets a value.
    if (button == kLeftButton && pressControls(cx, cy))
        return true;
    return pressKnob(button, cx, cy);
}

bool EditorModel::pressOverlay(int button, float cx, float cy)
{
    // The overlay is modal: every press ends here, whether it does something or not.
    if (button != kLeftButton || !within(cy, 154, 188))
        return true;
    // The edges are tested from right to left, because x >= 610 is also true for the close button.
    // Saving works on the file page only; on the other page the press is just swallowed.
    if (cx >= 795) {
        state.reportOpen = false;
    } else if (cx >= 610 && state.filePage()) {
        openDialog(DialogKind::saveReport);
    }
    return true;
}

// Tests one row at a time, by height first. In most rows a press between two buttons still returns
// true and so never reaches the knobs. False means that no row claimed the point and press() may
// try a knob.
bool EditorModel::pressControls(float cx, float cy)
{
    const bool file = state.filePage();

    if (within(cy, 199, 231)) {
        if (file && within(cx, 382, 482)) {
            dropReference();
        } else if (cx >= 797) {
            // From here the chain runs from right to left and each test relies on the one before.
            // A gap belongs to the button on its left: x 790 lies past the end of the report
            // button at 785 but still opens the report.
            state.dynamicsView = !state.dynamicsView;
        } else if (cx >= 665) {
            openReport("Midiendo...");
        } else if (cx >= 500) {
            commands.push_back(EditorCommand::gesture(kGenre, true));
            // Steps through six genres and wraps: 4 becomes 5, and 5 becomes 0.
            setParameterLocal(kGenre, static_cast<float>((static_cast<int>(state.values[kGenre]) + 1) % 6));
            commands.push_back(EditorCommand::gesture(kGenre, false));
            state.statusText = "Genero orientativo. Vuelve a generar para aplicar el perfil.";
        }
        return true;
    }

    // The view test matters: in the tone view the lower knobs are centred at y 465, and this row
    // would swallow their presses.
    if (state.dynamicsView && within(cy, 455, 487)) {
        if (within(cx, 80, 325)) {
            toggleParameter(kBassMono);
        } else if (within(cx, 352, 597)) {
            toggleParameter(kReferenceUse);
        } else if (within(cx, 624, 869)) {
            toggleParameter(kMono);
            state.statusText = "MONO es escucha: apaga este boton antes del bounce estereo en tu DAW.";
        }
        return true;
    }

    if (within(cy, 107, 139)) {
        if (within(cx, 48, 313)) {
            state.page = 0;
            // Either tab sets kPlay to 0, even the tab of the page already showing.
            setParameterLocal(kPlay, 0.0f);
        } else if (within(cx, 328, 593)) {
            state.page = 1;
            setParameterLocal(kPlay, 0.0f);
        } else if (cx >= 718) {
            toggleParameter(kBypass);
        }
        return true;
    }

    if (within(cy, 155, 187)) {
        // Any press in this row removes the old message, even one that hits no button.
        state.statusText.clear();
        if (!file) {
            if (within(cx, 48, 313))
                toggleParameter(kLearn);
            else if (within(cx, 334, 512))
                openDialog(DialogKind::loadReference);
            else if (within(cx, 525, 625))
                dropReference();
        } else {
            if (within(cx, 48, 203)) {
                openDialog(DialogKind::loadMix);
            } else if (within(cx, 215, 370)) {
                // The request is queued before the report opens with its placeholder; reportText
                // holds that placeholder until it is replaced.
                commands.push_back(EditorCommand::state("analysis", "1"));
                openReport("Analizando...");
            } else if (within(cx, 382, 537)) {
                openDialog(DialogKind::loadReference);
            } else if (within(cx, 549, 721)) {
                commands.push_back(EditorCommand::state("generate", "1"));
                state.statusText.clear();
            } else if (cx >= 733) {
                openDialog(DialogKind::exportMaster);
            }
        }
        return true;
    }

    if (within(cy, 245, 277) && within(cx, 48, 912)) {
        // Each step of 292 covers a button of 280 and the gap after it. x 339 gives 0.997 and so
        // 0, x 340 gives 1, and the right end at 912 gives 2.96 and so 2.
        const int k = static_cast<int>((cx - 48.0f) / 292.0f);
        if (k <= 2) {
            commands.push_back(EditorCommand::gesture(kStyle, true));
            setParameterLocal(kStyle, static_cast<float>(k));
            commands.push_back(EditorCommand::gesture(kStyle, false));
            return true;
        }
    }

    if (within(cy, 608, 640)) {
        if (!file) {
            // The channel page has a single button here, ending at 348; anything left of that edge
            // counts as a hit.
            if (cx <= 348)
                toggleParameter(kCompare);
        } else if (within(cx, 48, 193)) {
            toggleParameter(kPlay);
        } else if (within(cx, 207, 337)) {
            toggleParameter(kLoop);
        } else if (within(cx, 351, 598)) {
            toggleParameter(kCompare);
        }
        return true;
    }

    // The band around the progress line at y 651 is taller than the line, which makes it easier to
    // hit. x 48 to 912 maps to 0 to 1, so x 480 seeks to 0.5, matching progressFillEnd.
    if (file && within(cy, 643, 660) && within(cx, 48, 912)) {
        commands.push_back(EditorCommand::state("seek", formatSeekFraction((cx - 48.0) / 864.0)));
        return true;
    }

    return false;
}

bool EditorModel::pressKnob(int button, float cx, float cy)
{
    if (button != kLeftButton && button != kRightButton)
        return false;
    const KnobSpec* knob = hitKnob(activeKnobSet(state.dynamicsView), cx, cy);
    if (knob == nullptr)
        return false;
    const uint32_t p = knob->param;
    if (button == kLeftButton) {
        // A left press changes no value yet. It stores the starting point and leaves the gesture
        // open until release().
        state.dragParam = static_cast<int>(p);
        state.dragStartY = cy;
        state.dragStartValue = state.values[p];
        commands.push_back(EditorCommand::gesture(p, true));
    } else {
        // A right press resets the knob at once, as a complete gesture with no drag to release.
        commands.push_back(EditorCommand::gesture(p, true));
        setParameterLocal(p, kParameterTable[p].defaultValue);
        commands.push_back(EditorCommand::gesture(p, false));
    }
    return true;
}

// The value is worked out from the start of the drag, not from the last step, so rounding and
// limiting do not add up. Moving up 95 units adds half the range. Going past the limit and back to
// the starting height restores the starting value.
bool EditorModel::motion(float cy)
{
    if (state.dragParam < 0)
        return false;
    const uint32_t p = static_cast<uint32_t>(state.dragParam);
    // 190 canvas units of travel cover the whole range, whatever the knob's size.
    const float v = state.dragStartValue + parameterRange(p) * (state.dragStartY - cy) / 190.0f;
    setParameterLocal(p, v);
    state.statusText.clear();
    return true;
}

bool EditorModel::scroll(float cx, float cy, float deltaY)
{
    if (state.reportOpen) {
        // One wheel unit moves three lines, and fractions are cut: 0.5 moves one line and 0.3
        // none. Only the top is limited here; the lower end depends on the wrapped text and is set
        // in clampReportScroll.
        state.reportScroll = std::max(0, state.reportScroll - static_cast<int>(deltaY * 3.0f));
        return true;
    }
    const KnobSpec* knob = hitKnob(activeKnobSet(state.dynamicsView), cx, cy);
    if (knob == nullptr)
        return false;
    const uint32_t p = knob->param;
    commands.push_back(EditorCommand::gesture(p, true));
    // One wheel unit changes the value by one hundredth of the range. Each call is a complete
    // gesture of its own.
    setParameterLocal(p, state.values[p] + parameterRange(p) * deltaY * 0.01f);
    commands.push_back(EditorCommand::gesture(p, false));
    return true;
}

// ---- synchronisation -------------------------------------------------------

void EditorModel::parameterChanged(uint32_t index, float value)
{
    // Indexes outside the editor's own values are ignored. During a drag, the next motion()
    // overwrites a value stored here, as it works from dragStartValue.
    if (index < kEditorParameterCount)
        state.values[index] = value;
}

// Indexes 0, 1 and 2 match the style values that the proposal buttons write.
void EditorModel::programLoaded(uint32_t index)
{
    // The three programs are the three proposals.
    state.values[kStyle] = static_cast<float>(index);
}

void EditorModel::stateChanged(const char* key, const char* value)
{
    // Null arguments are ignored, and so are keys other than the two below.
    if (key == nullptr || value == nullptr)
        return;
    if (std::strcmp(key, "source") == 0)
        state.sourcePath = value;
    else if (std::strcmp(key, "reference") == 0)
        state.referencePath = value;
}

void EditorModel::applyPolledParameters(const float* values, uint32_t count)
{
    // Stops at the shorter of the two lengths; values beyond count keep what they had.
    for (uint32_t i = 0; i < count && i < kEditorParameterCount; ++i)
        state.values[i] = values[i];
}

void EditorModel::applyInfo(const std::string& infoText)
{
    // Each field is taken only if the text had enough items to contain it. With 7 items only
    // profileReady changes, and the recommendation keeps its earlier value.
    const InfoItems items = parseInfo(infoText);
    if (items.itemCount >= 7)
        state.profileReady = items.profileValid != 0;
    if (items.itemCount >= 8)
        state.recommendedProposal = items.recommendedProposal;
    if (items.itemCount >= 9)
        state.recommendationValid = items.masterVerified != 0;
    if (items.hasMessage)
        state.infoText = items.message;
}

bool EditorModel::dialogAnswer(const char* path)
{
    // Null means that no path was chosen: nothing changes and nothing is queued.
    if (path == nullptr)
        return false;
    std::string chosen = path;
    switch (state.dialogKind) {
    case DialogKind::loadMix:
        state.sourcePath = chosen;
        commands.push_back(EditorCommand::state("source", chosen));
        state.statusText = "Mezcla cargada. Pulsa ANALIZAR para revisar el diagnostico.";
        break;
    case DialogKind::loadReference:
        state.referencePath = chosen;
        commands.push_back(EditorCommand::state("reference", chosen));
        state.statusText = "Analizando referencia tonal para canal y WAV.";
        break;
    case DialogKind::exportMaster:
        // A name without the ending gets it, so "mix" becomes "mix.wav"; a name that already ends
        // in it stays as it is.
        if (!endsWith(chosen, ".wav"))
            chosen += ".wav";
        commands.push_back(EditorCommand::state("export", chosen));
        break;
    case DialogKind::saveReport:
        if (!endsWith(chosen, ".txt"))
            chosen += ".txt";
        commands.push_back(EditorCommand::state("report_export", chosen));
        break;
    case DialogKind::none:
        break;
    }
    return true;
}

std::vector<std::string> EditorModel::clampReportScroll()
{
    std::vector<std::string> lines = wrapReport(state.reportText);
    // The size becomes an int before the subtraction, so a report shorter than the view gives a
    // negative number, which max turns into 0.
    const int maxScroll = std::max(0, static_cast<int>(lines.size()) - kReportVisibleLines);
    state.reportScroll = std::clamp(state.reportScroll, 0, maxScroll);
    return lines;
}

std::vector<EditorCommand> EditorModel::takeCommands()
{
    std::vector<EditorCommand> out;
    // The swap empties the queue, so each command is handed over once, in the order it was queued.
    out.swap(commands);
    return out;
}

} // namespace kelvora
