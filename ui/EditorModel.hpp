#pragma once
// The editor's state and everything it does with input, host callbacks, idle
// polls and dialog answers, without a window. Actions towards the host come out
// as plain EditorCommand records, in the order the editor shell must perform them
// (editParameter, setParameterValue, setState, openFileBrowser). Pointer
// positions handed in are already in canvas units.
#include "EditorLayout.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

constexpr uint32_t kEditorParameterCount = 39;

// The four file dialogs; `none` until one has been opened.
enum class DialogKind { none, loadMix, loadReference, exportMaster, saveReport };

// What the native file dialog of a kind is opened with.
struct DialogSpec {
    bool saving;
    const char* title;
    const char* defaultName; // nullptr for open dialogs
};
DialogSpec dialogSpec(DialogKind kind) noexcept;

// One action towards the host. `index`/`value` serve gestures and parameter writes,
// `key`/`text` state commands, `dialog` the file dialog to open.
struct EditorCommand {
    enum class Kind { beginGesture, endGesture, setParameter, setState, openDialog };
    Kind kind = Kind::setState;
    uint32_t index = 0;
    float value = 0.0f;
    std::string key;
    std::string text;
    DialogKind dialog = DialogKind::none;

    static EditorCommand gesture(uint32_t index, bool started);
    static EditorCommand parameter(uint32_t index, float value);
    static EditorCommand state(const char* key, std::string text);
    static EditorCommand open(DialogKind kind);
};

bool operator==(const EditorCommand& a, const EditorCommand& b);

// Everything the editor shows, as plain members; `values` holds all 39 parameters by
// index, `page` 0 is the channel page, `dragParam` -1 means no drag.
struct EditorState {
    std::array<float, kEditorParameterCount> values{};
    int page = 1; // 0 = channel page, 1 = file page
    DialogKind dialogKind = DialogKind::none;
    int dragParam = -1;
    float dragStartY = 0.0f;
    float dragStartValue = 0.0f;
    int recommendedProposal = 1;
    bool recommendationValid = false;
    bool profileReady = false;
    std::string sourcePath;
    std::string referencePath;
    std::string statusText;
    std::string infoText;
    std::string reportText;
    bool reportOpen = false;
    int reportScroll = 0;
    bool dynamicsView = false;

    EditorState();
    bool isOn(uint32_t index) const noexcept { return values[index] > 0.5f; }
    bool filePage() const noexcept { return page == 1; }
};

// Mouse buttons in the framework's numbering: left 1, right 2, middle 3 (X11 itself numbers the
// right button 3, and the framework renumbers it).
constexpr int kLeftButton = 1;
constexpr int kRightButton = 2;

constexpr int kReportVisibleLines = 21;

// The editor's behaviour over EditorState. Commands queue up until the shell takes them.
class EditorModel {
public:
    EditorState state;

    // Pointer input; each returns whether the event was handled.
    bool press(int button, float cx, float cy);
    bool release();
    bool motion(float cy);
    bool scroll(float cx, float cy, float deltaY);

    // Host callbacks.
    void parameterChanged(uint32_t index, float value);
    void programLoaded(uint32_t index);
    void stateChanged(const char* key, const char* value);

    // Idle poll: all parameters and the info text as read from the DSP object.
    void applyPolledParameters(const float* values, uint32_t count);
    void applyInfo(const std::string& infoText);
    // While the overlay is open the idle tick fetches the report for the page shown.
    bool wantsReport() const noexcept { return state.reportOpen; }
    bool wantsFileReport() const noexcept { return state.filePage(); }
    void applyReport(std::string text) { state.reportText = std::move(text); }

    // Dialog answer; null when cancelled. Returns whether anything changed.
    bool dialogAnswer(const char* path);

    // Limits reportScroll to the wrapped report and returns its lines.
    std::vector<std::string> clampReportScroll();

    std::vector<EditorCommand> takeCommands();
    const std::vector<EditorCommand>& pendingCommands() const noexcept { return commands; }

private:
    std::vector<EditorCommand> commands;

    void setParameterLocal(uint32_t index, float value);
    void toggleParameter(uint32_t index);
    void openDialog(DialogKind kind);
    void openReport(const char* placeholder);
    void dropReference();
    bool pressOverlay(int button, float cx, float cy);
    bool pressControls(float cx, float cy);
    bool pressKnob(int button, float cx, float cy);
};

} // namespace kelvora
