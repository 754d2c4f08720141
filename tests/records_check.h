// Checks that a results table's temperature records say what the sensor
// value rule says about each cell's text.
#pragma once

#include <gtest/gtest.h>
#include <wx/grid.h>

#include "core/sensor_value.h"
#include "data/results_grid_table.h"

inline ResultsGridTable* Records(wxGrid* g) { return dynamic_cast<ResultsGridTable*>(g->GetTable()); }

// Every record of the grid says what the rule says about the cell's text.
inline void ExpectRecordsMatchTexts(wxGrid* g, const char* step) {
    SCOPED_TRACE(step);
    ResultsGridTable* t = Records(g);
    ASSERT_NE(t, nullptr);
    for (int r = 0; r < g->GetNumberRows(); ++r)
        for (int c = 0; c < g->GetNumberCols(); ++c) {
            const wxString text = g->GetCellValue(r, c);
            const CellRecord& rec = t->Record(r, c);
            for (int k = 1; k <= kSensorCount; ++k) {
                const wxString tag = wxString::Format("T%d=", k);
                EXPECT_EQ((rec.tags >> (k - 1)) & 1u, text.Contains(tag) ? 1u : 0u)
                    << "row " << r << " col " << c << " text '" << text << "' sensor " << k;
                double want = 0, got = 0;
                const bool hasWant = SensorValue(text, k, &want);
                const bool hasGot = t->Value(rec, k - 1, &got);
                ASSERT_EQ(hasGot, hasWant) << "row " << r << " col " << c << " text '" << text << "' sensor " << k;
                if (hasWant) {
                    EXPECT_EQ(got, want) << "row " << r << " col " << c << " text '" << text << "'";
                }
            }
        }
}
