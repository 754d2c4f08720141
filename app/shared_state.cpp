/*
 * Defines the shell's shared control and timer pointers, null until set, and two directories that
 * start empty.
 */
#include "app/shared_state.h"

wxTextCtrl* g_statusText = nullptr;
wxPanel* g_tablePage = nullptr;
wxPanel* g_chartPanel = nullptr;
wxGauge* g_progressGauge = nullptr;
wxNotebook* g_pageNotebook = nullptr;

wxTimer* g_searchTimer = nullptr;
wxTimer* g_chartTimer = nullptr;
wxTimer* g_drainTimer = nullptr;

wxString g_startupDir;
wxString g_lastUsedDir;
