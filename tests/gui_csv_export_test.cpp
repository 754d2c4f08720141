// The spreadsheet export: numbers as the chart reads them, written so that a
// standard CSV reader (python3's csv module) gives them back exactly, and the
// save dialog's choice of file type.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <wx/filename.h>
#include <wx/grid.h>

#include "app/shared_state.h"
#include "core/sensor_value.h"
#include "data/csv_export.h"
#include "data/latin1.h"
#include "data/measurement_file.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "data/save_name.h"
#include "dialog_expect.h"
#include "gui_harness.h"
#include "app/obsluga_uart.h"

namespace {

TEST(CsvNumber, KeepsTheDigitsTheDeviceSent) {
    struct Case {
        const char* cell;
        int sensor;
        const char* comma;      // nullptr: no temperature
        const char* semicolon;
    } const cases[] = {
        {"T1=+19.7C", 1, "19.7", "19,7"},
        {"T1=-19.70C", 1, "-19.70", "-19,70"},
        {"T2=  +021.25\xB0" "C", 2, "021.25", "021,25"},
        {"T3=+0.0C", 3, "0.0", "0,0"},
        {"T3=-0.0C", 3, "0.0", "0,0"},  // a signed zero is a plain zero
        {"T3=-0", 3, "0", "0"},
        {"T4=- 3.5C", 4, "-3.5", "-3,5"},  // the sign keeps, the blank goes
        {"T4=+.5", 4, "5", "5"},           // the chart's rule drops the point after a sign
        {"T5=.5", 5, "0.5", "0,5"},
        {"T5=19.", 5, "19", "19"},
        {"T6=1e1C", 6, "10", "10"},  // forms a spreadsheet may not read: the value
        {"T6=0x1A", 6, "26", "26"},
        {"T7=12345678901234567890.5", 7, "12345678901234567890.5", "12345678901234567890,5"},
        {"T8=", 8, nullptr, nullptr},
        {"T8=abc", 8, nullptr, nullptr},
        {"T8=+", 8, nullptr, nullptr},
        {"T8=inf", 8, nullptr, nullptr},
        {"T1=+19.7C", 2, nullptr, nullptr},      // another sensor's cell
        {"N:5 T2=+1.5C", 2, "1.5", "1,5"},       // the tag anywhere in the cell
        {"T2=+1.5C T2=+9.5C", 2, "1.5", "1,5"},  // its first occurrence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        std::string out;
        EXPECT_EQ(CsvSensorNumber(c.cell, c.sensor, CsvDialect::kComma, &out), c.comma != nullptr);
        if (c.comma != nullptr) {
            EXPECT_EQ(out, c.comma);
        }
        EXPECT_EQ(CsvSensorNumber(c.cell, c.sensor, CsvDialect::kSemicolon, &out), c.semicolon != nullptr);
        if (c.semicolon != nullptr) {
            EXPECT_EQ(out, c.semicolon);
        }
        // The same number the chart reads.
        double chart = 0;
        if (c.comma != nullptr && SensorValue(c.cell, std::strlen(c.cell), c.sensor, &chart)) {
            EXPECT_EQ(std::strtod(c.comma, nullptr), chart);
        }
    }
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    struct Case {
        const char* field;
        char delimiter;
        const char* written;
    } const cases[] = {
        {"12:00:00", ',', "12:00:00"}, {"19,7", ';', "19,7"},         {"19,7", ',', "\"19,7\""},
        {"a;b", ';', "\"a;b\""},       {"a;b", ',', "a;b"},            {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
        {"1\r\n2", ';', "\"1\r\n2\""}, {"line\n", ',', "\"line\n\""}, {"", ',', ""},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        AppendCsvField(out, c.field, c.delimiter);
        EXPECT_EQ(out, std::string("x") + c.written) << c.field;
    }
}

TEST(CsvSaveFormat, TheChosenTypeDecides) {
    struct Case {
        int filter;
        const char* path;
        SaveFormat format;
    } const cases[] = {
        {0, "/d/Celsiva_pomiary.txt", SaveFormat::kMeasurement}, {0, "/d/a", SaveFormat::kMeasurement},
        {0, "/d/a.csv", SaveFormat::kCsvComma},                  {0, "/d/A.CSV", SaveFormat::kCsvComma},
        {0, "/d.csv/a", SaveFormat::kMeasurement},               {0, "/d/.csv", SaveFormat::kMeasurement},
        {1, "/d/a", SaveFormat::kCsvComma},                      {1, "/d/a.txt", SaveFormat::kCsvComma},
        {2, "/d/a.csv", SaveFormat::kCsvSemicolon},              {2, "/d/a", SaveFormat::kCsvSemicolon},
    };
    for (const Case& c : cases) EXPECT_EQ(ChosenSaveFormat(c.filter, c.path), c.format) << c.filter << " " << c.path;
}

// The name follows the type: a spreadsheet file never takes a measurement
// file's name, and an extension the user chose otherwise stays.
TEST(CsvSaveFormat, TheNameFollowsTheType) {
    struct Case {
        int filter;
        const char* path;
        SaveFormat format;
        const char* written;
    } const cases[] = {
        {0, "/d/Celsiva_pomiary.txt", SaveFormat::kMeasurement, "/d/Celsiva_pomiary.txt"},
        {0, "/d/b", SaveFormat::kMeasurement, "/d/b"},
        {0, "/d/c.csv", SaveFormat::kCsvComma, "/d/c.csv"},
        {1, "/d/Celsiva_pomiary.txt", SaveFormat::kCsvComma, "/d/Celsiva_pomiary.csv"},
        {2, "/d/A.TXT", SaveFormat::kCsvSemicolon, "/d/A.csv"},
        {1, "/d/dane", SaveFormat::kCsvComma, "/d/dane.csv"},
        {2, "/d/dane.csv", SaveFormat::kCsvSemicolon, "/d/dane.csv"},
        {1, "/d/e.dat", SaveFormat::kCsvComma, "/d/e.dat"},
        {1, "/d.txt/a", SaveFormat::kCsvComma, "/d.txt/a.csv"},
        {1, "/d/a.txt.bak", SaveFormat::kCsvComma, "/d/a.txt.bak"},
        {1, "/d/.txt", SaveFormat::kCsvComma, "/d/.txt.csv"},  // a hidden name, no extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.filter) + " " + c.path);
        const SaveTarget t = ChosenSaveTarget(c.filter, c.path);
        EXPECT_EQ(t.format, c.format);
        EXPECT_EQ(t.path, c.written);
    }
}

// The name the save dialog shows once the user picks another type.
TEST(CsvSaveFormat, TheDialogsNameFollowsTheTypeChosen) {
    struct Case {
        int filter;
        const char* name;
        const char* shown;
    } const cases[] = {
        {1, "Celsiva_pomiary.txt", "Celsiva_pomiary.csv"}, {2, "Celsiva_pomiary.txt", "Celsiva_pomiary.csv"},
        {0, "dane.csv", "dane.txt"},                       {0, "dane.CSV", "dane.txt"},
        {1, "dane", "dane.csv"},                           {0, "dane", "dane.txt"},
        {1, "dane.csv", "dane.csv"},                       {0, "dane.txt", "dane.txt"},
        {1, "dane.dat", "dane.dat"},                       {2, "wyniki.2026.txt", "wyniki.2026.csv"},
    };
    for (const Case& c : cases) EXPECT_EQ(NameForSaveType(c.filter, c.name), c.shown) << c.filter << " " << c.name;
}

// A picture's name gets ".png"; a measurement or spreadsheet file's name is never given to one.
TEST(SaveName, PictureNames) {
    struct Case {
        const char* path;
        const char* written;
    } const cases[] = {
        {"/d/wykres", "/d/wykres.png"},    {"/d/wykres.png", "/d/wykres.png"}, {"/d/wykres.PNG", "/d/wykres.PNG"},
        {"/d/wykres.txt", "/d/wykres.png"}, {"/d/w.CSV", "/d/w.png"},          {"/d/w.jpg", "/d/w.jpg"},
        {"/d.x/w", "/d.x/w.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WithTypeExtension(c.path, ".png", {"", ".txt", ".csv"}), c.written) << c.path;
}

// One reading's fields as a CSV reader gives them: texts as UTF-8, the
// sensors as numbers (nullopt: an empty field).
struct ReadRow {
    std::string number, time;
    std::vector<std::optional<double>> sensors;
    std::size_t fields = 0;
};

std::string Unhex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads file with python3's csv module; the numbers through float().
std::vector<ReadRow> ReadWithPython(const std::string& file, CsvDialect dialect) {
    const char* script =
        "import csv, sys\n"
        "path, delim, comma = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
        "with open(path, newline='', encoding='utf-8') as f:\n"
        "    rows = list(csv.reader(f, delimiter=delim, strict=True))\n"
        "for n, r in enumerate(rows):\n"
        "    out = [str(len(r))]\n"
        "    for i, x in enumerate(r):\n"
        "        if n > 0 and i >= 2:\n"
        "            out.append('-' if x == '' else repr(float(x.replace(',', '.') if comma else x)))\n"
        "        else:\n"
        "            out.append('h' + x.encode('utf-8').hex())\n"
        "    print(' '.join(out))\n";
    const std::string scriptFile = file + ".py";
    std::ofstream(scriptFile) << script;
    const std::string cmd = "python3 " + scriptFile + " " + file + (dialect == CsvDialect::kComma ? " , 0" : " ';' 1");
    std::vector<ReadRow> rows;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run python3";
        return rows;
    }
    std::string all;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "python3's csv reader refused the file";
    std::remove(scriptFile.c_str());
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        ReadRow row;
        words >> row.fields;
        std::string w;
        std::vector<std::string> items;
        while (words >> w) items.push_back(w);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i][0] == 'h') {
                (i == 0 ? row.number : i == 1 ? row.time : row.number) = Unhex(items[i].substr(1));
                if (i >= 2) row.sensors.push_back(std::nullopt);  // header titles
            } else if (items[i] == "-") {
                row.sensors.push_back(std::nullopt);
            } else {
                row.sensors.push_back(std::strtod(items[i].c_str(), nullptr));
            }
        }
        // Empty texts print as a bare "h": keep their places.
        rows.push_back(row);
    }
    return rows;
}

class CsvExportTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        char tmpl[] = "/tmp/celsiva-csv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
        FrameTest::TearDown();
    }
    // Cells given as ISO 8859-1 bytes, as the line or a file delivers them.
    void SetRows(const std::vector<std::vector<std::string>>& rows, int counter, int held) {
        if (g_resultsTable->GetNumberRows() < static_cast<int>(rows.size()) + 1)
            g_resultsTable->AppendRows(static_cast<int>(rows.size()) + 1 - g_resultsTable->GetNumberRows());
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (int c = 0; c < 10; ++c)
                g_resultsTable->SetCellValue(static_cast<int>(r), c,
                                             c < static_cast<int>(rows[r].size()) ? Latin1ToWx(rows[r][c]) : wxString());
        SetReadings(counter, held);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = std::string(dir.fn_str()) + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    wxString dir;
};

std::string Utf8AfterTag(const std::string& latin1, const std::string& tag) {
    const std::size_t at = latin1.find(tag);
    if (at == std::string::npos) return "";
    return std::string(Latin1ToWx(latin1.substr(at + tag.size())).utf8_str());
}

const std::vector<std::vector<std::string>> kFixture = {
    // Missing values, signed zeros, padding and units.
    {"N:1", "Time:10:00:00", "T1=+19.7C", "T2=-0.0C", "T3=+0C", "T4=-05.20C", "T5=", "T6=abc", "T7=- 3.5C",
     "T8=+21.25\xB0" "C"},
    // A partial row: most cells empty.
    {"N:2", "Time:10:00:05", "T1=+20.0C"},
    // Latin-1 bytes and texts that need quoting in either dialect.
    {"N:3 \xE9", "Time:10:00:10 \"x\", y; z", "", "T2=+1e1C", "T3=0x1A", "T4=+12.5\xB0", "T5=-1.25", "T6=+2.0",
     "T7=+3.0", "T8=+4.0"},
    // Line breaks a file left in cells; one cell with two sensors' tags.
    {"\r\nN:4", "Time:1\r\n2", "T1=.5C", "T2=+.5", "T3=-0", "T4=19.", "T5=+19.7C T6=+1.0C", "T6=+2.0C", "T7=",
     "T8=-40.0C"},
    {"N:5", "Time:10:00:20", "T1=+22.0C", "T2=+22.1C", "T3=+22.2C", "T4=+22.3C", "T5=+22.4C", "T6=+22.5C",
     "T7=+22.6C", "T8=+22.7C"},
};

TEST_F(CsvExportTest, AStandardReaderGetsTheTablesNumbersBack) {
    struct Case {
        const char* name;
        int counter, held;
    } const cases[] = {
        {"in order", 5, 0},
        {"after the counter wrapped", 2, 5},  // oldest first: rows 2, 3, 4, 0, 1
    };
    for (const Case& c : cases) {
        SetRows(kFixture, c.counter, c.held);
        for (CsvDialect dialect : {CsvDialect::kComma, CsvDialect::kSemicolon}) {
            SCOPED_TRACE(std::string(c.name) + (dialect == CsvDialect::kComma ? " comma" : " semicolon"));
            const std::string text = BuildCsvText(*ResultsModel(), dialect);
            const std::vector<ReadRow> rows = ReadWithPython(Write("t.csv", text), dialect);
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(HeldReadings()) + 1);
            EXPECT_EQ(text.substr(0, text.find("\r\n")),
                      dialect == CsvDialect::kComma
                          ? "numer,czas,czujnik1,czujnik2,czujnik3,czujnik4,czujnik5,czujnik6,czujnik7,czujnik8"
                          : "numer;czas;czujnik1;czujnik2;czujnik3;czujnik4;czujnik5;czujnik6;czujnik7;czujnik8");
            EXPECT_EQ(rows[0].fields, 10u);
            for (int i = 0; i < HeldReadings(); ++i) {
                const int r = HeldReadingRow(i);
                const ReadRow& got = rows[i + 1];
                SCOPED_TRACE("reading " + std::to_string(i) + ", row " + std::to_string(r));
                ASSERT_EQ(got.fields, 10u);
                const std::vector<std::string>& cells = kFixture[r];
                EXPECT_EQ(got.number, Utf8AfterTag(cells[0], "N:"));
                EXPECT_EQ(got.time, Utf8AfterTag(cells[1], "Time:"));
                ASSERT_EQ(got.sensors.size(), 8u);
                for (int k = 1; k <= 8; ++k) {
                    // The chart's value: the row's first cell with the sensor's tag.
                    std::optional<double> expected;
                    const std::string tag = "T" + std::to_string(k) + "=";
                    for (const std::string& cell : cells) {
                        if (cell.find(tag) == std::string::npos) continue;
                        double v;
                        if (SensorValue(cell.data(), cell.size(), k, &v)) expected = v;
                        break;
                    }
                    EXPECT_EQ(got.sensors[k - 1].has_value(), expected.has_value()) << "sensor " << k;
                    if (expected && got.sensors[k - 1]) {
                        EXPECT_EQ(*got.sensors[k - 1], *expected) << "sensor " << k;
                        EXPECT_FALSE(std::signbit(*got.sensors[k - 1]) && *expected == 0) << "sensor " << k;
                    }
                }
            }
        }
    }
}

// The save dialog as the user fills it in: a name, then a type, or (typeFirst)
// a type, then a name. Once the type changes, the dialog shows "shown".
class ExpectSaveAs : public wxExpectModalBase<wxFileDialog, ExpectSaveAs> {
public:
    ExpectSaveAs(int filter, const wxString& path, const wxString& shown, bool typeFirst = false)
        : m_filter(filter), m_path(path), m_shown(shown), m_typeFirst(typeFirst) {}

protected:
    int OnInvoked(wxFileDialog* dlg) const override {
        EXPECT_EQ(dlg->GetFilterIndex(), 0);  // the measurement file stays the default
        if (m_typeFirst) {
            // Typed into the name field: the chooser keeps the type (choosing
            // an existing file instead would switch to the type it matches).
            ChooseType(dlg);
            dlg->SetFilename(wxFileName(m_path).GetFullName());
        } else {
            ChooseFile(dlg, m_path);
            ChooseType(dlg);
        }
        // The dialog's name follows a change of type (looked at a few times a second).
        EXPECT_TRUE(PumpUntil([&] { return dlg->GetPath() == m_shown; }, 3000)) << dlg->GetPath().utf8_string();
        PumpFor(500);
        EXPECT_EQ(dlg->GetPath(), m_shown);
        EXPECT_EQ(dlg->GetFilterIndex(), m_filter);
        return wxID_OK;
    }

private:
    void ChooseType(wxFileDialog* dlg) const {
        dlg->SetFilterIndex(m_filter);
        EXPECT_TRUE(PumpUntil([&] { return dlg->GetFilterIndex() == m_filter; }, 2000));
        PumpFor(500);
    }
    int m_filter;
    wxString m_path, m_shown;
    bool m_typeFirst;
};

std::string ReadAll(const wxString& path) {
    std::ifstream in(path.fn_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CsvExportTest, TheSaveDialogsTypeDecidesTheFormat) {
    SetRows(kFixture, 5, 0);
    const std::string measurement = BuildMeasurementText(*g_resultsTable);
    const std::string comma = BuildCsvText(*ResultsModel(), CsvDialect::kComma);
    const std::string semicolon = BuildCsvText(*ResultsModel(), CsvDialect::kSemicolon);
    const std::string old = "N:1;Time:0;T1=1;T2=2;T3=3;T4=4;T5=5;T6=6;T7=7;T8=8;";
    struct Case {
        int filter;
        const char* typed;
        bool typeFirst;
        const char* shown;  // the dialog's name when it is confirmed
        const char* written;
        const std::string* content;
    } const cases[] = {
        {0, "a.txt", false, "a.txt", "a.txt", &measurement},
        {0, "b", false, "b", "b", &measurement},
        {0, "c.csv", false, "c.csv", "c.csv", &comma},
        {1, "d", false, "d.csv", "d.csv", &comma},
        {1, "d2", true, "d2", "d2.csv", &comma},
        {1, "e.dat", false, "e.dat", "e.dat", &comma},
        {2, "f", false, "f.csv", "f.csv", &semicolon},
        {2, "g.csv", false, "g.csv", "g.csv", &semicolon},
        // A measurement file's name, then a spreadsheet type: the name
        // follows the type, the measurement file stays as it was.
        {1, "Celsiva_pomiary.txt", false, "Celsiva_pomiary.csv", "Celsiva_pomiary.csv", &comma},
        {2, "h.txt", true, "h.txt", "h.csv", &semicolon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // A file of the typed name is there already: only the name written may change.
        Write(c.typed, old);
        wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_OK),
                      ExpectSaveAs(c.filter, dir + "/" + c.typed, dir + "/" + c.shown, c.typeFirst));
        const wxString written = dir + "/" + c.written;
        ASSERT_TRUE(wxFileExists(written));
        EXPECT_EQ(ReadAll(written), *c.content);
        if (std::string(c.typed) != c.written) {
            EXPECT_EQ(ReadAll(dir + "/" + c.typed), old);
        }
    }
}

// A name the program gave its type's extension is asked about before an
// existing file of that name is replaced; "no" writes nothing.
TEST_F(CsvExportTest, AnExtensionAddedAfterTheDialogAsksBeforeReplacing) {
    SetRows(kFixture, 5, 0);
    const std::string comma = BuildCsvText(*ResultsModel(), CsvDialect::kComma);
    const std::string old = "numer,czas\r\n1,2\r\n";
    struct Case {
        const char* typed;
        int answer;  // 0: no question
    } const cases[] = {{"dane", wxID_NO}, {"dane", wxID_YES}, {"Celsiva_pomiary.txt", wxID_NO}, {"nowe", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " " + std::to_string(c.answer));
        const wxString target = wxString::FromUTF8(ChosenSaveTarget(1, std::string((dir + "/" + c.typed).utf8_str())).path);
        if (c.answer != 0) Write(std::string(wxFileName(target).GetFullName().utf8_str()), old);
        else if (wxFileExists(target)) wxRemoveFile(target);
        const ExpectSaveAs choose(1, dir + "/" + c.typed, dir + "/" + c.typed, true);
        if (c.answer != 0) {
            wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_OK), choose,
                          ExpectMessage(wxString::FromUTF8("Plik już istnieje:\n") + target +
                                            wxString::FromUTF8("\nCzy go zastąpić?"),
                                        "Pytanie", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, c.answer));
        } else {
            wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_OK), choose);
        }
        EXPECT_EQ(ReadAll(target), c.answer == wxID_NO ? old : comma);
    }
}

}  // namespace
