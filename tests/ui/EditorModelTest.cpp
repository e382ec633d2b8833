/*
 * Drives the editor's input logic without a window or a host. Presses, drags, wheel turns and
 * dialog answers go into an EditorModel, which updates its public state at once and queues
 * EditorCommand values that the tests collect with takeCommands. Taking the commands empties the
 * queue, so the point where a test does so decides which actions its next comparison covers.
 * Parameter edits made by the user are expected inside a gesture begin and end; a knob drag keeps
 * its gesture open until release. Host callbacks at the end travel the other way and write into
 * the state.
 */
#include "EditorModel.hpp"
#include "ParameterTable.hpp"

#include <gtest/gtest.h>

using namespace kelvora;
using Cmd = EditorCommand;

namespace {

// GoogleTest builds a new fixture for each TEST_F, so m starts with default state and an empty
// queue every time.
struct EditorFixture : ::testing::Test {
    EditorModel m;

    // Drops whatever is still queued first, so the result holds just the commands of this press.
    // State is not reset: page, open report and drag carry over from earlier calls in the same
    // test.
    std::vector<Cmd> leftPress(float x, float y)
    {
        m.takeCommands();
        m.press(kLeftButton, x, y);
        return m.takeCommands();
    }
    // The command triple of a switch; value is the new setting, not the one before the press.
    std::vector<Cmd> toggled(uint32_t index, float value)
    {
        return {Cmd::gesture(index, true), Cmd::parameter(index, value), Cmd::gesture(index, false)};
    }
};

} // namespace

TEST_F(EditorFixture, StartsOnFilePageWithDefaults)
{
    EXPECT_EQ(m.state.page, 1);
    EXPECT_FALSE(m.state.dynamicsView);
    EXPECT_FALSE(m.state.reportOpen);
    EXPECT_EQ(m.state.dragParam, -1);
    EXPECT_EQ(m.state.recommendedProposal, 1);
    // Raw indices are used here, so changing the order of the parameters breaks these checks even
    // if the named constants follow along.
    EXPECT_FLOAT_EQ(m.state.values[0], 70.0f);
    EXPECT_FLOAT_EQ(m.state.values[6], -12.0f);
    EXPECT_FLOAT_EQ(m.state.values[7], -1.3f);
    for (uint32_t i : {11u, 22u, 23u, 34u, 38u})
        EXPECT_EQ(m.state.values[i], 1.0f) << i;
    for (uint32_t i : {25u, 26u, 27u, 28u})
        EXPECT_EQ(m.state.values[i], -90.0f) << i;
    EXPECT_TRUE(m.takeCommands().empty());
}

// One press per control of the file page, with the commands it must produce.
TEST_F(EditorFixture, FilePagePresses)
{
    struct Case { float x, y; std::vector<Cmd> commands; };
    // Empty lists are gaps between controls. Seek sends a fraction of the bar with eight decimals:
    // at x 480, (480 - 48) / 864 = 0.5. Picking a proposal sends its full triple even for 1, which
    // is already the choice in a fresh editor.
    const std::vector<Case> cases = {
        {100, 170, {Cmd::open(DialogKind::loadMix)}},
        {300, 170, {Cmd::state("analysis", "1")}},
        {450, 170, {Cmd::open(DialogKind::loadReference)}},
        {600, 170, {Cmd::state("generate", "1")}},
        {900, 170, {Cmd::open(DialogKind::exportMaster)}},
        {383, 210, {Cmd::state("reference", "")}},
        {100, 620, toggled(kPlay, 1)},
        {250, 620, toggled(kLoop, 1)},
        {500, 620, toggled(kCompare, 1)},
        {800, 620, {}},
        {48, 650, {Cmd::state("seek", "0.00000000")}},
        {480, 650, {Cmd::state("seek", "0.50000000")}},
        {912, 655, {Cmd::state("seek", "1.00000000")}},
        {750, 120, toggled(kBypass, 1)},
        {600, 120, {}},
        {334, 260, {Cmd::gesture(kStyle, true), Cmd::parameter(kStyle, 0), Cmd::gesture(kStyle, false)}},
        {340, 260, {Cmd::gesture(kStyle, true), Cmd::parameter(kStyle, 1), Cmd::gesture(kStyle, false)}},
        {912, 260, {Cmd::gesture(kStyle, true), Cmd::parameter(kStyle, 2), Cmd::gesture(kStyle, false)}},
    };
    for (const Case& c : cases) {
        // Toggles depend on the current value, so a model shared between cases would give results
        // that depend on their order.
        EditorModel fresh;
        fresh.press(kLeftButton, c.x, c.y);
        EXPECT_EQ(fresh.takeCommands(), c.commands) << c.x << "," << c.y;
    }
}

TEST_F(EditorFixture, ChannelPagePresses)
{
    struct Case { float x, y; std::vector<Cmd> commands; };
    // Clearing the reference sits in the row at y 170 on this page, but in the row at y 210 on the
    // file page. The compare button reacts up to and including x 348.
    const std::vector<Case> cases = {
        {100, 170, toggled(kLearn, 1)},
        {400, 170, {Cmd::open(DialogKind::loadReference)}},
        {600, 170, {Cmd::state("reference", "")}},
        {800, 170, {}},
        {0, 620, toggled(kCompare, 1)},   // no left limit
        {348, 620, toggled(kCompare, 1)},
        {349, 620, {}},
        {400, 210, {}},                    // no "SIN REF." in row 199 on this page
        {480, 650, {}},                    // no progress bar on this page
    };
    for (const Case& c : cases) {
        EditorModel fresh;
        // Must come before the press, since a new model starts on the file page and would apply
        // that page's rows.
        fresh.state.page = 0;
        fresh.press(kLeftButton, c.x, c.y);
        EXPECT_EQ(fresh.takeCommands(), c.commands) << c.x << "," << c.y;
    }
}

TEST_F(EditorFixture, TabsSwitchPageAndStopPlayback)
{
    m.state.values[kPlay] = 1.0f;
    // Stopping playback is a bare parameter command without a gesture around it, unlike the play
    // button's own toggle.
    EXPECT_EQ(leftPress(100, 120), (std::vector<Cmd>{Cmd::parameter(kPlay, 0)}));
    EXPECT_EQ(m.state.page, 0);
    // Pressing the tab of the page already open sends the stop again, even though the page does
    // not change.
    EXPECT_EQ(leftPress(100, 120), (std::vector<Cmd>{Cmd::parameter(kPlay, 0)}));
    EXPECT_EQ(m.state.page, 0);
    EXPECT_EQ(leftPress(400, 120), (std::vector<Cmd>{Cmd::parameter(kPlay, 0)}));
    EXPECT_EQ(m.state.page, 1);
}

TEST_F(EditorFixture, RowOf199)
{
    // Genre cycles 0..5 and back, one gesture around each step.
    for (int expected : {1, 2, 3, 4, 5, 0}) {
        // leftPress keeps the genre between rounds, so the loop walks the whole cycle and proves
        // the wrap from 5 to 0.
        EXPECT_EQ(leftPress(550, 210), (std::vector<Cmd>{Cmd::gesture(kGenre, true),
                                                          Cmd::parameter(kGenre, float(expected)),
                                                          Cmd::gesture(kGenre, false)}));
    }
    EXPECT_EQ(m.state.statusText, "Genero orientativo. Vuelve a generar para aplicar el perfil.");

    // Switching the view is local to the editor: the state changes and no command is queued.
    EXPECT_TRUE(leftPress(850, 210).empty());
    EXPECT_TRUE(m.state.dynamicsView);

    m.state.referencePath = "/r/ref.wav";
    EXPECT_EQ(leftPress(450, 210), (std::vector<Cmd>{Cmd::state("reference", "")}));
    // The path is emptied straight away, without waiting for the host to report the change.
    EXPECT_TRUE(m.state.referencePath.empty());

    EXPECT_TRUE(m.press(kLeftButton, 490, 210)); // between buttons: handled, no action
    EXPECT_TRUE(m.takeCommands().empty());

    leftPress(700, 210);
    EXPECT_TRUE(m.state.reportOpen);
    // The placeholder depends on what opened the report: this button shows "Midiendo...", while
    // ANALIZAR shows "Analizando...".
    EXPECT_EQ(m.state.reportText, "Midiendo...");
    EXPECT_EQ(m.state.reportScroll, 0);
}

TEST_F(EditorFixture, StatusTextClearing)
{
    m.state.statusText = "algo";
    leftPress(800, 620); // transport gap: keeps the message
    EXPECT_EQ(m.state.statusText, "algo");
    leftPress(722, 170); // row 155 gap on the file page: clears it, does nothing else
    EXPECT_EQ(m.state.statusText, "");

    m.state.statusText = "algo";
    // ANALIZAR clears the old message and opens the report in the same press.
    leftPress(300, 170);
    EXPECT_TRUE(m.state.reportOpen);
    EXPECT_EQ(m.state.reportText, "Analizando...");
    EXPECT_EQ(m.state.statusText, "");
}

TEST_F(EditorFixture, DynamicsToggles)
{
    m.state.dynamicsView = true;
    // kBassMono and kReferenceUse start at 1, so their first press switches them off; kMono starts
    // at 0 and goes on.
    EXPECT_EQ(leftPress(100, 470), toggled(kBassMono, 0));
    EXPECT_EQ(leftPress(400, 470), toggled(kReferenceUse, 0));
    EXPECT_EQ(leftPress(700, 470), toggled(kMono, 1));
    const std::string monoWarning = "MONO es escucha: apaga este boton antes del bounce estereo en tu DAW.";
    EXPECT_EQ(m.state.statusText, monoWarning);
    m.state.statusText.clear();
    EXPECT_EQ(leftPress(700, 470), toggled(kMono, 0));
    // The warning was cleared just before, so this shows that switching MONO off sets it again.
    EXPECT_EQ(m.state.statusText, monoWarning);
    EXPECT_TRUE(leftPress(340, 470).empty());

    // Without the dynamics view the same row is knob territory (ENTRADA at 112, 465).
    m.state.dynamicsView = false;
    // Pressing a knob opens the gesture and changes no value; the closing command comes with
    // release.
    EXPECT_EQ(leftPress(100, 470), (std::vector<Cmd>{Cmd::gesture(kInput, true)}));
}

TEST_F(EditorFixture, KnobDragIsRelativeAndClamped)
{
    // GRAVES (-6..+6) at 112, 340, starting from the middle.
    EXPECT_EQ(leftPress(112, 340), (std::vector<Cmd>{Cmd::gesture(kBass, true)}));
    EXPECT_EQ(m.state.dragParam, int(kBass));
    m.state.statusText = "algo";
    // A full range takes 190 units of travel, so for this range of 12 moving up 95 adds 95 / 190 *
    // 12 = 6. Smaller y means a higher value.
    EXPECT_TRUE(m.motion(340 - 95));
    EXPECT_FLOAT_EQ(m.state.values[kBass], 6.0f);
    EXPECT_EQ(m.state.statusText, "");
    m.motion(100);
    EXPECT_FLOAT_EQ(m.state.values[kBass], 6.0f);
    // Values are measured from the press point, not added up: 47.5 up gives +3 even after the
    // pointer overshot the maximum, with no dead travel on the way back.
    m.motion(340 - 47.5f);
    EXPECT_FLOAT_EQ(m.state.values[kBass], 3.0f);
    m.motion(700);
    EXPECT_FLOAT_EQ(m.state.values[kBass], -6.0f);
    // leftPress already took the gesture begin, so what remains are the moves, and none of them
    // may open or close the gesture again.
    const auto cmds = m.takeCommands();
    EXPECT_EQ(cmds.back(), Cmd::parameter(kBass, -6.0f));
    for (const Cmd& c : cmds)
        EXPECT_EQ(c.kind, Cmd::Kind::setParameter);

    EXPECT_TRUE(m.release());
    EXPECT_EQ(m.takeCommands(), (std::vector<Cmd>{Cmd::gesture(kBass, false)}));
    EXPECT_EQ(m.state.dragParam, -1);
    // After release there is no drag left, so both calls report the event as not handled and a
    // second gesture end cannot be sent.
    EXPECT_FALSE(m.motion(0));
    EXPECT_FALSE(m.release());
}

TEST_F(EditorFixture, RightPressResetsEvenDuringDrag)
{
    leftPress(112, 340); // start dragging GRAVES
    m.motion(300);
    m.state.values[kTarget] = -9.0f;
    // Removes the begin and the move of the GRAVES drag, leaving the reset's own commands for the
    // comparison below.
    m.takeCommands();
    EXPECT_TRUE(m.press(kRightButton, 478, 465)); // OBJETIVO LUFS
    EXPECT_EQ(m.takeCommands(), (std::vector<Cmd>{Cmd::gesture(kTarget, true), Cmd::parameter(kTarget, -12.0f),
                                                   Cmd::gesture(kTarget, false)}));
    // The reset opened and closed a gesture for kTarget without touching the drag, so release
    // still has to end the one for kBass.
    m.release();
    EXPECT_EQ(m.takeCommands(), (std::vector<Cmd>{Cmd::gesture(kBass, false)}));

    // Middle button or a miss: nothing.
    EXPECT_FALSE(m.press(3, 478, 465));
    EXPECT_FALSE(m.press(kRightButton, 20, 690));
    // A right press does not run the button rows.
    EXPECT_FALSE(m.press(kRightButton, 100, 170));
    EXPECT_TRUE(m.takeCommands().empty());
}

TEST_F(EditorFixture, KnobHitRadiusAndFallThrough)
{
    // Inside radius + 12 hits, at it misses.
    EXPECT_TRUE(m.press(kLeftButton, 112 + 46.9f, 340));
    // Ends the drag begun by the hit; without it the queue would hold one command instead of the
    // two counted at the end.
    m.release();
    // The dial radius is 35, so the hit area ends at 35 + 12 = 47, and that exact distance no
    // longer counts.
    EXPECT_FALSE(m.press(kLeftButton, 112 + 47.0f, 340));
    // Proposal row outside the span falls through to the knob test (nothing there).
    EXPECT_FALSE(m.press(kLeftButton, 930, 260));
    EXPECT_TRUE(m.takeCommands().size() == 2u);
}

TEST_F(EditorFixture, Wheel)
{
    struct Case { float x, y, delta; uint32_t param; float start, expected; };
    // One notch moves a value by a hundredth of its range: 0.025 for kCeiling and 1 for kAmount.
    // The kTarget case starts at -8.1 and three notches up run into the limit, so it stops at
    // -8.0.
    const Case cases[] = {
        {661, 465, 1.0f, kCeiling, -1.3f, -1.275f},
        {295, 465, -2.0f, kAmount, 70.0f, 68.0f},
        {478, 465, 3.0f, kTarget, -8.1f, -8.0f},
    };
    for (const Case& c : cases) {
        EditorModel e;
        e.state.values[c.param] = c.start;
        EXPECT_TRUE(e.scroll(c.x, c.y, c.delta));
        const auto cmds = e.takeCommands();
        // ASSERT stops the test here on a wrong count, because the checks that follow index into
        // the list.
        ASSERT_EQ(cmds.size(), 3u);
        EXPECT_EQ(cmds[0], Cmd::gesture(c.param, true));
        EXPECT_EQ(cmds[1].index, c.param);
        // Compared with a tolerance, since adding a small step to a float such as -1.3 need not
        // give the exact decimal.
        EXPECT_NEAR(cmds[1].value, c.expected, 1e-5);
        EXPECT_NEAR(e.state.values[c.param], c.expected, 1e-5);
        EXPECT_EQ(cmds[2], Cmd::gesture(c.param, false));
    }
    EXPECT_FALSE(m.scroll(20, 690, 1.0f));
}

TEST_F(EditorFixture, OverlayIsModal)
{
    leftPress(700, 210); // DIAGNOSTICO
    m.state.reportText = "x";
    // Presses on page controls and the wheel over a knob do nothing to the page.
    for (auto p : {std::pair<float, float>{100, 120}, {100, 170}, {112, 340}, {500, 620}}) {
        // True means the overlay consumed the press, although nothing behind it reacts.
        EXPECT_TRUE(m.press(kLeftButton, p.first, p.second));
        EXPECT_TRUE(m.press(kRightButton, p.first, p.second));
    }
    EXPECT_TRUE(m.scroll(661, 465, 1.0f));
    EXPECT_TRUE(m.takeCommands().empty());
    EXPECT_EQ(m.state.page, 1);
    EXPECT_FLOAT_EQ(m.state.values[kCeiling], -1.3f);

    // GUARDAR INFORME on the file page; nothing on the channel page.
    EXPECT_EQ(leftPress(700, 170), (std::vector<Cmd>{Cmd::open(DialogKind::saveReport)}));
    // The kind is remembered because the answer arrives later and dialogAnswer chooses its command
    // by it.
    EXPECT_EQ(m.state.dialogKind, DialogKind::saveReport);
    m.state.page = 0;
    EXPECT_TRUE(leftPress(700, 170).empty());
    // A press that misses the close button leaves the report open.
    EXPECT_TRUE(leftPress(900, 190).empty());
    EXPECT_TRUE(m.state.reportOpen);
    leftPress(795, 154);
    EXPECT_FALSE(m.state.reportOpen);
}

TEST_F(EditorFixture, OverlayWheelAndClamp)
{
    m.state.reportOpen = true;
    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += "linea " + std::to_string(i) + "\n";
    m.state.reportText = thirty;

    // A notch is three lines and fractions are cut off: 0.2 * 3 = 0.6 becomes 0. Negative deltas
    // move towards the end of the text.
    m.scroll(0, 0, 0.2f); // 0.6 lines: no move
    EXPECT_EQ(m.state.reportScroll, 0);
    m.scroll(0, 0, -1.0f);
    EXPECT_EQ(m.state.reportScroll, 3);
    m.scroll(0, 0, -10.0f);
    // Scrolling down is not limited at once: 3 + 30 = 33 exceeds the text until clampReportScroll
    // brings it to 30 lines - 21 rows = 9.
    EXPECT_EQ(m.state.reportScroll, 33);
    EXPECT_EQ(m.clampReportScroll().size(), 30u);
    EXPECT_EQ(m.state.reportScroll, 9);
    m.scroll(0, 0, 5.0f);
    // Scrolling up is limited immediately: 9 - 15 would be -6, and the result is 0 without a call
    // to clampReportScroll.
    EXPECT_EQ(m.state.reportScroll, 0);

    m.state.reportText = "corto\n";
    m.scroll(0, 0, -4.0f);
    m.clampReportScroll();
    // A text shorter than the window has no room to scroll, so the limit is 0 rather than a
    // negative number.
    EXPECT_EQ(m.state.reportScroll, 0);
}

TEST_F(EditorFixture, DialogAnswersRouteByKind)
{
    struct Case { DialogKind kind; const char* answer; std::vector<Cmd> commands; };
    // Saving adds the extension unless the path already ends in it, dot included and case
    // respected: "final.WAV" becomes "final.WAV.wav" and a bare "wav" becomes "wav.wav". With kind
    // none the answer is accepted, but no command follows.
    const std::vector<Case> cases = {
        {DialogKind::loadMix, "/home/u/mezcla.wav", {Cmd::state("source", "/home/u/mezcla.wav")}},
        {DialogKind::loadReference, "/r/ref.wav", {Cmd::state("reference", "/r/ref.wav")}},
        {DialogKind::exportMaster, "/out/final", {Cmd::state("export", "/out/final.wav")}},
        {DialogKind::exportMaster, "/out/final.wav", {Cmd::state("export", "/out/final.wav")}},
        {DialogKind::exportMaster, "/out/final.WAV", {Cmd::state("export", "/out/final.WAV.wav")}},
        {DialogKind::exportMaster, "wav", {Cmd::state("export", "wav.wav")}},
        {DialogKind::saveReport, "/out/informe", {Cmd::state("report_export", "/out/informe.txt")}},
        {DialogKind::saveReport, "/out/informe.txt", {Cmd::state("report_export", "/out/informe.txt")}},
        {DialogKind::none, "/x", {}},
    };
    for (const Case& c : cases) {
        EditorModel e;
        e.state.dialogKind = c.kind;
        EXPECT_TRUE(e.dialogAnswer(c.answer));
        EXPECT_EQ(e.takeCommands(), c.commands) << c.answer;
        // The answer does not reset the kind, so it stays in place until another dialog replaces
        // it.
        EXPECT_EQ(e.state.dialogKind, c.kind);
    }

    EditorModel e;
    // Here the kind is set by the button itself, which covers the whole path from press to answer.
    e.press(kLeftButton, 100, 170); // CARGAR MEZCLA
    e.takeCommands();
    e.dialogAnswer("/home/u/mezcla.wav");
    EXPECT_EQ(e.state.sourcePath, "/home/u/mezcla.wav");
    EXPECT_EQ(e.state.statusText, "Mezcla cargada. Pulsa ANALIZAR para revisar el diagnostico.");
    e.state.dialogKind = DialogKind::loadReference;
    e.dialogAnswer("/r/ref.wav");
    EXPECT_EQ(e.state.referencePath, "/r/ref.wav");
    EXPECT_EQ(e.state.statusText, "Analizando referencia tonal para canal y WAV.");

    // Cancelled: nothing changes.
    e.takeCommands();
    // A null answer stands for a cancelled dialog, even though the kind still says loadReference.
    EXPECT_FALSE(e.dialogAnswer(nullptr));
    EXPECT_TRUE(e.takeCommands().empty());
    EXPECT_EQ(e.state.referencePath, "/r/ref.wav");
}

TEST(EditorDialogs, Options)
{
    const DialogSpec mix = dialogSpec(DialogKind::loadMix);
    EXPECT_FALSE(mix.saving);
    EXPECT_STREQ(mix.title, "Cargar mezcla WAV");
    // Dialogs that open a file suggest no name, so the pointer is null; the two that save give
    // one.
    EXPECT_EQ(mix.defaultName, nullptr);
    EXPECT_STREQ(dialogSpec(DialogKind::loadReference).title, "Referencia WAV (orienta tono; no copia al artista)");
    const DialogSpec exp = dialogSpec(DialogKind::exportMaster);
    EXPECT_TRUE(exp.saving);
    EXPECT_STREQ(exp.title, "Exportar master WAV 24 bits");
    EXPECT_STREQ(exp.defaultName, "Kelvora-Master.wav");
    const DialogSpec rep = dialogSpec(DialogKind::saveReport);
    EXPECT_TRUE(rep.saving);
    EXPECT_STREQ(rep.title, "Guardar diagnostico y verificacion");
    EXPECT_STREQ(rep.defaultName, "Kelvora-Master-Informe.txt");
}

TEST_F(EditorFixture, HostCallbacksAndIdlePoll)
{
    // Loading a program selects the proposal with the same number through kStyle.
    m.programLoaded(2);
    EXPECT_EQ(m.state.values[kStyle], 2.0f);
    m.parameterChanged(kBass, 4.5f);
    m.parameterChanged(39, 1.0f); // out of range: ignored
    EXPECT_EQ(m.state.values[kBass], 4.5f);
    m.stateChanged("source", "/a/mix.wav");
    m.stateChanged("reference", "/a/ref.wav");
    // This key has no path in the editor state, so the two paths set above must come through
    // unchanged.
    m.stateChanged("export", "/a/x.wav");
    EXPECT_EQ(m.state.sourcePath, "/a/mix.wav");
    EXPECT_EQ(m.state.referencePath, "/a/ref.wav");

    float polled[39];
    for (int i = 0; i < 39; ++i)
        polled[i] = float(i) * 0.5f;
    // Polling overwrites the 39 values in one go, including those set by the callbacks above.
    m.applyPolledParameters(polled, 39);
    for (int i = 0; i < 39; ++i)
        EXPECT_EQ(m.state.values[i], polled[i]);

    // The text is nine numbers followed by a free message. The eighth number, 2 here, is the
    // recommended proposal, and the message may contain spaces.
    m.applyInfo("5 100 0 185 0 0 1 2 1 Tres propuestas listas.");
    EXPECT_TRUE(m.state.profileReady);
    EXPECT_EQ(m.state.recommendedProposal, 2);
    EXPECT_TRUE(m.state.recommendationValid);
    EXPECT_EQ(m.state.infoText, "Tres propuestas listas.");
    m.applyInfo("0 0 0 0 1 0 0 1 0 ");
    EXPECT_FALSE(m.state.profileReady);
    EXPECT_EQ(m.state.recommendedProposal, 1);
    EXPECT_FALSE(m.state.recommendationValid);
    // With the nine numbers present and nothing after them, the message is cleared, unlike in the
    // short text below.
    EXPECT_EQ(m.state.infoText, "");
    // A short text leaves the members of the missing items alone.
    m.state.infoText = "antes";
    // Seven numbers end before the recommendation and the message, so those keep 1 and "antes"
    // while profileReady is still updated.
    m.applyInfo("1 0 0 0 1 0 1");
    EXPECT_TRUE(m.state.profileReady);
    EXPECT_EQ(m.state.recommendedProposal, 1);
    EXPECT_EQ(m.state.infoText, "antes");
}
