// Emptying the results table.
#include <algorithm>

#include <wx/grid.h>
#include <wx/msgdlg.h>

#include "app/shared_state.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "core/engine.h"
#include "app/obsluga_uart.h"
#include "platform/os_layer.h"

void ObslugaUART::ClearResults() {
    wxMessageDialog question(nullptr, wxString::FromUTF8("Czy usunąć z tabeli wyniki dotychczasowych pomiarów?"),
                             "Pytanie", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    if (question.ShowModal() != wxID_YES) return;

    // Hold the receive thread while the table and the counter change; bytes it
    // has collected stay in the ring and are parsed afterwards into row 0.
    const LinkHold hold = Engine::Instance().HoldLink();
    if (hold) SleepMs(400);

    wxGrid* table = g_resultsTable;
    if (ResultsGridTable* model = ResultsModel()) model->AnnounceAppendedRows();  // the grid's row count is right
    table->BeginBatch();
    table->ClearGrid();
    // After the wrap the counter is small but the table is full: the rows go
    // by the readings held, as the counter would have it without the wrap.
    const int held = HeldReadings();
    if (held >= 20) table->DeleteRows(0, std::min(held - 19, table->GetNumberRows()), true);
    table->EndBatch();
    g_measureCount = 0;
    ForgetReadings();
}

void ObslugaUART::ResetResults() {
    wxGrid* table = g_resultsTable;
    if (ResultsGridTable* model = ResultsModel()) model->AnnounceAppendedRows();  // the grid's row count is right
    table->BeginBatch();
    table->ClearGrid();
    const int held = HeldReadings();
    if (held > 20) table->DeleteRows(0, std::min(held - 20, table->GetNumberRows()), true);
    table->EndBatch();
    g_measureCount = 0;
    ForgetReadings();
}
