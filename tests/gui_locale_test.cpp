// The toolkit's own texts follow the user's language, and nothing of how
// numbers are read or written does: under pl_PL.UTF-8 the stock buttons are
// Polish, while the chart is the same pixel for pixel and every file the
// window writes the same byte for byte as under C.UTF-8.
#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/stockitem.h>

#include "app/shared_state.h"
#include "app/ui_locale.h"
#include "chart/wykresy.h"
#include "core/config_edit.h"
#include "data/csv_export.h"
#include "data/measurement_file.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "gui_harness.h"

namespace {

// The locale as a start under this environment sets it up.
void StartUnder(const char* name) {
    setenv("LC_ALL", name, 1);
    UseUserLanguage();
}

// Everything the window makes of the same readings that could depend on how
// numbers are written.
struct Outputs {
    wxImage chart;
    std::string measurementFile, csv, csvPolish, config, formatted;
    double parsed = 0;
};

Outputs Produce() {
    Outputs o;
    wxBitmap bitmap(760, 460, -1);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        Wykresy().DrawChart(dc);
    }
    o.chart = bitmap.ConvertToImage();
    o.measurementFile = BuildMeasurementText(*g_resultsTable);
    o.csv = BuildCsvText(*ResultsModel(), CsvDialect::kComma);
    o.csvPolish = BuildCsvText(*ResultsModel(), CsvDialect::kSemicolon);
    AlarmConfigPart part;
    part.sensors[2].high = 30.5;
    part.sensors[2].hysteresis = 0.25;
    o.config = WithAlarmPart("# mine\n", part);
    o.formatted = wxString::Format("%.1f %g", 21.5, 0.125).utf8_string();
    char buf[32];
    std::snprintf(buf, sizeof buf, "|%1.1f", -3.25);
    o.formatted += buf;
    wxString("19.75").ToDouble(&o.parsed);
    return o;
}

class LocaleTest : public FrameTest {
protected:
    void TearDown() override {
        FrameTest::TearDown();
        StartUnder("C.UTF-8");
        unsetenv("LC_ALL");
    }
};

TEST_F(LocaleTest, StockTextsFollowTheLanguageNumbersDoNot) {
    const locale_t polish = newlocale(LC_ALL_MASK, "pl_PL.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(polish, static_cast<locale_t>(0)) << "the pl_PL.UTF-8 locale is missing (./dev.sh makes it with localedef)";
    freelocale(polish);

    // Readings with decimals, a negative one and one without a temperature.
    const int rows = 40;
    if (g_resultsTable->GetNumberRows() < rows) g_resultsTable->AppendRows(rows - g_resultsTable->GetNumberRows());
    for (int r = 0; r < rows; ++r) {
        g_resultsTable->SetCellValue(r, 0, wxString::Format("N:%d", r + 1));
        g_resultsTable->SetCellValue(r, 1, wxString::Format("Time:12:00:%02d", r));
        for (int k = 1; k <= 8; ++k) {
            char cell[32];
            std::snprintf(cell, sizeof cell, "T%d=%+.1fC", k, 18.25 + k * 0.75 - r * 0.05 * (k % 3) - (k == 8) * 25);
            g_resultsTable->SetCellValue(r, k + 1, k == 5 && r % 7 == 0 ? wxString::Format("T%d=", k) : wxString(cell));
        }
    }
    SetReadings(rows);
    g_sensorMask = 0xFF;

    struct Seen {
        Outputs out;
        std::string yes, no, recent;  // GTK's own: the message boxes' buttons, the file chooser's places
        wxString cancel, open, save;    // the toolkit's stock items: the file dialogs' buttons
    };
    auto under = [&](const char* name) {
        StartUnder(name);
        Seen s;
        s.out = Produce();
        s.yes = dgettext("gtk30", "_Yes");
        s.no = dgettext("gtk30", "_No");
        s.recent = dgettext("gtk30", "Recent");
        s.cancel = wxGetStockLabel(wxID_CANCEL);
        s.open = wxGetStockLabel(wxID_OPEN);
        s.save = wxGetStockLabel(wxID_SAVE);
        return s;
    };
    const Seen c = under("C.UTF-8");
    const Seen pl = under("pl_PL.UTF-8");

    // The numeric locale stays C; the rest follows the user.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "pl_PL.UTF-8");

    EXPECT_EQ(c.yes, "_Yes");
    EXPECT_EQ(c.no, "_No");
    EXPECT_EQ(c.recent, "Recent");
    EXPECT_EQ(c.cancel.utf8_string(), "&Cancel");
    EXPECT_EQ(pl.yes, "_Tak");
    EXPECT_EQ(pl.no, "_Nie");
    EXPECT_NE(pl.recent, c.recent);
    EXPECT_EQ(pl.cancel.utf8_string(), "&Anuluj");
    EXPECT_NE(pl.open, c.open);
    EXPECT_NE(pl.save, c.save);

    ASSERT_EQ(pl.out.chart.GetSize(), c.out.chart.GetSize());
    long differing = 0;
    const unsigned char* a = c.out.chart.GetData();
    const unsigned char* b = pl.out.chart.GetData();
    for (long i = 0; i < 760L * 460 * 3; ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 0) << "chart bytes that differ";
    EXPECT_EQ(pl.out.measurementFile, c.out.measurementFile);
    EXPECT_EQ(pl.out.csv, c.out.csv);
    EXPECT_EQ(pl.out.csvPolish, c.out.csvPolish);
    EXPECT_EQ(pl.out.config, c.out.config);
    EXPECT_EQ(pl.out.formatted, "21.5 0.125|-3.2");
    EXPECT_EQ(pl.out.formatted, c.out.formatted);
    EXPECT_EQ(pl.out.parsed, 19.75);
    // The figures were there to compare: decimals, in every output.
    EXPECT_NE(c.out.csv.find("19.0"), std::string::npos) << c.out.csv.substr(0, 200);
    EXPECT_NE(c.out.csvPolish.find("19,0"), std::string::npos) << c.out.csvPolish.substr(0, 200);
    EXPECT_NE(c.out.config.find("high = 30.5"), std::string::npos) << c.out.config;
}

}  // namespace
