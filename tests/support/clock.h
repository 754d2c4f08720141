// The tests' and benchmarks' one clock: monotonic milliseconds, for deadlines
// and for when something was seen (never for asserting a duration).
#pragma once

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC), with a fraction.
double NowMs();
