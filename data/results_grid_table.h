// The results table's model as the grid sees it: the cells (data/results_cells.h)
// behind wxGridTableBase. The grid asks for a cell's wxString only when it
// draws the cell. Rows appended during an update reach the grid by the rule
// of data/held_rows.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <wx/grid.h>
#include <wx/timer.h>

#include "data/held_rows.h"
#include "data/results_cells.h"
#include "data/results_table_paint.h"

class ResultsGridTable : public wxGridTableBase {
public:
    ResultsGridTable(int rows, int cols);
    ~ResultsGridTable() override;

    // wxGridTableBase: what the grid reads and changes.
    int GetNumberRows() override { return m_cells.Rows(); }
    int GetNumberCols() override { return m_cells.Cols(); }
    bool IsEmptyCell(int row, int col) override;
    wxString GetValue(int row, int col) override;
    void SetValue(int row, int col, const wxString& s) override;
    void Clear() override;
    bool InsertRows(size_t pos = 0, size_t numRows = 1) override;
    bool AppendRows(size_t numRows = 1) override;
    bool DeleteRows(size_t pos = 0, size_t numRows = 1) override;
    bool InsertCols(size_t pos = 0, size_t numCols = 1) override;
    bool AppendCols(size_t numCols = 1) override;
    bool DeleteCols(size_t pos = 0, size_t numCols = 1) override;
    wxString GetRowLabelValue(int row) override;
    wxString GetColLabelValue(int col) override;
    void SetRowLabelValue(int row, const wxString& label) override;
    void SetColLabelValue(int col, const wxString& label) override;
    // A cell in alarm gets the alarm look; any other the grid's own.
    wxGridCellAttr* GetAttr(int row, int col, wxGridCellAttr::wxAttrKind kind) override;
    // The grid that shows the table paints its cells and row labels from
    // kept pictures.
    void SetView(wxGrid* grid) override;
    RetainedRows* Painter() const { return m_painter.get(); }
    RetainedRows* LabelPainter() const { return m_labelPainter.get(); }

    // The cells, read directly (row and col inside the table).
    const CellRecord& Record(int row, int col) const { return m_cells.Record(row, col); }
    const CellRecord* RowRecords(int row) const { return m_cells.RowRecords(row); }
    bool Value(const CellRecord& rec, int sensor, double* value) const { return m_cells.Value(rec, sensor, value); }
    void AppendCellBytes(int row, int col, std::string& out) const { m_cells.AppendCellBytes(row, col, out); }
    std::string_view CellBytes(int row, int col) const { return m_cells.CellBytes(row, col); }

    // Sets a cell from its bytes. Unlike SetValue through the grid this does
    // not repaint: the caller tells the view (RefreshRows) once it is done,
    // or the open update does.
    void SetCellBytes(int row, int col, std::string_view bytes);
    // The same for a cell of the device's plain shape whose temperature for
    // sensor (1..8) is known (ResultsCells::SetPlainBytes).
    void SetCellPlainBytes(int row, int col, std::string_view bytes, int sensor, double value);
    void ClearRow(int row) { m_cells.ClearRow(row); }
    // Marks (or unmarks) a cell as taken while its sensor was in alarm; the
    // caller repaints the row (RefreshRows).
    void SetCellAlarm(int row, int col, bool on);
    void ReserveText(std::size_t bytes) { m_cells.ReserveText(bytes); }
    using TextBlock = ResultsCells::TextBlock;
    bool AdoptText(TextBlock& text) { return m_cells.AdoptText(text); }
    using Progress = ResultsCells::Progress;
    // No repaint; the caller announces the rows (AnnounceAppendedRows).
    int FillFromAdoptedText(std::size_t length, int firstRow, const Progress& progress) {
        return m_cells.FillFromAdoptedText(length, firstRow, progress);
    }

    // Rows appended while an update is open go to the grid by the rule of
    // data/held_rows.h when the outermost update closes, and only the changed
    // rows that are on screen are repainted then. Nothing may read the grid's
    // own row count in between (the table's is right).
    void BeginUpdate();
    void EndUpdate();
    // Repaints rows [first, last] where they are on screen (at once, or when
    // the open update closes).
    void RefreshRows(int first, int last);
    // Tells the grid now of rows appended but not yet announced.
    void AnnounceAppendedRows();
    // Rows the grid has not been told of yet (they are below what it shows).
    int UnannouncedRows() const { return m_held.Count(); }
    // Tells the grid of the rows held back if the end of the table is in
    // view or they have waited long enough; otherwise looks again later.
    // A view at the end of the table follows the rows it is told of; one
    // scrolled up stays where it is.
    void AnnounceIfTheyShow();

    std::size_t RecordBytes() const { return m_cells.RecordBytes(); }
    std::size_t TextBytes() const { return m_cells.TextBytes(); }

private:
    void Notify(int message, int a, int b = -1);

    ResultsCells m_cells;
    HeldRows m_held;
    std::unique_ptr<RetainedRows> m_painter;
    std::unique_ptr<RetainedRows> m_labelPainter;
    // The view was at the end of the table when last looked at while on
    // screen (a hidden page keeps what the user left it at).
    bool m_followEnd = true;
    // Following costs a repaint of the rows in view, so a view at the end
    // scrolls at most once a kFollowGap: at the line rate the rows come in
    // twos and threes instead of one repaint a reading. Pending: rows were
    // told while following and the scroll waits; m_followTop is where the
    // view stood then (another place: the user scrolled meanwhile).
    bool m_followPending = false;
    int m_followTop = -1;
    std::chrono::steady_clock::time_point m_lastFollow{};
    // Made when first needed and stopped before the table goes, so that it
    // never fires into a grid being destroyed (the process's end on Windows).
    std::unique_ptr<wxTimer> m_followTimer;
    wxGridCellAttrPtr m_alarmAttr;  // made when the first cell is marked
    std::vector<wxString> m_rowLabels;  // set labels; empty: the default
    std::vector<wxString> m_colLabels;
    int m_updateDepth = 0;
    int m_dirtyFirst = -1;  // rows changed inside the open update
    int m_dirtyLast = -1;
};

// The background of a cell that came while its sensor was in alarm.
inline wxColour AlarmCellColour() { return wxColour(255, 96, 96); }

// The results table's model, or null while there is no results table.
ResultsGridTable* ResultsModel();

// Holds an update of the results model open for the scope: appended rows are
// announced once and only changed rows on screen are repainted.
class ResultsUpdate {
public:
    explicit ResultsUpdate(ResultsGridTable* model) : m_model(model) {
        if (m_model != nullptr) m_model->BeginUpdate();
    }
    ~ResultsUpdate() {
        if (m_model != nullptr) m_model->EndUpdate();
    }
    ResultsUpdate(const ResultsUpdate&) = delete;
    ResultsUpdate& operator=(const ResultsUpdate&) = delete;

private:
    ResultsGridTable* m_model;
};
