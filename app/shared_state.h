// Process-wide working state. The frame and the operation classes carry no data
// of their own; everything they share lives here, each variable defined once in
// shared_state.cpp. Values shared with the receive thread are atomics.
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
class MyThread_UART_Rx;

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

// Link state.
extern int g_portNumber;                        // COM number being probed / of the link
extern int g_baudIndex;                         // index into kBaudRates
extern std::atomic<bool> g_linkActive;          // the receive thread should keep the port open
extern std::atomic<MyThread_UART_Rx*> g_rxThread;  // latest receive thread; valid only while g_linkActive
// Bumped every time a link is started or stopped; a receive thread whose epoch
// is no longer current ends even if it has not seen the flag go down.
extern std::atomic<unsigned> g_linkEpoch;
// Receive threads that have not left their loop yet (their port may still be open).
extern std::atomic<int> g_rxThreadsAlive;
// The link's line is gone (adapter unplugged) and not yet open again: set by
// the receive thread, shown in the status text by the GUI thread.
extern std::atomic<bool> g_lineDown;

// Byte buffers.
constexpr int kBufferSize = 1024;
extern unsigned char g_rxRing[kBufferSize];
extern std::atomic<unsigned char*> g_ringStart;
extern std::atomic<unsigned char*> g_writePos;
extern std::atomic<unsigned char*> g_readPos;
extern unsigned char g_txBuffer[kBufferSize];
extern std::atomic<unsigned char*> g_txBase;
extern std::atomic<unsigned char*> g_sendPos;
extern std::atomic<unsigned char*> g_fillPos;

extern const std::uint32_t kBaudRates[8];

// Measurement state.
constexpr int kCounterMax = 65534;  // the counter wraps to 0 after this row
extern int g_measureCount;          // row for the next reading == number of complete readings until it wraps
// Rows holding a complete reading: the counter's high-water mark, which stays
// at the table's full size once the counter has wrapped (data/reading_order.h).
extern int g_readingsHeld;
extern std::uint32_t g_sensorMask;  // bit n: curve of sensor n + 1 is shown
