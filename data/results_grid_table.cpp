/*
 * Serves ResultsCells to a wxGrid. Changes reach m_cells at once, while the grid learns of rows
 * and columns through table messages, so its row count may lag behind. Rows appended between
 * BeginUpdate and EndUpdate are counted in m_held, and AnnounceIfTheyShow later passes them on,
 * alone or together with a scroll that follows the end of the table. Inserting, deleting, clearing
 * and column changes announce held rows first, so that the message meets the row count it assumes.
 * Cells written as bytes during an update widen one dirty range, which the outermost EndUpdate
 * hands to RefreshRows.
 */
#include "data/results_grid_table.h"

#include <algorithm>

#include "data/results_state.h"

ResultsGridTable::ResultsGridTable(int rows, int cols)
    : m_cells(rows, cols), m_held([this] { AnnounceIfTheyShow(); }) {}

ResultsGridTable::~ResultsGridTable() {
    // The timer holds a bare pointer to this table, and the cell painter's callback reads m_cells,
    // so both go before the members do.
    if (m_followTimer) m_followTimer->Stop();
    m_followTimer.reset();
    m_painter.reset();
    m_labelPainter.reset();
}

void ResultsGridTable::SetView(wxGrid* grid) {
    m_painter.reset();
    m_labelPainter.reset();
    wxGridTableBase::SetView(grid);
    if (grid == nullptr || grid->GetGridWindow() == nullptr) return;
    m_labelPainter = std::make_unique<RetainedRows>(grid, RetainedRows::Part::kRowLabels, nullptr);
    // Describes a row as bytes: length, text and alarm mark of each cell. Without the lengths, the
    // cells "1.2", "" and the cells "1", "2." would both give "1.2..". The mark makes a change of
    // alarm alone show.
    m_painter = std::make_unique<RetainedRows>(grid, RetainedRows::Part::kCells, [this](int row, std::string& out) {
        if (row < 0 || row >= m_cells.Rows()) return;
        for (int c = 0; c < m_cells.Cols(); ++c) {
            const std::string_view bytes = m_cells.CellBytes(row, c);
            const std::size_t n = bytes.size();
            out.append(reinterpret_cast<const char*>(&n), sizeof n);
            out.append(bytes.data(), bytes.size());
            out += m_cells.Record(row, c).alarm ? '!' : '.';
        }
    });
}

bool ResultsGridTable::IsEmptyCell(int row, int col) { return !m_cells.Inside(row, col) || m_cells.IsEmpty(row, col); }

wxString ResultsGridTable::GetValue(int row, int col) {
    if (!m_cells.Inside(row, col)) {
        wxFAIL_MSG("invalid cell of the results table");
        return wxString();
    }
    return m_cells.Text(row, col);
}

void ResultsGridTable::SetValue(int row, int col, const wxString& s) {
    if (!m_cells.Inside(row, col)) {
        wxFAIL_MSG("invalid cell of the results table");
        return;
    }
    m_cells.SetText(row, col, s);
}

// row and col are not checked here; the caller keeps them inside. During an update the row joins
// the dirty range, where -1 means none: writing rows 7 and then 4 leaves 4 to 7.
void ResultsGridTable::SetCellBytes(int row, int col, std::string_view bytes) {
    m_cells.SetBytes(row, col, bytes);
    if (m_updateDepth > 0) {
        m_dirtyFirst = m_dirtyFirst < 0 ? row : std::min(m_dirtyFirst, row);
        m_dirtyLast = std::max(m_dirtyLast, row);
    }
}

void ResultsGridTable::SetCellPlainBytes(int row, int col, std::string_view bytes, int sensor, double value) {
    m_cells.SetPlainBytes(row, col, bytes, sensor, value);
    if (m_updateDepth > 0) {
        m_dirtyFirst = m_dirtyFirst < 0 ? row : std::min(m_dirtyFirst, row);
        m_dirtyLast = std::max(m_dirtyLast, row);
    }
}

void ResultsGridTable::SetCellAlarm(int row, int col, bool on) {
    if (!m_cells.Inside(row, col)) return;
    if (on && !m_alarmAttr) {
        m_alarmAttr = wxGridCellAttrPtr(new wxGridCellAttr);
        m_alarmAttr->SetBackgroundColour(AlarmCellColour());
    }
    m_cells.SetAlarm(row, col, on);
    // The grid keeps the last cell's look: it must ask again for this one.
    if (wxGrid* view = GetView()) view->RefreshAttr(row, col);
}

wxGridCellAttr* ResultsGridTable::GetAttr(int row, int col, wxGridCellAttr::wxAttrKind kind) {
    if (m_alarmAttr && m_cells.Inside(row, col) && m_cells.Record(row, col).alarm) {
        // The grid releases the attribute it is given, so the one shared by the alarm cells needs
        // another reference on each return, or it would be destroyed while still in use.
        m_alarmAttr->IncRef();
        return m_alarmAttr.get();
    }
    return wxGridTableBase::GetAttr(row, col, kind);
}

void ResultsGridTable::Clear() {
    AnnounceAppendedRows();
    m_cells.ClearAll();
}

// The grid may read the table while it handles the message, so callers change m_cells first. For
// appended rows and columns a is the count; otherwise a is the position and b the count.
void ResultsGridTable::Notify(int message, int a, int b) {
    wxGrid* view = GetView();
    if (view == nullptr) return;
    wxGridTableMessage msg(this, message, a, b);
    view->ProcessTableMessage(msg);
}

bool ResultsGridTable::AppendRows(size_t numRows) {
    // Rows held from an earlier update come first: with 3 held, adding 2 sends 3 and then 2.
    // Inside an update the new rows simply join the held ones.
    if (m_updateDepth == 0) AnnounceAppendedRows();
    m_cells.AppendRows(numRows);
    if (m_updateDepth > 0)
        m_held.Add(static_cast<int>(numRows));
    else
        Notify(wxGRIDTABLE_NOTIFY_ROWS_APPENDED, static_cast<int>(numRows));
    return true;
}

bool ResultsGridTable::InsertRows(size_t pos, size_t numRows) {
    AnnounceAppendedRows();
    if (pos >= static_cast<std::size_t>(m_cells.Rows())) return AppendRows(numRows);
    m_cells.InsertRows(pos, numRows);
    Notify(wxGRIDTABLE_NOTIFY_ROWS_INSERTED, static_cast<int>(pos), static_cast<int>(numRows));
    return true;
}

bool ResultsGridTable::DeleteRows(size_t pos, size_t numRows) {
    AnnounceAppendedRows();
    const std::size_t rows = static_cast<std::size_t>(m_cells.Rows());
    if (pos >= rows) {
        wxFAIL_MSG(wxString::Format("DeleteRows(pos=%lu, N=%lu): the table has %lu rows",
                                    static_cast<unsigned long>(pos), static_cast<unsigned long>(numRows),
                                    static_cast<unsigned long>(rows)));
        return false;
    }
    // EraseRows may remove fewer rows than asked, and the grid must be told the real number.
    numRows = m_cells.EraseRows(pos, numRows);
    Notify(wxGRIDTABLE_NOTIFY_ROWS_DELETED, static_cast<int>(pos), static_cast<int>(numRows));
    return true;
}

bool ResultsGridTable::AppendCols(size_t numCols) {
    AnnounceAppendedRows();
    m_cells.ChangeCols(static_cast<std::size_t>(m_cells.Cols()), numCols, 0);
    Notify(wxGRIDTABLE_NOTIFY_COLS_APPENDED, static_cast<int>(numCols));
    return true;
}

bool ResultsGridTable::InsertCols(size_t pos, size_t numCols) {
    if (pos >= static_cast<std::size_t>(m_cells.Cols())) return AppendCols(numCols);
    AnnounceAppendedRows();
    m_cells.ChangeCols(pos, numCols, 0);
    // m_colLabels may be shorter than the table, so labels move only when some lie at or after
    // pos. A new column gets an empty one, which GetColLabelValue shows as the default.
    if (m_colLabels.size() > pos)
        m_colLabels.insert(m_colLabels.begin() + static_cast<std::ptrdiff_t>(pos), numCols, wxString());
    Notify(wxGRIDTABLE_NOTIFY_COLS_INSERTED, static_cast<int>(pos), static_cast<int>(numCols));
    return true;
}

bool ResultsGridTable::DeleteCols(size_t pos, size_t numCols) {
    const std::size_t cols = static_cast<std::size_t>(m_cells.Cols());
    if (pos >= cols) {
        wxFAIL_MSG(wxString::Format("DeleteCols(pos=%lu, N=%lu): the table has %lu columns",
                                    static_cast<unsigned long>(pos), static_cast<unsigned long>(numCols),
                                    static_cast<unsigned long>(cols)));
        return false;
    }
    numCols = std::min(numCols, cols - pos);
    AnnounceAppendedRows();
    m_cells.ChangeCols(pos, 0, numCols);
    if (m_colLabels.size() > pos)
        m_colLabels.erase(m_colLabels.begin() + static_cast<std::ptrdiff_t>(pos),
                          m_colLabels.begin() + static_cast<std::ptrdiff_t>(std::min(m_colLabels.size(), pos + numCols)));
    Notify(wxGRIDTABLE_NOTIFY_COLS_DELETED, static_cast<int>(pos), static_cast<int>(numCols));
    return true;
}

wxString ResultsGridTable::GetRowLabelValue(int row) {
    // An empty label counts as none, so the gaps that SetRowLabelValue leaves when it grows the
    // list show the grid's default.
    if (row >= 0 && static_cast<std::size_t>(row) < m_rowLabels.size() && !m_rowLabels[row].empty())
        return m_rowLabels[row];
    return wxGridTableBase::GetRowLabelValue(row);
}

wxString ResultsGridTable::GetColLabelValue(int col) {
    if (col >= 0 && static_cast<std::size_t>(col) < m_colLabels.size() && !m_colLabels[col].empty())
        return m_colLabels[col];
    return wxGridTableBase::GetColLabelValue(col);
}

void ResultsGridTable::SetRowLabelValue(int row, const wxString& label) {
    if (row < 0) return;
    if (static_cast<std::size_t>(row) >= m_rowLabels.size()) m_rowLabels.resize(static_cast<std::size_t>(row) + 1);
    m_rowLabels[row] = label;
}

void ResultsGridTable::SetColLabelValue(int col, const wxString& label) {
    if (col < 0) return;
    if (static_cast<std::size_t>(col) >= m_colLabels.size()) m_colLabels.resize(static_cast<std::size_t>(col) + 1);
    m_colLabels[col] = label;
}

void ResultsGridTable::BeginUpdate() { ++m_updateDepth; }

void ResultsGridTable::AnnounceAppendedRows() {
    const int appended = m_held.Take();
    if (appended > 0) Notify(wxGRIDTABLE_NOTIFY_ROWS_APPENDED, appended);
}

namespace {
// Follow scrolls are kept at least this far apart, so at most about seven a second.
constexpr std::chrono::milliseconds kFollowGap(150);

class FollowTimer : public wxTimer {
public:
    explicit FollowTimer(ResultsGridTable* table) : m_table(table) {}
    void Notify() override { m_table->AnnounceIfTheyShow(); }

private:
    ResultsGridTable* m_table;
};

int ViewTop(wxGrid* view) {
    int x = 0, y = 0;
    view->GetViewStart(&x, &y);
    return y;
}
}  // namespace

// Decides what the grid hears now. Held rows wait for a follow scroll if m_followEnd is set and
// the grid is on screen; if not, they go out alone once m_held calls them due. A pending follow is
// then carried out if the grid is shown, is not in a batch, and kFollowGap has passed since the
// last one.
void ResultsGridTable::AnnounceIfTheyShow() {
    if (m_updateDepth > 0) return;
    wxGrid* view = GetView();
    // A timer's look while the window closes finds nothing to show.
    if (view != nullptr && view->IsBeingDeleted()) return;
    // A scroll the user made while a follow waited ends the following.
    if (m_followPending && (view == nullptr || ViewTop(view) != m_followTop)) m_followPending = false;
    // Looked at on every drain tick, so a scroll without new rows counts too.
    if (view != nullptr && view->IsShownOnScreen() && !m_followPending) m_followEnd = KnownEndInView(view);
    if (m_held.Count() > 0) {
        if (view != nullptr && m_followEnd && view->IsShownOnScreen()) {
            // A view that follows gets the rows with its next scroll: one
            // repaint for both, and rows coming faster than the scrolls (the
            // line rate) do not stop it, as waiting for the rows to be due
            // would (their end is below the view until it scrolls).
            if (!m_followPending) {
                m_followPending = true;
                m_followTop = ViewTop(view);
            }
        } else if (!m_held.Due(view)) {
            m_held.Wait();
            return;
        } else {
            AnnounceAppendedRows();
        }
    }
    // A hidden page holds its rows; the follow waits for the page to show.
    if (!m_followPending || view == nullptr || view->GetBatchCount() > 0 || !view->IsShownOnScreen()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastFollow < kFollowGap) {
        // After 100 ms of the 150, 50 are left and the timer is set to 51. The added one makes up
        // for the cast dropping fractions, so the wait is not set short.
        if (!m_followTimer) m_followTimer = std::make_unique<FollowTimer>(this);
        if (!m_followTimer->IsRunning())
            m_followTimer->StartOnce(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kFollowGap - (now - m_lastFollow)).count() + 1));
        return;
    }
    m_followPending = false;
    m_lastFollow = now;
    // Rows before scroll: the grid can only scroll to rows it has been told of.
    AnnounceAppendedRows();
    ScrollToKnownEnd(view);
}

void ResultsGridTable::EndUpdate() {
    // An EndUpdate without a BeginUpdate is ignored, and the inner ones of a nest only count down.
    if (m_updateDepth == 0 || --m_updateDepth > 0) return;
    // Announcing comes first, since RefreshRows cuts the range at the grid's own row count and
    // would leave out rows still held.
    AnnounceIfTheyShow();
    if (m_dirtyFirst >= 0) {
        const int first = m_dirtyFirst, last = m_dirtyLast;
        m_dirtyFirst = m_dirtyLast = -1;
        RefreshRows(first, last);
    }
}

void ResultsGridTable::RefreshRows(int first, int last) {
    if (m_updateDepth > 0) {
        m_dirtyFirst = m_dirtyFirst < 0 ? first : std::min(m_dirtyFirst, first);
        m_dirtyLast = std::max(m_dirtyLast, last);
        return;
    }
    const int cols = m_cells.Cols();
    wxGrid* view = GetView();
    // A batch ends with the grid redrawing itself, so nothing is lost by skipping it here.
    if (view == nullptr || view->GetBatchCount() > 0 || cols == 0) return;
    first = std::max(first, 0);
    // The grid's count, not the table's: with 100 rows of which 3 are held, the last row to
    // refresh is 96.
    last = std::min(last, view->GetNumberRows() - 1);
    if (first > last) return;
    if (!view->IsShownOnScreen()) return;
    // Only the rows on screen: the rest is drawn when it is scrolled to.
    int top = 0, height = 0;
    ShownBand(view, &top, &height);
    const int topRow = view->YToRow(top, true);
    int bottomRow = view->YToRow(top + height - 1, true);
    if (bottomRow < 0) bottomRow = view->GetNumberRows() - 1;
    first = std::max(first, topRow);
    last = std::min(last, bottomRow);
    if (first > last) return;
    view->RefreshBlock(first, 0, last, cols - 1);
}

// Null when there is no grid, or when its table is of another class.
ResultsGridTable* ResultsModel() {
    return g_resultsTable != nullptr ? dynamic_cast<ResultsGridTable*>(g_resultsTable->GetTable()) : nullptr;
}
