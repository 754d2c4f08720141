// Readings from the line become rows of the results table.
#include "app/reading_into_table.h"

#include <algorithm>
#include <utility>

#include "app/shared_state.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "core/framing.h"
#include "app/obsluga_uart.h"

namespace {

ReadingStoredListener s_listener;

// The column of sensor k (1..8): after the number and the time.
int SensorColumn(int sensor) { return sensor + 1; }

}  // namespace

void StoreReading(const Reading& reading) {
    ResultsGridTable* const model = ResultsModel();
    if (model == nullptr) return;
    // The bytes go straight into the model; only a row on screen is repainted.
    const int row = g_measureCount;
    // One row per reading in the normal course (counter == row count).
    if (row >= model->GetNumberRows()) model->AppendRows(static_cast<std::size_t>(row + 1 - model->GetNumberRows()));
    const int cols = std::min(model->GetNumberCols(), kFieldCount);
    // After the wrap the row holds an older reading: a reading without some
    // field must not leave that reading's cell beside its own.
    if (row < HeldReadings()) model->ClearRow(row);
    for (int i = 0; i < cols; ++i) {
        if (reading.cells[i].empty()) continue;
        // A sensor's cell the engine has read already is not read again.
        const int sensor = i - 1;
        if (sensor >= 1 && (reading.plainCells >> (sensor - 1)) & 1u)
            model->SetCellPlainBytes(row, i, reading.cells[i], sensor,
                                     reading.temperatures.celsius[static_cast<std::size_t>(sensor - 1)]);
        else
            model->SetCellBytes(row, i, reading.cells[i]);
    }
    // The sensors in alarm once this reading was evaluated: their cells on red.
    for (unsigned sensors = reading.alarmSensors; sensors != 0; sensors &= sensors - 1)
        model->SetCellAlarm(row, SensorColumn(__builtin_ctz(sensors) + 1), true);
    model->RefreshRows(row, row);
    NoteReadingStored(row);
    if (++g_measureCount > kCounterMax) g_measureCount = 0;
    if (s_listener) s_listener(row);
}

void SetReadingStoredListener(ReadingStoredListener listener) { s_listener = std::move(listener); }

std::size_t ParseCollectedReplies(const unsigned char* bytes, std::size_t count) {
    return FrameReplies(bytes, count, StoreReading);
}

bool ObslugaUART::ParseReply(const unsigned char* bytes, std::uint32_t count, std::size_t* consumed) {
    return FrameFirstReply(bytes, count, consumed, StoreReading);
}
