// The link's working state, shared by the search, the receive thread and the
// drain: the engine's own, reached by the front ends only through
// core/engine.h (tests look in). Values shared with the receive thread are
// atomics.
#pragma once

#include <atomic>
#include <cstdint>

class MyThread_UART_Rx;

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
// the receive thread, told to the front end by the drain.
extern std::atomic<bool> g_lineDown;

// A drain wanted now (a reply completed, the ring full, the line's state
// changed): the receive thread signals g_drainWakeFd once, and g_drainSignalled
// stays set until the drain has begun. -1: no one waits on it (the drain runs
// on a fixed tick instead).
extern std::atomic<int> g_drainWakeFd;
extern std::atomic<bool> g_drainSignalled;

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
