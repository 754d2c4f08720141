#include "data/reading_order.h"

#include "app/shared_state.h"

int HeldReadings() { return g_readingsHeld > g_measureCount ? g_readingsHeld : g_measureCount; }

int HeldReadingRow(int i) {
    const int held = HeldReadings();
    // Not wrapped: held == counter and the rows are in order.
    return held > g_measureCount ? (g_measureCount + i) % held : i;
}

void NoteReadingStored(int row) {
    if (row + 1 > g_readingsHeld) g_readingsHeld = row + 1;
}

void ForgetReadings() { g_readingsHeld = 0; }
