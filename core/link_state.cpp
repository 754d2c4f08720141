/*
 * Defines the one copy of the link's shared variables as they stand before the first link: no
 * port, no thread, null buffer pointers.
 */
#include "core/link_state.h"

int g_portNumber = 0;
int g_baudIndex = 0;
std::atomic<bool> g_linkActive{false};
std::atomic<MyThread_UART_Rx*> g_rxThread{nullptr};
std::atomic<unsigned> g_linkEpoch{0};
std::atomic<int> g_rxThreadsAlive{0};
std::atomic<bool> g_lineDown{false};

std::atomic<int> g_drainWakeFd{-1};
std::atomic<bool> g_drainSignalled{false};
unsigned char g_rxRing[kBufferSize] = {};
std::atomic<unsigned char*> g_ringStart{nullptr};
std::atomic<unsigned char*> g_writePos{nullptr};
std::atomic<unsigned char*> g_readPos{nullptr};
unsigned char g_txBuffer[kBufferSize] = {};
std::atomic<unsigned char*> g_txBase{nullptr};
std::atomic<unsigned char*> g_sendPos{nullptr};
std::atomic<unsigned char*> g_fillPos{nullptr};

// The order matters, as g_baudIndex is an index into it: 4 gives 19200.
const std::uint32_t kBaudRates[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
