#include "app/shared_state.h"

wxTextCtrl* g_statusText = nullptr;
wxGrid* g_resultsTable = nullptr;
wxPanel* g_tablePage = nullptr;
wxPanel* g_chartPanel = nullptr;
wxGauge* g_progressGauge = nullptr;
wxNotebook* g_pageNotebook = nullptr;

wxTimer* g_searchTimer = nullptr;
wxTimer* g_chartTimer = nullptr;
wxTimer* g_drainTimer = nullptr;

wxString g_startupDir;
wxString g_lastUsedDir;

int g_portNumber = 0;
int g_baudIndex = 0;
std::atomic<bool> g_linkActive{false};
std::atomic<MyThread_UART_Rx*> g_rxThread{nullptr};
std::atomic<unsigned> g_linkEpoch{0};
std::atomic<int> g_rxThreadsAlive{0};
std::atomic<bool> g_lineDown{false};

unsigned char g_rxRing[kBufferSize] = {};
std::atomic<unsigned char*> g_ringStart{nullptr};
std::atomic<unsigned char*> g_writePos{nullptr};
std::atomic<unsigned char*> g_readPos{nullptr};
unsigned char g_txBuffer[kBufferSize] = {};
std::atomic<unsigned char*> g_txBase{nullptr};
std::atomic<unsigned char*> g_sendPos{nullptr};
std::atomic<unsigned char*> g_fillPos{nullptr};

const std::uint32_t kBaudRates[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

int g_measureCount = 0;
int g_readingsHeld = 0;
std::uint32_t g_sensorMask = 0;
