// Reading rows of the results table back as text, for tests and benchmarks
// that compare rows with the replies the simulator sent.
#pragma once

#include <string>

#include <wx/grid.h>

#include "app/shared_state.h"

// The cells of one row joined with single spaces, as a reply reads on the line.
inline std::string RowText(int row) {
    std::string text;
    for (int c = 0; c < g_resultsTable->GetNumberCols(); ++c) {
        if (c > 0) text += ' ';
        text += g_resultsTable->GetCellValue(row, c).utf8_string();
    }
    return text;
}
