// The operating-system layer: clock, sleep and the serial device calls. The
// only file that talks to termios, poll and the clock directly.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary start; differences are taken in unsigned
// 32-bit arithmetic, so the wrap does no harm.
std::uint32_t TickCount();
void SleepMs(std::uint32_t ms);
