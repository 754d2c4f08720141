// The window's side of the readings: each becomes the row at the measurement
// counter of the results table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/reading.h"

// Stores the reading in the row at the measurement counter and advances the
// counter (wrapping after 65534). Cells the reading lacks stay empty; the
// cells of its sensors in alarm (Reading::alarmSensors) are marked
// (data/results_grid_table.h).
void StoreReading(const Reading& reading);

// Called on the GUI thread for every reading stored from the line, once it is
// in its row (tests).
using ReadingStoredListener = std::function<void(int row)>;
void SetReadingStoredListener(ReadingStoredListener listener);

// Every complete reply in bytes[0, count) into the table, as the link's drain
// frames them; returns the bytes used up (see FrameReplies).
std::size_t ParseCollectedReplies(const unsigned char* bytes, std::size_t count);
