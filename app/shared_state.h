// The window's process-wide working state. The frame and the operation classes
// carry no data of their own; everything they share lives here, each variable
// defined once in shared_state.cpp. The link's state is the engine's
// object, reached through Engine::Instance() (core/engine.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <wx/string.h>

class wxTextCtrl;
class wxGrid;
class wxPanel;
class wxGauge;
class wxNotebook;
class wxTimer;

// Control references, set by CelsivaFrame's constructor.
extern wxTextCtrl* g_statusText;
extern wxGrid* g_resultsTable;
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

// Measurement state.
constexpr int kCounterMax = 65534;  // the counter wraps to 0 after this row
extern int g_measureCount;          // row for the next reading == number of complete readings until it wraps
// Rows holding a complete reading: the counter's high-water mark, which stays
// at the table's full size once the counter has wrapped (data/reading_order.h).
extern int g_readingsHeld;
extern std::uint32_t g_sensorMask;  // bit n: curve of sensor n + 1 is shown
