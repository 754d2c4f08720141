// The results table, the measurement file and the table/file commands, in a
// real window: dialogs answered through wxTEST_DIALOG, rows filled the way the
// link fills them (ParseReply) or the way a file fills them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <wx/dir.h>
#include <wx/dirdlg.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "data/latin1.h"
#include "data/measurement_file.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "dialog_expect.h"
#include "gui_harness.h"
#include "records_check.h"
#include "app/obsluga_uart.h"
#include "support/wx_files.h"
#include "support/scratch_dir.h"

namespace {

// Collects the toolkit's log messages instead of showing them.
class LogCollector : public wxLog {
public:
    LogCollector() : m_old(wxLog::SetActiveTarget(this)) {}
    ~LogCollector() override { wxLog::SetActiveTarget(m_old); }
    wxString text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { text += msg + "\n"; }

private:
    wxLog* m_old;
};

const char* const kQuestion = "Czy usunąć z tabeli wyniki dotychczasowych pomiarów?";
const long kQuestionStyle = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;

std::string ReplyText(int n) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "N:%d Time:12:00:%02d T1=+20.%dC T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C T6=+21.0C T7=+21.1C "
                  "T8=+21.%d\xB0" "C\r\n",
                  n, n % 60, n % 10, n % 10);
    return buf;
}

std::string ReadingFields(int n) {
    std::string s = "N:" + std::to_string(n) + ";Time:12:00:00;";
    for (int i = 1; i <= 8; ++i) s += "T" + std::to_string(i) + "=+2" + std::to_string(i) + ".0C;";
    return s;
}

class DataTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(scratch_.Ok());
        dir = scratch_.Path();
    }
    void TearDown() override {
        FrameTest::TearDown();
    }
    wxString In(const wxString& name) const { return dir + "/" + name; }

    // Readings the way the link delivers them.
    void FillLive(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string reply = ReplyText(i + 1);
            ASSERT_TRUE(ObslugaUART().ParseReply(reinterpret_cast<const unsigned char*>(reply.data()),
                                                 static_cast<std::uint32_t>(reply.size())));
        }
    }
    // Readings the way a file delivers them.
    void FillLoaded(int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += ReadingFields(i + 1);
        const wxString path = In("fill.txt");
        WriteFileText(path, text);
        ObslugaUART().LoadMeasurementFile(path);
        ASSERT_EQ(g_measureCount, n);
    }
    void Save(const wxString& path) {
        wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_OK),
                      ExpectFile(true, dir, path, wxID_OK));
    }
    void Open(const wxString& path) {
        wxTEST_DIALOG(ObslugaUART().OpenMeasurementFile(dir), ExpectFile(false, dir, path, wxID_OK));
    }

    wxString Cell(int r, int c) const { return g_resultsTable->GetCellValue(r, c); }
    ScratchDir scratch_{"celsiva-data"};
    wxString dir;
};

}  // namespace

TEST_F(DataTest, ParseReplyFillsTheRowAtTheCounter) {
    const std::string reply = ReplyText(5);
    const auto* bytes = reinterpret_cast<const unsigned char*>(reply.data());
    const std::uint32_t size = static_cast<std::uint32_t>(reply.size());
    struct Case {
        const char* name;
        int counterBefore;
        int rowsBefore;
        int row;
        int counterAfter;
        int rowsAfter;
    };
    const Case cases[] = {
        {"fresh table", 0, 20, 0, 1, 20},
        {"counter equals the row count", 20, 20, 20, 21, 21},
        {"last row before the wrap", 65534, 65535, 65534, 0, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_resultsTable->ClearGrid();
        const int rows = g_resultsTable->GetNumberRows();
        if (rows < c.rowsBefore) g_resultsTable->AppendRows(c.rowsBefore - rows);
        if (rows > c.rowsBefore) g_resultsTable->DeleteRows(0, rows - c.rowsBefore);
        SetReadings(c.counterBefore);
        std::size_t consumed = 0;
        ASSERT_TRUE(ObslugaUART().ParseReply(bytes, size, &consumed));
        EXPECT_EQ(consumed, reply.size() - 2);  // "\r\n" after the end mark is not part of it
        EXPECT_EQ(g_measureCount, c.counterAfter);
        EXPECT_EQ(g_resultsTable->GetNumberRows(), c.rowsAfter);
        EXPECT_EQ(Cell(c.row, 0), "N:5");
        EXPECT_EQ(Cell(c.row, 1), "Time:12:00:05");
        EXPECT_EQ(Cell(c.row, 2), "T1=+20.5C");
        // Byte 0xB0 is one character, the degree sign, and goes back out as 0xB0.
        EXPECT_EQ(Cell(c.row, 9), wxString(L"T8=+21.5\u00B0C"));
        EXPECT_EQ(WxToLatin1(Cell(c.row, 9)), "T8=+21.5\xB0" "C");
    }
}

TEST_F(DataTest, ParseReplyLeavesCellsWithoutTheirTagsAlone) {
    for (int c = 0; c < 10; ++c) g_resultsTable->SetCellValue(0, c, "old");
    const std::string noT5 = "N:1 Time:x T1=a T2=b T3=c T4=d T6=f T7=g T8=hC";
    ASSERT_TRUE(ObslugaUART().ParseReply(reinterpret_cast<const unsigned char*>(noT5.data()),
                                         static_cast<std::uint32_t>(noT5.size())));
    EXPECT_EQ(Cell(0, 4), "T3=c");
    EXPECT_EQ(Cell(0, 5), "old");  // T4's field ends at T5, which is missing
    EXPECT_EQ(Cell(0, 6), "old");
    EXPECT_EQ(Cell(0, 7), "T6=f");
    EXPECT_EQ(g_measureCount, 1);

    // An unfinished reply changes nothing.
    const std::string cut = ReplyText(2).substr(0, 60);
    EXPECT_FALSE(ObslugaUART().ParseReply(reinterpret_cast<const unsigned char*>(cut.data()),
                                          static_cast<std::uint32_t>(cut.size())));
    EXPECT_EQ(g_measureCount, 1);
    EXPECT_EQ(Cell(1, 0), "");
}

TEST_F(DataTest, EmptyingLeavesTheRowCountsOfTheirRules) {
    struct Case {
        const char* name;
        bool loaded;
        int readings;
        int rowsBefore;
        int afterClear;
        int afterReset;
    };
    const Case cases[] = {
        {"new table", false, 0, 20, 20, 20},
        {"few live readings", false, 5, 20, 20, 20},
        {"20 live readings", false, 20, 20, 19, 20},
        {"25 live readings", false, 25, 25, 19, 20},
        {"20 loaded readings", true, 20, 21, 20, 21},
        {"25 loaded readings", true, 25, 26, 20, 21},
    };
    for (const Case& c : cases) {
        for (bool clear : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (clear ? " / clear" : " / reset"));
            ObslugaUART().ResetResults();
            g_resultsTable->DeleteRows(0, g_resultsTable->GetNumberRows() - 20);
            if (c.loaded)
                FillLoaded(c.readings);
            else
                FillLive(c.readings);
            ASSERT_EQ(g_resultsTable->GetNumberRows(), c.rowsBefore);
            if (clear) {
                wxTEST_DIALOG(ObslugaUART().ClearResults(),
                              ExpectMessage(wxString::FromUTF8(kQuestion), "Pytanie", kQuestionStyle, wxID_YES));
            } else {
                ObslugaUART().ResetResults();
            }
            EXPECT_EQ(g_measureCount, 0);
            EXPECT_EQ(g_resultsTable->GetNumberRows(), clear ? c.afterClear : c.afterReset);
            for (int r = 0; r < g_resultsTable->GetNumberRows(); ++r)
                for (int k = 0; k < 10; ++k) ASSERT_EQ(Cell(r, k), "") << r << "," << k;
        }
    }
}

TEST_F(DataTest, RefreshAsksAndNoKeepsEverything) {
    FillLive(3);
    g_pageNotebook->SetSelection(0);
    for (int answer : {wxID_NO, wxID_CANCEL}) {
        wxTEST_DIALOG(ClickTool(kRefreshToolId),
                      ExpectMessage(wxString::FromUTF8(kQuestion), "Pytanie", kQuestionStyle, answer));
        EXPECT_EQ(g_measureCount, 3);
        EXPECT_EQ(Cell(2, 0), "N:3");
    }
    wxTEST_DIALOG(ClickTool(kRefreshToolId),
                  ExpectMessage(wxString::FromUTF8(kQuestion), "Pytanie", kQuestionStyle, wxID_YES));
    EXPECT_EQ(g_measureCount, 0);
    EXPECT_EQ(Cell(0, 0), "");

    // On the chart page the same tool only redraws: no question at all.
    FillLive(2);
    g_pageNotebook->SetSelection(1);
    wxTEST_DIALOG(ClickTool(kRefreshToolId), wxExpectAny(wxID_OK).Optional().Describe("no dialog"));
    EXPECT_EQ(g_measureCount, 2);
}

TEST_F(DataTest, SavingAnEmptyTableOnlyTellsSo) {
    wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir),
                  ExpectMessage("Brak danych do zapisu", "Informacja", wxOK | wxICON_INFORMATION, wxID_OK));
    EXPECT_TRUE(g_lastUsedDir.empty());
}

TEST_F(DataTest, SaveWritesTheCompleteReadingsOnly) {
    FillLive(3);
    g_resultsTable->SetCellValue(3, 0, "N:unfinished");  // row at the counter: not written
    const wxString path = In("Celsiva_pomiary.txt");
    Save(path);
    std::string expected;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 10; ++k) expected += WxToLatin1(Cell(r, k)) + ";";
    const std::string written = ReadFileText(path);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(std::count(written.begin(), written.end(), ';'), 30);
    EXPECT_EQ(written.find('\n'), std::string::npos);
    EXPECT_EQ(g_lastUsedDir, dir);
    struct stat st {};
    ASSERT_EQ(::stat(path.fn_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // No temporary file is left behind.
    wxArrayString files;
    wxDir::GetAllFiles(dir, &files, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN);
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(DataTest, CancellingASaveDialogWritesNothing) {
    FillLive(2);
    const wxString path = In("x.txt");
    wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_CANCEL));
    wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_OK),
                  ExpectFile(true, dir, path, wxID_CANCEL));
    EXPECT_FALSE(wxFileExists(path));
    EXPECT_TRUE(g_lastUsedDir.empty());
    EXPECT_EQ(g_measureCount, 2);
}

TEST_F(DataTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
    FillLive(2);
    const std::string old = "old content;";
    struct Case {
        const char* name;
        wxString path;
        bool keepsOld;
    };
    ASSERT_TRUE(wxMkdir(In("a_directory")));
    const Case cases[] = {
        {"a directory in the file's place", In("a_directory"), false},
        {"a file system that takes no files", "/proc/celsiva.txt", false},
        {"a read-only file", In("readonly.txt"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keepsOld) {
            WriteFileText(c.path, old);
            ASSERT_EQ(::chmod(c.path.fn_str(), 0444), 0);
            // Root may write any file whatever its mode; an immutable file stops root too.
            if (::geteuid() == 0) {
                ASSERT_TRUE(SetImmutable(c.path, true)) << "cannot make a file immutable here";
            }
        }
        wxTEST_DIALOG(ObslugaUART().SaveMeasurementFile(dir), ExpectDir(dir, dir, wxID_OK),
                      ExpectFile(true, dir, c.path, wxID_OK),
                      ExpectMessage(wxString::FromUTF8("Nie udało się zapisać pliku\n") + c.path + "\n",
                                    wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR, wxID_OK)
                          .Prefix());
        // The reason follows the path.
        EXPECT_GT(ExpectMessage::lastMessage.length(), (wxString::FromUTF8("Nie udało się zapisać pliku\n") + c.path + "\n").length());
        if (c.keepsOld) {
            EXPECT_EQ(ReadFileText(c.path), old);
            if (::geteuid() == 0) SetImmutable(c.path, false);
        }
        EXPECT_EQ(g_measureCount, 2);
    }
    EXPECT_TRUE(wxDirExists(In("a_directory")));
}

TEST_F(DataTest, SaveLoadSaveGivesTheSameBytes) {
    struct Case {
        const char* file;
        std::size_t droppedAtEnd;  // bytes after the last semicolon, which a load ignores
    };
    const Case cases[] = {{"two_readings.txt", 0}, {"non_utf8.txt", 0}, {"line_breaks.txt", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const wxString source = wxString(CELSIVA_TEST_DATA) + "/measurement/" + c.file;
        std::string expected = ReadFileText(source);
        expected.resize(expected.size() - c.droppedAtEnd);
        Open(source);
        Save(In("first.txt"));
        EXPECT_EQ(ReadFileText(In("first.txt")), expected);
        Open(In("first.txt"));
        Save(In("second.txt"));
        EXPECT_EQ(ReadFileText(In("second.txt")), expected);
    }
}

TEST_F(DataTest, OpenLoadsIntoAnEmptiedTable) {
    FillLive(30);  // 30 rows, counter 30
    std::string text;
    for (int i = 1; i <= 25; ++i) text += ReadingFields(i);
    text += "N:26;Time:x;";  // an unfinished last reading
    WriteFileText(In("25.txt"), text);
    g_statusText->SetValue("COM1  OK");
    g_pageNotebook->SetSelection(1);
    Open(In("25.txt"));
    EXPECT_EQ(g_measureCount, 25);
    EXPECT_EQ(g_resultsTable->GetNumberRows(), 26);  // the larger of 20 (left by the reset) and counter + 1
    EXPECT_EQ(Cell(24, 0), "N:25");
    EXPECT_EQ(Cell(25, 0), "N:26");
    EXPECT_EQ(Cell(25, 1), "Time:x");
    EXPECT_EQ(Cell(25, 2), "");
    EXPECT_EQ(g_statusText->GetValue(), "");
    EXPECT_EQ(g_progressGauge->GetValue(), 0);
    EXPECT_EQ(g_lastUsedDir, dir);
}

TEST_F(DataTest, CancellingTheOpenDialogKeepsTheTable) {
    FillLive(3);
    wxTEST_DIALOG(ObslugaUART().OpenMeasurementFile(dir), ExpectFile(false, dir, In("x.txt"), wxID_CANCEL));
    EXPECT_EQ(g_measureCount, 3);
    EXPECT_EQ(Cell(2, 0), "N:3");
    EXPECT_TRUE(g_lastUsedDir.empty());
}

// A file the loader refuses leaves the readings where they were.
TEST_F(DataTest, UnreadableFilesLeaveTheTableAsItWasAndSaySo) {
    // 65 MiB, sparse: more than the loader takes.
    const wxString big = In("big.txt");
    {
        const int fd = ::open(big.fn_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 65LL * 1024 * 1024), 0);
        ::close(fd);
    }
    std::string many;
    for (int i = 0; i < 4 * 65535 + 1; ++i) many += "T8=;";
    WriteFileText(In("many.txt"), many);
    ASSERT_TRUE(wxMkdir(In("folder.txt")));

    struct Case {
        const char* name;
        wxString path;
        const char* message;
    };
    const Case cases[] = {
        {"a directory", In("folder.txt"), "Nie można odczytać pliku\n"},
        {"a file too large", big, "Plik jest za duży, by go wczytać"},
        {"too many readings", In("many.txt"), "Plik zawiera za dużo pomiarów"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObslugaUART().ResetResults();
        FillLive(3);
        const wxString first = Cell(0, 0), last = Cell(2, 9);
        ASSERT_FALSE(first.empty());
        wxTEST_DIALOG(ObslugaUART().OpenMeasurementFile(dir), ExpectFile(false, dir, c.path, wxID_OK),
                      ExpectMessage(wxString::FromUTF8(c.message), wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR,
                                    wxID_OK)
                          .Prefix());
        EXPECT_TRUE(ExpectMessage::lastMessage.Contains(c.path));
        EXPECT_EQ(g_measureCount, 3);
        EXPECT_EQ(g_resultsTable->GetNumberRows(), 20);
        EXPECT_EQ(Cell(0, 0), first);
        EXPECT_EQ(Cell(2, 9), last);
    }

    // A file that cannot be opened (no read permission; root may read it
    // anyway, and then it simply loads): the toolkit's own report, nothing emptied.
    const wxString locked = In("locked.txt");
    WriteFileText(locked, "N:1;T8=+1.0C;");
    ASSERT_EQ(::chmod(locked.fn_str(), 0), 0);
    if (::access(locked.fn_str(), R_OK) != 0) {
        ObslugaUART().ResetResults();
        FillLive(3);
        const wxString first = Cell(0, 0);
        LogCollector log;
        Open(locked);
        wxLog::FlushActive();
        EXPECT_TRUE(log.text.Contains("locked.txt")) << log.text.utf8_string();
        EXPECT_EQ(g_measureCount, 3);
        EXPECT_EQ(Cell(0, 0), first);
    }
    ::chmod(locked.fn_str(), 0644);

    // A typed name of a file that is not there (the native chooser cannot
    // select one, so the load is called as the dialog would): the toolkit's
    // own report, no box of ours.
    FillLive(3);
    ObslugaUART().ResetResults();
    LogCollector log;
    ObslugaUART().LoadMeasurementFile(In("no_such_file.txt"));
    wxLog::FlushActive();
    EXPECT_TRUE(log.text.Contains("no_such_file.txt")) << log.text.utf8_string();
    EXPECT_EQ(g_measureCount, 0);
    EXPECT_EQ(Cell(0, 0), "");
}

// A measurement text of every kind of field: the device's own, fields with
// two tags or none, empty ones, "T8=" inside other fields (more of them than
// readings), bytes of every kind, sometimes a zero byte or text after the
// last semicolon.
std::string RandomMeasurementText(std::mt19937& rng) {
    static const char* const kValues[] = {"+21.5C", "-0.0C", "+0", "19.75", "1e2", "abc", "", "+ 5", "-.5",
                                          "409.5", "409.6", "\xB0" "C", "+21.5C T3=7"};
    std::string text;
    const int readings = static_cast<int>(rng() % 45);
    for (int n = 1; n <= readings; ++n) {
        for (int c = 0; c < 10; ++c) {
            const unsigned kind = rng() % 20;
            if (kind == 0) continue;  // a field left out
            if (kind == 1) text += "junk;";
            if (kind == 2) text += ";";
            if (c == 0) {
                text += "N:" + std::to_string(n);
            } else if (c == 1) {
                text += kind == 3 ? "Time:12 T8=x" : "Time:12:00:0" + std::to_string(n % 10);
            } else {
                if (kind == 4) text += "\r\n";
                text += "T" + std::to_string(c - 1) + "=" + kValues[rng() % (sizeof kValues / sizeof *kValues)];
            }
            text += ';';
        }
    }
    if (rng() % 4 == 0) text += "N:999;Time:tail";
    if (rng() % 8 == 0 && !text.empty()) text.insert(rng() % text.size(), 1, '\0');
    if (text.empty()) text = "x";
    return text;
}

// A load puts into the table exactly the cells the file reader finds, with
// records that agree with the rule: into an emptied table (the file's bytes
// become the table's text) and behind live readings (the cells are copied).
TEST_F(DataTest, LoadedCellsAreWhatTheReaderFinds) {
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const std::string text = RandomMeasurementText(rng);
        const wxString path = In("random.txt");
        WriteFileText(path, text);
        int completed = 0;
        const std::vector<LoadedCell> found = ReadMeasurementText(text.data(), text.size(), &completed);
        for (int live : {0, 3}) {
            SCOPED_TRACE(live);
            ObslugaUART().ResetResults();
            FillLive(live);
            std::vector<std::string> liveCells;
            for (int r = 0; r < live; ++r)
                for (int c = 0; c < 10; ++c) liveCells.emplace_back(ResultsModel()->CellBytes(r, c));
            // An emptied table keeps the rows its reset leaves (20 or more).
            const int rowsBefore = g_resultsTable->GetNumberRows();
            if (live == 0)
                Open(path);
            else
                ObslugaUART().LoadMeasurementFile(path);
            const int rows = std::max(rowsBefore, live + completed + 1);
            ASSERT_EQ(g_measureCount, live + completed);
            ASSERT_EQ(g_resultsTable->GetNumberRows(), rows);
            ResultsGridTable* model = ResultsModel();
            ASSERT_EQ(model->GetNumberRows(), rows);
            std::vector<std::string> want(static_cast<std::size_t>(rows) * 10);
            for (const LoadedCell& c : found) want[static_cast<std::size_t>(live + c.row) * 10 + c.column] = c.text;
            for (int r = live; r < rows; ++r)
                for (int c = 0; c < 10; ++c)
                    ASSERT_EQ(std::string(model->CellBytes(r, c)), want[static_cast<std::size_t>(r) * 10 + c])
                        << "row " << r << " col " << c;
            // The live readings in front stay as they were.
            for (int r = 0; r < live; ++r)
                for (int c = 0; c < 10; ++c)
                    EXPECT_EQ(std::string(model->CellBytes(r, c)), liveCells[static_cast<std::size_t>(r) * 10 + c]);
            EXPECT_EQ(g_progressGauge->GetValue(), 0);
            ExpectRecordsMatchTexts(g_resultsTable, "loaded");
        }
    }
}

TEST_F(DataTest, EmptyAndTaglessFilesLoadNothing) {
    // An empty file is refused and the table stays; a file with text but no
    // tagged field is a load of nothing, which empties the table.
    struct Case {
        const char* name;
        bool keepsTable;
    };
    for (const Case& c : {Case{"empty.txt", true}, Case{"no_semicolon.txt", false}, Case{"untagged_only.txt", false}}) {
        SCOPED_TRACE(c.name);
        ObslugaUART().ResetResults();
        FillLive(2);
        const wxString first = Cell(0, 0);
        Open(wxString(CELSIVA_TEST_DATA) + "/measurement/" + c.name);
        EXPECT_EQ(g_measureCount, c.keepsTable ? 2 : 0);
        EXPECT_EQ(g_resultsTable->GetNumberRows(), 20);
        EXPECT_EQ(Cell(0, 0), c.keepsTable ? first : wxString());
    }
}

TEST_F(DataTest, OpenToolWithoutALinkGoesStraightToTheFile) {
    ASSERT_FALSE(WindowEngine().Linked());
    const wxString source = wxString(CELSIVA_TEST_DATA) + "/measurement/two_readings.txt";
    // The directory offered is the start-up one until a file has been chosen.
    wxTEST_DIALOG(ClickTool(kOpenToolId), ExpectFile(false, g_startupDir, source, wxID_OK));
    EXPECT_EQ(g_measureCount, 2);
    const wxString dataDir = wxString(CELSIVA_TEST_DATA) + "/measurement";
    EXPECT_EQ(g_lastUsedDir, dataDir);
    wxTEST_DIALOG(ClickTool(kOpenToolId), ExpectFile(false, dataDir, source, wxID_CANCEL));
    EXPECT_EQ(g_measureCount, 2);
    wxTEST_DIALOG(ClickTool(kSaveToolId), ExpectDir(dataDir, dir, wxID_CANCEL));
}

TEST_F(DataTest, AboutBox) {
    // The whole text: no line with a web address, which the project does not have yet.
    wxTEST_DIALOG(ClickTool(kInfoToolId),
                  ExpectMessage(wxString::FromUTF8("Program demonstracyjny dla\n"
                                                   "8-kanałowego termometru PC\n"
                                                   "    Celsiva     v.1.1\n"
                                                   "\n"
                                                   "opracowanie: Celsiva developers"),
                                "Informacja o programie", wxOK | wxICON_INFORMATION, wxID_OK));
}

namespace {

// The cells ReplyText(n) gives, each followed by ";", as a save writes them.
std::string LiveFields(int n) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "N:%d;Time:12:00:%02d;T1=+20.%dC;T2=+20.6C;T3=+20.7C;T4=+20.8C;T5=+20.9C;T6=+21.0C;T7=+21.1C;"
                  "T8=+21.%d\xB0" "C;",
                  n, n % 60, n % 10, n % 10);
    return buf;
}

}  // namespace

// Once the counter has wrapped, a save holds every reading the table holds,
// oldest first; a reply that overwrites an older reading leaves none of its
// cells; emptying brings the table back to its first rows.
TEST_F(DataTest, AfterTheWrapTheTableKeepsItsReadingsInOrder) {
    ResultsGridTable* model = ResultsModel();
    ASSERT_NE(model, nullptr);
    // 65 533 readings, put in through the model as the link would leave them.
    const int injected = 65533;
    model->AppendRows(static_cast<std::size_t>(kCounterMax + 1 - model->GetNumberRows()));
    std::string expected;
    for (int r = 0; r < injected; ++r) {
        const std::string fields = ReadingFields(r + 1);
        std::size_t pos = 0;
        for (int c = 0; c < 10; ++c) {
            const std::size_t semi = fields.find(';', pos);
            model->SetCellBytes(r, c, std::string_view(fields).substr(pos, semi - pos));
            pos = semi + 1;
        }
        if (r >= 2) expected += fields;  // rows 0 and 1 are overwritten below
    }
    SetReadings(injected, injected);
    FillLive(3);  // rows 65533 and 65534, then row 0 after the wrap
    EXPECT_EQ(g_measureCount, 1);
    // Row 1 gets a reply without "T5=": its T4 and T5 cells stay empty rather
    // than keep the old reading's.
    const std::string noT5 = "N:4 Time:x T1=a T2=b T3=c T4=d T6=f T7=g T8=hC";
    ASSERT_TRUE(ObslugaUART().ParseReply(reinterpret_cast<const unsigned char*>(noT5.data()),
                                         static_cast<std::uint32_t>(noT5.size())));
    EXPECT_EQ(Cell(1, 4), "T3=c");
    EXPECT_EQ(Cell(1, 5), "");
    EXPECT_EQ(Cell(1, 6), "");
    EXPECT_EQ(g_resultsTable->GetNumberRows(), kCounterMax + 1);
    expected += LiveFields(1) + LiveFields(2) + LiveFields(3) + "N:4;Time:x;T1=a;T2=b;T3=c;;;T6=f;T7=g;T8=hC;";

    const wxString path = In("wrapped.txt");
    Save(path);
    const std::string saved = ReadFileText(path);
    EXPECT_EQ(saved.size(), expected.size());
    EXPECT_TRUE(saved == expected) << "the save differs from the table's readings, oldest first";

    // Emptying goes by the readings held, not by the small counter.
    wxTEST_DIALOG(ObslugaUART().ClearResults(), ExpectMessage(wxString::FromUTF8(kQuestion), "Pytanie", kQuestionStyle, wxID_YES));
    EXPECT_EQ(g_resultsTable->GetNumberRows(), 19);
    EXPECT_EQ(g_measureCount, 0);
    EXPECT_EQ(Cell(0, 0), "");
    // And the same for the reset before a load.
    FillLoaded(3);
    SetReadings(g_measureCount, kCounterMax + 1);
    g_resultsTable->AppendRows(kCounterMax + 1 - g_resultsTable->GetNumberRows());
    ObslugaUART().ResetResults();
    EXPECT_EQ(g_resultsTable->GetNumberRows(), 20);
    EXPECT_EQ(g_measureCount, 0);
}

// A full file loaded and then measured on: every reading the table holds is
// saveable, oldest first, none lost to the counter's wrap.
TEST_F(DataTest, LoadedFullSeriesThenMeasuringSavesEverythingHeld) {
    const int loaded = 65535;
    FillLoaded(loaded);
    ASSERT_EQ(g_resultsTable->GetNumberRows(), loaded + 1);
    FillLive(3);  // row 65535, then rows 0 and 1 once the counter wraps
    EXPECT_EQ(g_measureCount, 2);
    std::string expected;
    for (int n = 3; n <= loaded; ++n) expected += ReadingFields(n);
    expected += LiveFields(1) + LiveFields(2) + LiveFields(3);
    const wxString path = In("loaded_and_measured.txt");
    Save(path);
    const std::string saved = ReadFileText(path);
    EXPECT_EQ(saved.size(), expected.size());
    EXPECT_TRUE(saved == expected) << "the save differs from the table's readings, oldest first";
}
