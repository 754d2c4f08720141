#include "data/reading_order.h"

#include "data/results_state.h"

namespace {
// Rows holding a complete reading: the counter's high-water mark, which stays
// at the table's full size once the counter has wrapped.
int s_readingsHeld = 0;
}  // namespace

int HeldReadings() { return s_readingsHeld > g_measureCount ? s_readingsHeld : g_measureCount; }

int HeldReadingRow(int i) {
    const int held = HeldReadings();
    // Not wrapped: held == counter and the rows are in order.
    return held > g_measureCount ? (g_measureCount + i) % held : i;
}

void NoteReadingStored(int row) {
    if (row + 1 > s_readingsHeld) s_readingsHeld = row + 1;
}

void ForgetReadings() { s_readingsHeld = 0; }

void SetReadings(int counter, int held) {
    g_measureCount = counter;
    s_readingsHeld = held;
}
