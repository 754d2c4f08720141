#include "data/measurement_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <wx/grid.h>

#include "data/reading_order.h"
#include "data/results_grid_table.h"

std::string BuildMeasurementText(const wxGrid& table) {
    std::string out;
    // The results table keeps its cells' bytes: no text is made.
    const ResultsGridTable* model = dynamic_cast<const ResultsGridTable*>(table.GetTable());
    if (model == nullptr) return out;
    ResultsGridTable& counts = const_cast<ResultsGridTable&>(*model);  // the counts are not const in wx
    // The table's own counts: the grid may not have been told of the newest rows yet.
    const int cols = counts.GetNumberCols();
    const int rows = std::min(HeldReadings(), counts.GetNumberRows());
    if (rows <= 0 || cols <= 0) return out;
    // Typical readings are ~10 bytes a cell; one reservation avoids most regrowth.
    out.reserve(static_cast<std::size_t>(rows) * cols * 12);
    for (int i = 0; i < rows; ++i) {
        const int r = HeldReadingRow(i);
        for (int k = 0; k < cols; ++k) {
            model->AppendCellBytes(r, k, out);
            out.push_back(';');
        }
    }
    return out;
}
