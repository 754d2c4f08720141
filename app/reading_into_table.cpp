// Readings from the line become rows of the results table.
#include "app/reading_into_table.h"

#include <algorithm>
#include <utility>

#include "app/shared_state.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "core/framing.h"
#include "app/obsluga_uart.h"
#include "serial/reply_parser.h"

namespace {

ReadingStoredListener s_listener;
unsigned s_alarmCells = 0;

// The rows of the last readings stored, by receipt time, oldest first from
// s_nextRecent.
struct RecentRow {
    std::int64_t receivedNs = -1;
    int row = -1;
};
constexpr int kRecentRows = 64;
RecentRow s_recent[kRecentRows];
int s_nextRecent = 0;

// The column of sensor k (1..8): after the number and the time.
int SensorColumn(int sensor) { return sensor + 1; }

}  // namespace

void SetAlarmCells(unsigned sensors) { s_alarmCells = sensors; }

void MarkAlarmCellsFrom(std::int64_t receivedNs, int sensor, bool on) {
    ResultsGridTable* const model = ResultsModel();
    if (model == nullptr || sensor < 1 || sensor > 8) return;
    int from = -1;
    for (int i = 0; i < kRecentRows && from < 0; ++i) {
        const int at = (s_nextRecent + kRecentRows - 1 - i) % kRecentRows;
        if (s_recent[at].receivedNs == receivedNs) from = i;
    }
    for (int i = from; i >= 0; --i) {
        const RecentRow& r = s_recent[(s_nextRecent + kRecentRows - 1 - i) % kRecentRows];
        if (r.row >= model->GetNumberRows()) continue;  // the table was emptied since
        model->SetCellAlarm(r.row, SensorColumn(sensor), on);
        model->RefreshRows(r.row, r.row);
    }
}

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
    for (int i = 0; i < cols; ++i)
        if (!reading.cells[i].empty()) model->SetCellBytes(row, i, reading.cells[i]);
    for (unsigned sensors = s_alarmCells; sensors != 0; sensors &= sensors - 1)
        model->SetCellAlarm(row, SensorColumn(__builtin_ctz(sensors) + 1), true);
    model->RefreshRows(row, row);
    s_recent[s_nextRecent] = RecentRow{reading.receivedNs, row};
    s_nextRecent = (s_nextRecent + 1) % kRecentRows;
    NoteReadingStored(row);
    if (++g_measureCount > kCounterMax) g_measureCount = 0;
    if (s_listener) s_listener(row);
}

void SetReadingStoredListener(ReadingStoredListener listener) { s_listener = std::move(listener); }

std::size_t ParseCollectedReplies(const unsigned char* bytes, std::size_t count) {
    return FrameReplies(bytes, count, StoreReading);
}

bool ObslugaUART::ParseReply(const unsigned char* bytes, std::uint32_t count, std::size_t* consumed) {
    ReplyFields fields;
    if (!FindReply(bytes, count, fields)) return false;
    if (std::any_of(fields.present.begin(), fields.present.end(), [](bool p) { return p; })) {
        Reading reading;
        for (int i = 0; i < kFieldCount; ++i)
            if (fields.present[i]) reading.cells[i] = fields.text[i];
        StoreReading(reading);
    }
    if (consumed != nullptr) *consumed = fields.end;
    return true;
}
