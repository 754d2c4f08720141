// The table model's shared state: the results table the window shows and the
// measurement counter, process-wide under the names the window's routines
// share. The rest of the model's state belongs to the reading order
// (data/reading_order.h), which is the only way to change it.
#pragma once

class wxGrid;

constexpr int kCounterMax = 65534;  // the counter wraps to 0 after this row

// Set by CelsivaFrame's constructor; tests and benchmarks may put a grid of
// their own here for as long as they use it.
extern wxGrid* g_resultsTable;
// Row for the next reading == number of complete readings until it wraps.
extern int g_measureCount;
