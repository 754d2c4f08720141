// The main window as built at start-up: controls, texts, ids, shared state.
#include <wx/timer.h>

#include "app/icon.h"
#include "app/shared_state.h"
#include "gui_harness.h"

namespace {

// One expected tool: the id to look up, the toolbar to look in and the tooltip it must show. The
// help text is held as UTF-8 bytes and has to be converted before it is compared.
struct ToolCase {
    int id;
    bool onSensorBar;
    const char* help;
};

// Ids run from 1000 to 1013 without a gap: six tools on the main bar, then eight on the sensor
// bar. A tool added or renumbered needs its row here and new counts in
// ToolsCarryTheirIdsAndTooltips; the ids 999 and 1014 in ForeignToolIdChangesNothing lie just
// outside this range.
const ToolCase kTools[] = {
    {1000, false, "automatyczne wyszukiwanie podłączonych termometrów"},
    {1001, false, "ręczne wyzwalanie pomiaru"},
    {1002, false, "odśwież"},
    {1003, false, "zapis pliku pomiarów na dysk"},
    {1004, false, "odczyt z dysku pliku pomiarów"},
    {1005, false, "informacje o programie"},
    {1006, true, "czujnik 1"},
    {1007, true, "czujnik 2"},
    {1008, true, "czujnik 3"},
    {1009, true, "czujnik 4"},
    {1010, true, "czujnik 5"},
    {1011, true, "czujnik 6"},
    {1012, true, "czujnik 7"},
    {1013, true, "czujnik 8"},
};

}  // namespace

using WindowTest = FrameTest;

TEST_F(WindowTest, FrameTitleSizeAndMinimum) {
    EXPECT_EQ(frame->GetTitle(), "Celsiva");
    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_EQ(frame->GetMinSize(), wxSize(800, 620));
    // At least, not exactly: the minimum is a lower bound, and the window may come up larger.
    EXPECT_GE(frame->GetSize().x, 800);
    EXPECT_GE(frame->GetSize().y, 620);
    frame->SetSize(400, 300);  // cannot be made smaller than the minimum
    PumpFor(20);
    EXPECT_GE(frame->GetSize().x, 800);
    EXPECT_GE(frame->GetSize().y, 620);
}

TEST_F(WindowTest, IconHas32And16PixelImages) {
    const wxIconBundle icons = CelsivaIcons();
    // FALLBACK_NONE gives a valid icon only when the bundle holds exactly this size. With a
    // fallback, another size or a system icon could stand in and the check would pass without the
    // image.
    EXPECT_TRUE(icons.GetIcon(wxSize(32, 32), wxIconBundle::FALLBACK_NONE).IsOk());
    EXPECT_TRUE(icons.GetIcon(wxSize(16, 16), wxIconBundle::FALLBACK_NONE).IsOk());
    frame->SetIcons(icons);
    EXPECT_TRUE(frame->GetIcon().IsOk());
}

TEST_F(WindowTest, ToolsCarryTheirIdsAndTooltips) {
    EXPECT_EQ(frame->MainToolbar()->GetToolsCount(), 6u);
    EXPECT_EQ(frame->SensorToolbar()->GetToolsCount(), 15u);  // eight tools, seven separators
    for (const ToolCase& t : kTools) {
        wxToolBar* bar = t.onSensorBar ? frame->SensorToolbar() : frame->MainToolbar();
        wxToolBarToolBase* tool = bar->FindById(t.id);
        // Stops the test here, because the checks below dereference the tool.
        ASSERT_NE(tool, nullptr) << t.id;
        EXPECT_EQ(tool->GetShortHelp(), wxString::FromUTF8(t.help)) << t.id;
        EXPECT_EQ(tool->GetKind(), wxITEM_NORMAL) << t.id;
        EXPECT_TRUE(tool->GetLongHelp().empty());
    }
}

TEST_F(WindowTest, PagesTableAndControls) {
    // The page lookups by index below need both pages, so a wrong count ends the test.
    ASSERT_EQ(g_pageNotebook->GetPageCount(), 2u);
    EXPECT_EQ(g_pageNotebook->GetPageText(0), "Tryb Tekstowy");
    EXPECT_EQ(g_pageNotebook->GetPageText(1), "Tryb Graficzny");
    EXPECT_EQ(g_pageNotebook->GetSelection(), 0);
    EXPECT_EQ(g_pageNotebook->GetPage(0), g_tablePage);

    static const char* const kLabels[10] = {"numer",    "czas",     "czujnik1", "czujnik2", "czujnik3",
                                            "czujnik4", "czujnik5", "czujnik6", "czujnik7", "czujnik8"};
    // In the order of kLabels: the number, the time, seven sensors of 70 and the last of 80, 720
    // pixels together.
    static const int kWidths[10] = {60, 90, 70, 70, 70, 70, 70, 70, 70, 80};
    // Both dimensions are asserted first, as the loops below address cells and columns by fixed
    // index.
    ASSERT_EQ(g_resultsTable->GetNumberCols(), 10);
    ASSERT_EQ(g_resultsTable->GetNumberRows(), 20);
    for (int c = 0; c < 10; ++c) {
        EXPECT_EQ(g_resultsTable->GetColLabelValue(c), kLabels[c]);
        EXPECT_EQ(g_resultsTable->GetColSize(c), kWidths[c]);
    }
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 10; ++c) EXPECT_TRUE(g_resultsTable->GetCellValue(r, c).empty());
    EXPECT_FALSE(g_resultsTable->IsEditable());
    EXPECT_FALSE(g_resultsTable->CanDragColSize(0));
    EXPECT_FALSE(g_resultsTable->CanDragRowSize(0));
    EXPECT_EQ(g_resultsTable->GetSize().y, 400);

    EXPECT_FALSE(g_statusText->IsEditable());
    EXPECT_TRUE(g_statusText->GetValue().empty());
    EXPECT_EQ(g_statusText->GetForegroundColour(), wxColour(255, 0, 255));
    EXPECT_EQ(frame->AutoRefreshButton()->GetLabel(), wxString::FromUTF8("WŁĄCZ"));
    EXPECT_EQ(g_progressGauge->GetRange(), 100);
    EXPECT_EQ(g_progressGauge->GetValue(), 0);
    EXPECT_EQ(g_chartPanel->GetBackgroundColour(), wxColour(0, 0, 0));
}

// Growing the window separates the fixed heights from the flexible one: at 900 high the table must
// still be 400 and the gauge 10, while the notebook goes past 700.
TEST_F(WindowTest, NotebookTakesExtraSpaceTableStays400High) {
    frame->SetSize(1100, 900);
    PumpFor(50);
    EXPECT_EQ(g_resultsTable->GetSize().y, 400);
    EXPECT_GT(g_pageNotebook->GetSize().y, 700);
    EXPECT_EQ(g_progressGauge->GetSize().y, 10);
}

TEST_F(WindowTest, StartUpStateAfterFirstActivation) {
    EXPECT_FALSE(WindowEngine().Linked());
    // The three pointers are asserted before their ids and states are read through them. At this
    // point the timers exist but none is running.
    ASSERT_NE(g_searchTimer, nullptr);
    ASSERT_NE(g_chartTimer, nullptr);
    ASSERT_NE(g_drainTimer, nullptr);
    EXPECT_EQ(g_searchTimer->GetId(), 6000);
    EXPECT_EQ(g_chartTimer->GetId(), 6001);
    EXPECT_EQ(g_drainTimer->GetId(), 6002);
    EXPECT_FALSE(g_searchTimer->IsRunning());
    EXPECT_FALSE(g_chartTimer->IsRunning());
    EXPECT_FALSE(g_drainTimer->IsRunning());
    EXPECT_EQ(g_startupDir, wxGetCwd());
    EXPECT_EQ(WindowEngine().Port(), 0);
    EXPECT_EQ(WindowEngine().BaudIndex(), 0);
    EXPECT_EQ(g_measureCount, 0);
    EXPECT_EQ(g_sensorMask, 0u);
    // With no link opened there is no receiving thread, and both buffer positions are still null.
    EXPECT_EQ(WindowLink().RxThread(), nullptr);
    EXPECT_EQ(WindowLink().Buffers().writePos.load(), nullptr);
    EXPECT_EQ(WindowLink().Buffers().sendPos.load(), nullptr);
}

TEST_F(WindowTest, LaterActivationsCreateNoSecondSetOfTimers) {
    wxTimer* const timers[3] = {g_searchTimer, g_chartTimer, g_drainTimer};
    // One minute is far longer than the test takes, so the timer cannot run out by itself. Still
    // running at the end, it shows that the activations did not stop it either.
    g_chartTimer->Start(60000, wxTIMER_ONE_SHOT);
    const wxString dir = g_startupDir;
    // Two full rounds of losing and regaining activation, after the first one that created the
    // timers. The events are handed straight to the handler, so the result doesn't depend on the
    // window manager.
    for (bool active : {false, true, false, true}) {
        wxActivateEvent ev(wxEVT_ACTIVATE, active, frame->GetId());
        ev.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(ev);
    }
    EXPECT_EQ(g_searchTimer, timers[0]);
    EXPECT_EQ(g_chartTimer, timers[1]);
    EXPECT_EQ(g_drainTimer, timers[2]);
    EXPECT_TRUE(g_chartTimer->IsRunning());
    EXPECT_EQ(g_startupDir, dir);
}

// The activation handler does its work and then leaves the event to the
// toolkit as well, which gives the focus back to the control that had it.
TEST_F(WindowTest, ActivationIsAlsoLeftToTheToolkit) {
    for (bool active : {false, true}) {
        // Adds the current value of active to a failure message, which would otherwise not tell
        // the two rounds apart.
        SCOPED_TRACE(active);
        wxActivateEvent ev(wxEVT_ACTIVATE, active, frame->GetId());
        ev.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(ev);
        // A new event starts out not skipped, so this is true only if a handler called Skip() on
        // it.
        EXPECT_TRUE(ev.GetSkipped());
    }
}

TEST_F(WindowTest, ForeignToolIdChangesNothing) {
    // An id outside 1000..1013 reaches no handler; a handler given another tool's id does nothing.
    ClickTool(999);
    // The first id past the last sensor tool, as 999 is the last one before the main tools.
    ClickTool(1014);
    EXPECT_EQ(g_sensorMask, 0u);
    EXPECT_TRUE(g_statusText->GetValue().empty());
    EXPECT_FALSE(g_searchTimer->IsRunning());
}

// Uses GUIFrame directly, without the fixture's frame, to pin down what its own handlers do when
// nothing overrides them.
TEST(GuiFrameAlone, BehavesLikeAPlainFrame) {
    GUIFrame* plain = new GUIFrame(nullptr, wxID_ANY, "plain");
    plain->Show(true);
    PumpFor(20);
    wxCommandEvent click(wxEVT_COMMAND_TOOL_CLICKED, 1000);
    EXPECT_FALSE(plain->GetEventHandler()->ProcessEvent(click));  // default body only skips
    EXPECT_TRUE(plain->Close(false));                                // the default close goes through
    // Closing a top-level window only queues its deletion; pumping events lets that happen. The
    // pointer must not be used after this.
    PumpFor(20);
}
