// The window's side of the readings: each becomes the row at the measurement
// counter of the results table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/reading.h"

// Stores the reading in the row at the measurement counter and advances the
// counter (wrapping after 65534). Cells the reading lacks stay empty.
void StoreReading(const Reading& reading);

// Sensors in alarm (bit k-1 for sensor k): their cells on the rows stored
// from now on are marked (data/results_grid_table.h).
void SetAlarmCells(unsigned sensors);
// Marks (on) or unmarks the cell of sensor (1..8) on the row of the reading
// received at receivedNs and on every row stored after it, when that reading
// is among the last few stored: an alarm is told after the reading that
// started or ended it.
void MarkAlarmCellsFrom(std::int64_t receivedNs, int sensor, bool on);

// Called on the GUI thread for every reading stored from the line, once it is
// in its row (tests).
using ReadingStoredListener = std::function<void(int row)>;
void SetReadingStoredListener(ReadingStoredListener listener);

// Every complete reply in bytes[0, count) into the table, as the link's drain
// frames them; returns the bytes used up (see FrameReplies).
std::size_t ParseCollectedReplies(const unsigned char* bytes, std::size_t count);
