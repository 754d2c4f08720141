// The window's process-wide working state. The frame and the operation classes
// carry no data of their own; everything they share is reached through here.
// The shell's own variables are defined once in shared_state.cpp; the table
// model's and the chart's live with them (data/results_state.h,
// chart/chart_state.h), which know nothing of the shell. The link's state is
// the engine object's, reached through Engine::Instance()
// (core/engine.h).
#pragma once

#include <wx/string.h>

#include "chart/chart_state.h"
#include "data/results_state.h"

class wxTextCtrl;
class wxPanel;
class wxGauge;
class wxNotebook;
class wxTimer;

// Control references, set by CelsivaFrame's constructor.
extern wxTextCtrl* g_statusText;
extern wxPanel* g_tablePage;
extern wxPanel* g_chartPanel;
extern wxGauge* g_progressGauge;
extern wxNotebook* g_pageNotebook;

// Timers, created once at the frame's first activation (CreateTimers).
extern wxTimer* g_searchTimer;  // id 6000
extern wxTimer* g_chartTimer;   // id 6001
extern wxTimer* g_drainTimer;   // id 6002

enum TimerId { kSearchTimerId = 6000, kChartTimerId = 6001, kDrainTimerId = 6002 };

// Directories offered by the file dialogs.
extern wxString g_startupDir;
extern wxString g_lastUsedDir;
