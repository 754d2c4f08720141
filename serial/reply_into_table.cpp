// One complete reply becomes the row at the measurement counter.
#include <algorithm>

#include "app/shared_state.h"
#include "data/recording_ui.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "serial/link.h"
#include "serial/obsluga_uart.h"
#include "serial/reply_parser.h"

bool ObslugaUART::ParseReply(const unsigned char* bytes, std::uint32_t count, std::size_t* consumed) {
    ReplyFields fields;
    if (!FindReply(bytes, count, fields)) return false;
    ResultsGridTable* model = ResultsModel();
    if (model != nullptr) {
        // The bytes go straight into the model; only a row on screen is repainted.
        const int row = g_measureCount;
        // One row per reply in the normal course (counter == row count).
        if (row >= model->GetNumberRows()) model->AppendRows(static_cast<std::size_t>(row + 1 - model->GetNumberRows()));
        const int cols = std::min(model->GetNumberCols(), kFieldCount);
        const bool any = std::any_of(fields.present.begin(), fields.present.begin() + cols, [](bool p) { return p; });
        if (any) {
            // After the wrap the row holds an older reading: a reply without
            // some field must not leave that reading's cell beside its own.
            if (row < g_readingsHeld) model->ClearRow(row);
            for (int i = 0; i < cols; ++i)
                if (fields.present[i]) model->SetCellBytes(row, i, fields.text[i]);
            model->RefreshRows(row, row);
            NoteReadingStored(row);
            RecordReading(row);
            if (++g_measureCount > kCounterMax) g_measureCount = 0;
            NoteReadingDrained(row);
        }
    }
    if (consumed != nullptr) *consumed = fields.end;
    return true;
}
