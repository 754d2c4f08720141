#include "data/results_grid_table.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "app/shared_state.h"
#include "data/latin1.h"
#include "data/measurement_file.h"

namespace {

// The arena is rebuilt once overwritten bytes are more than the live ones
// (and worth the copy), so it never holds more than about twice the text.
constexpr std::size_t kCompactFloor = 64 * 1024;

// The part of the table the grid shows: its top in table pixels and its height.
void ShownBand(wxGrid* view, int* top, int* height) {
    int x = 0;
    view->CalcUnscrolledPosition(0, 0, &x, top);
    *height = view->GetGridWindow()->GetClientSize().GetHeight();
}

// Where the rows the grid knows of end, in table pixels, each as tall as it is.
int KnownRowsBottom(wxGrid* view) {
    const int known = view->GetNumberRows();
    return known > 0 ? view->CellToRect(known - 1, 0).GetBottom() + 1 : 0;
}

bool NeedsWide(const wxString& s) {
    for (wxString::const_iterator it = s.begin(); it != s.end(); ++it)
        if (static_cast<unsigned long>((*it).GetValue()) > 0xFF) return true;
    return false;
}

// Held-back rows are looked at this often: they reach the grid once its
// scroll bar would show them, and never later than kLongestHoldMs.
constexpr int kAnnounceDelayMs = 1000;
constexpr int kLongestHoldMs = 10000;

class AnnounceTimer : public wxTimer {
public:
    explicit AnnounceTimer(ResultsGridTable* model) : m_model(model) {}
    void Notify() override { m_model->AnnounceIfTheyShow(); }

private:
    ResultsGridTable* m_model;
};

}  // namespace

ResultsGridTable::ResultsGridTable(int rows, int cols)
    : m_rows(std::max(rows, 0)),
      m_cols(std::max(cols, 0)),
      m_records(static_cast<std::size_t>(m_rows) * static_cast<std::size_t>(m_cols)),
      m_spans(m_records.size()) {}

void ResultsGridTable::ReleaseSlot(CellRecord* rec) {
    if (!rec->InSlot()) return;
    m_freeSlots.push_back(rec->Slot());
    *rec = CellRecord();
    if (--m_liveSlots == 0) {
        // Nothing in use any more: give the pool back.
        std::vector<double>().swap(m_slotValues);
        std::vector<std::uint32_t>().swap(m_freeSlots);
    }
}

namespace {

// The record of a cell of the device's own shape (one tag, one plain
// temperature); false for any other cell.
inline bool SingleRecord(std::string_view bytes, CellRecord* rec) {
    int sensor = 0;
    double value = 0;
    if (!SingleTagCell(bytes.data(), bytes.size(), &sensor, &value)) return false;
    CellRecord single;
    single.tags = single.valued = static_cast<std::uint8_t>(1u << (sensor - 1));
    single.SetSingle(value);
    *rec = single;
    return true;
}

}  // namespace

// The device's own shape inline, anything else by the whole rule: a load
// parses every cell it stores.
inline void ResultsGridTable::Parse(std::size_t index, std::string_view bytes, bool wide) {
    CellRecord* rec = &m_records[index];
    if (rec->InSlot()) ReleaseSlot(rec);
    if (!wide && SingleRecord(bytes, rec)) return;
    ParseByRule(rec, bytes, wide);
}

void ResultsGridTable::ParseByRule(CellRecord* rec, std::string_view bytes, bool wide) {
    *rec = CellRecord();
    if (bytes.empty()) return;
    // Every tag holds "=": the number and the time have none.
    if (!wide && std::find(bytes.begin(), bytes.end(), '=') == bytes.end()) return;
    std::size_t start[kSensorCount];
    double values[kSensorCount];
    unsigned tags = 0, valued = 0;
    auto scan = [&](const auto* text, std::size_t len) {
        tags = FindSensorTags(text, len, start);
        const auto* end = text + len;
        for (int k = 0; k < kSensorCount; ++k) {
            if (!(tags & (1u << k))) continue;
            if (SensorNumber(text + start[k], end, &values[k])) valued |= 1u << k;
        }
    };
    if (wide) {
        // Characters beyond ISO 8859-1: read the text the way a wxString is read.
        const std::wstring text = wxString::FromUTF8(bytes.data(), bytes.size()).ToStdWstring();
        scan(text.data(), text.size());
    } else {
        scan(bytes.data(), bytes.size());
    }
    if (tags == 0) return;  // every tag contains "=": no tag, no temperature
    rec->tags = static_cast<std::uint8_t>(tags);
    rec->valued = static_cast<std::uint8_t>(valued);
    if (valued == 0) return;
    if (!rec->InSlot()) {
        rec->SetSingle(values[__builtin_ctz(valued)]);
        return;
    }
    std::uint32_t slot;
    if (!m_freeSlots.empty()) {
        slot = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(m_slotValues.size() / kSensorCount);
        m_slotValues.resize(m_slotValues.size() + kSensorCount);
    }
    ++m_liveSlots;
    rec->SetSlot(slot);
    double* out = &m_slotValues[static_cast<std::size_t>(slot) * kSensorCount];
    for (int k = 0; k < kSensorCount; ++k) out[k] = (valued & (1u << k)) ? values[k] : 0.0;
}

void ResultsGridTable::DropCell(std::size_t index) {
    Span& span = m_spans[index];
    m_waste += span.length & ~kWideFlag;
    span = Span();
    ReleaseSlot(&m_records[index]);
    m_records[index] = CellRecord();
}

void ResultsGridTable::CompactIfWasteful() {
    if (m_waste < kCompactFloor || m_waste < m_arena.size() - m_waste) return;
    Arena fresh;
    fresh.reserve(m_arena.size() - m_waste);
    for (Span& span : m_spans) {
        const std::uint32_t length = span.length & ~kWideFlag;
        if (length == 0) continue;
        const std::size_t offset = fresh.size();
        fresh.append(m_arena, span.offset, length);
        span.offset = static_cast<std::uint32_t>(offset);
    }
    m_arena.swap(fresh);
    m_waste = 0;
}

void ResultsGridTable::StoreBytes(std::size_t index, std::string_view bytes, bool wide) {
    Span& span = m_spans[index];
    const std::uint32_t oldLength = span.length & ~kWideFlag;
    if (oldLength == bytes.size() && (span.length & kWideFlag) == (wide ? kWideFlag : 0u) &&
        (bytes.empty() || std::string_view(m_arena.data() + span.offset, oldLength) == bytes))
        return;  // the same text: nothing to store or parse again
    if (bytes.size() >= kWideFlag) throw std::length_error("cell text too long");
    if (bytes.size() <= oldLength && oldLength != 0) {
        // Fits where the old text was (a shorter or equal one): no new bytes.
        std::copy(bytes.begin(), bytes.end(), m_arena.begin() + span.offset);
        m_waste += oldLength - bytes.size();
    } else {
        m_waste += oldLength;
        if (m_arena.size() + bytes.size() >= kWideFlag) {
            span = Span();
            CompactIfWasteful();
            if (m_arena.size() + bytes.size() >= kWideFlag) throw std::length_error("table text too long");
        }
        span.offset = static_cast<std::uint32_t>(m_arena.size());
        m_arena.append(bytes.data(), bytes.size());
    }
    span.length = static_cast<std::uint32_t>(bytes.size()) | (wide && !bytes.empty() ? kWideFlag : 0u);
    if (bytes.empty()) span.offset = 0;
    Parse(index, bytes, wide);
    CompactIfWasteful();
}

bool ResultsGridTable::AdoptText(TextBlock& text) {
    if (!m_arena.empty() || text.size() >= kWideFlag) return false;
    m_arena.swap(text);
    // Nothing points into it yet: all of it is waste until cells take it.
    m_waste = m_arena.size();
    return true;
}

inline void ResultsGridTable::SetFromText(std::size_t index, std::size_t offset, std::size_t length) {
    Span& span = m_spans[index];
    m_waste += span.length & ~kWideFlag;
    m_waste -= length;
    span.offset = length != 0 ? static_cast<std::uint32_t>(offset) : 0;
    span.length = static_cast<std::uint32_t>(length);
    Parse(index, std::string_view(m_arena.data() + offset, length), false);
}

int ResultsGridTable::FillFromAdoptedText(std::size_t length, int firstRow, const Progress& progress) {
    const char* const text = m_arena.data();
    std::size_t next = 0;
    // One pass, with the cell's store and parse inline: a full file is
    // more than half a million fields.
    return ForEachMeasurementField(text, length, firstRow, [&](const MeasurementField& f) {
        if (f.consumed >= next) next = progress(f.consumed);
        if (f.column >= 0)
            SetFromText(Index(f.row, f.column), static_cast<std::size_t>(f.text.data() - text), f.text.size());
    });
}

std::string_view ResultsGridTable::CellBytes(int row, int col) const {
    const Span& span = m_spans[Index(row, col)];
    return std::string_view(m_arena.data() + span.offset, span.length & ~kWideFlag);
}

void ResultsGridTable::AppendCellBytes(int row, int col, std::string& out) const {
    const Span& span = m_spans[Index(row, col)];
    if (span.length & kWideFlag) {
        // Characters beyond ISO 8859-1 are written as '?', as the table always did.
        const std::string_view utf8 = CellBytes(row, col);
        AppendLatin1(out, wxString::FromUTF8(utf8.data(), utf8.size()));
        return;
    }
    out.append(m_arena.data() + span.offset, span.length);
}

bool ResultsGridTable::IsEmptyCell(int row, int col) {
    return !Inside(row, col) || (m_spans[Index(row, col)].length & ~kWideFlag) == 0;
}

wxString ResultsGridTable::GetValue(int row, int col) {
    if (!Inside(row, col)) {
        wxFAIL_MSG("invalid cell of the results table");
        return wxString();
    }
    const Span& span = m_spans[Index(row, col)];
    const std::string_view bytes = CellBytes(row, col);
    if (span.length & kWideFlag) return wxString::FromUTF8(bytes.data(), bytes.size());
    return Latin1ToWx(bytes.data(), bytes.size());
}

void ResultsGridTable::SetValue(int row, int col, const wxString& s) {
    if (!Inside(row, col)) {
        wxFAIL_MSG("invalid cell of the results table");
        return;
    }
    if (NeedsWide(s)) {
        const wxScopedCharBuffer utf8 = s.utf8_str();
        StoreBytes(Index(row, col), std::string_view(utf8.data(), utf8.length()), true);
    } else {
        const std::string bytes = WxToLatin1(s);
        StoreBytes(Index(row, col), bytes, false);
    }
}

void ResultsGridTable::SetCellBytes(int row, int col, std::string_view bytes) {
    if (!bytes.empty() && bytes.data() >= m_arena.data() && bytes.data() < m_arena.data() + m_arena.size()) {
        // The table's own bytes may move while they are stored: copy them first.
        const std::string copy(bytes);
        SetCellBytes(row, col, copy);
        return;
    }
    StoreBytes(Index(row, col), bytes, false);
    if (m_updateDepth > 0) {
        m_dirtyFirst = m_dirtyFirst < 0 ? row : std::min(m_dirtyFirst, row);
        m_dirtyLast = std::max(m_dirtyLast, row);
    }
}

void ResultsGridTable::ClearRow(int row) {
    for (int c = 0; c < m_cols; ++c) DropCell(Index(row, c));
    CompactIfWasteful();
}

void ResultsGridTable::Clear() {
    AnnounceAppendedRows();
    std::fill(m_records.begin(), m_records.end(), CellRecord());
    std::fill(m_spans.begin(), m_spans.end(), Span());
    Arena().swap(m_arena);
    m_waste = 0;
    std::vector<double>().swap(m_slotValues);
    std::vector<std::uint32_t>().swap(m_freeSlots);
    m_liveSlots = 0;
}

void ResultsGridTable::Notify(int message, int a, int b) {
    wxGrid* view = GetView();
    if (view == nullptr) return;
    wxGridTableMessage msg(this, message, a, b);
    view->ProcessTableMessage(msg);
}

bool ResultsGridTable::AppendRows(size_t numRows) {
    if (m_updateDepth == 0) AnnounceAppendedRows();
    const std::size_t cells = (static_cast<std::size_t>(m_rows) + numRows) * static_cast<std::size_t>(m_cols);
    m_records.resize(cells);
    m_spans.resize(cells);
    m_rows += static_cast<int>(numRows);
    if (m_updateDepth > 0)
        m_pendingAppended += static_cast<int>(numRows);
    else
        Notify(wxGRIDTABLE_NOTIFY_ROWS_APPENDED, static_cast<int>(numRows));
    return true;
}

bool ResultsGridTable::InsertRows(size_t pos, size_t numRows) {
    AnnounceAppendedRows();
    if (pos >= static_cast<std::size_t>(m_rows)) return AppendRows(numRows);
    const std::size_t cols = static_cast<std::size_t>(m_cols);
    m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(pos * cols), numRows * cols, CellRecord());
    m_spans.insert(m_spans.begin() + static_cast<std::ptrdiff_t>(pos * cols), numRows * cols, Span());
    m_rows += static_cast<int>(numRows);
    Notify(wxGRIDTABLE_NOTIFY_ROWS_INSERTED, static_cast<int>(pos), static_cast<int>(numRows));
    return true;
}

bool ResultsGridTable::DeleteRows(size_t pos, size_t numRows) {
    AnnounceAppendedRows();
    const std::size_t rows = static_cast<std::size_t>(m_rows);
    if (pos >= rows) {
        wxFAIL_MSG(wxString::Format("DeleteRows(pos=%lu, N=%lu): the table has %lu rows",
                                    static_cast<unsigned long>(pos), static_cast<unsigned long>(numRows),
                                    static_cast<unsigned long>(rows)));
        return false;
    }
    numRows = std::min(numRows, rows - pos);
    const std::size_t cols = static_cast<std::size_t>(m_cols);
    for (std::size_t i = pos * cols; i < (pos + numRows) * cols; ++i) DropCell(i);
    m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(pos * cols),
                    m_records.begin() + static_cast<std::ptrdiff_t>((pos + numRows) * cols));
    m_spans.erase(m_spans.begin() + static_cast<std::ptrdiff_t>(pos * cols),
                  m_spans.begin() + static_cast<std::ptrdiff_t>((pos + numRows) * cols));
    m_rows -= static_cast<int>(numRows);
    if (m_records.capacity() > 2 * m_records.size() + 4096) {
        // Most of the table went (emptying it): give the memory back.
        m_records.shrink_to_fit();
        m_spans.shrink_to_fit();
    }
    if (m_rows == 0) {
        // Nothing left: give the memory back.
        Records().swap(m_records);
        Spans().swap(m_spans);
        Arena().swap(m_arena);
        m_waste = 0;
    }
    CompactIfWasteful();
    Notify(wxGRIDTABLE_NOTIFY_ROWS_DELETED, static_cast<int>(pos), static_cast<int>(numRows));
    return true;
}

void ResultsGridTable::ChangeCols(std::size_t pos, std::size_t inserted, std::size_t deleted) {
    AnnounceAppendedRows();
    const std::size_t oldCols = static_cast<std::size_t>(m_cols);
    const std::size_t newCols = oldCols + inserted - deleted;
    Records records(static_cast<std::size_t>(m_rows) * newCols);
    Spans spans(records.size());
    for (std::size_t r = 0; r < static_cast<std::size_t>(m_rows); ++r)
        for (std::size_t c = 0; c < oldCols; ++c) {
            const std::size_t from = r * oldCols + c;
            if (c >= pos && c < pos + deleted) {
                DropCell(from);
                continue;
            }
            const std::size_t to = r * newCols + (c < pos ? c : c + inserted - deleted);
            records[to] = m_records[from];
            spans[to] = m_spans[from];
        }
    m_records.swap(records);
    m_spans.swap(spans);
    m_cols = static_cast<int>(newCols);
    CompactIfWasteful();
}

bool ResultsGridTable::AppendCols(size_t numCols) {
    ChangeCols(static_cast<std::size_t>(m_cols), numCols, 0);
    Notify(wxGRIDTABLE_NOTIFY_COLS_APPENDED, static_cast<int>(numCols));
    return true;
}

bool ResultsGridTable::InsertCols(size_t pos, size_t numCols) {
    if (pos >= static_cast<std::size_t>(m_cols)) return AppendCols(numCols);
    ChangeCols(pos, numCols, 0);
    if (m_colLabels.size() > pos)
        m_colLabels.insert(m_colLabels.begin() + static_cast<std::ptrdiff_t>(pos), numCols, wxString());
    Notify(wxGRIDTABLE_NOTIFY_COLS_INSERTED, static_cast<int>(pos), static_cast<int>(numCols));
    return true;
}

bool ResultsGridTable::DeleteCols(size_t pos, size_t numCols) {
    const std::size_t cols = static_cast<std::size_t>(m_cols);
    if (pos >= cols) {
        wxFAIL_MSG(wxString::Format("DeleteCols(pos=%lu, N=%lu): the table has %lu columns",
                                    static_cast<unsigned long>(pos), static_cast<unsigned long>(numCols),
                                    static_cast<unsigned long>(cols)));
        return false;
    }
    numCols = std::min(numCols, cols - pos);
    ChangeCols(pos, 0, numCols);
    if (m_colLabels.size() > pos)
        m_colLabels.erase(m_colLabels.begin() + static_cast<std::ptrdiff_t>(pos),
                          m_colLabels.begin() + static_cast<std::ptrdiff_t>(std::min(m_colLabels.size(), pos + numCols)));
    Notify(wxGRIDTABLE_NOTIFY_COLS_DELETED, static_cast<int>(pos), static_cast<int>(numCols));
    return true;
}

wxString ResultsGridTable::GetRowLabelValue(int row) {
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
    if (m_announceTimer) m_announceTimer->Stop();
    if (m_pendingAppended == 0) return;
    const int appended = m_pendingAppended;
    m_pendingAppended = 0;
    Notify(wxGRIDTABLE_NOTIFY_ROWS_APPENDED, appended);
}

double ScrollThumbShift(double track, double top, double before, double after, double minThumb) {
    // Without a scroll bar yet, or with one about to appear: it shows.
    if (track <= 0 || before <= track) return track > 0 && after > track ? track : 0;
    if (minThumb <= 0 || track * track / after >= minThumb) {
        // The thumb is track * track / height long and starts at track * top / height.
        const double shrink = 1.0 / before - 1.0 / after;
        return track * std::max(track, top) * shrink;
    }
    // Held at its shortest, the thumb starts where the rest of the track
    // stands to the rest of the content.
    const double lengthBefore = std::max(minThumb, track * track / before);
    const double startBefore = (track - lengthBefore) * top / (before - track);
    const double startAfter = after > track ? (track - minThumb) * top / (after - track) : 0;
    return std::max(lengthBefore - minThumb, std::abs(startBefore - startAfter));
}

int VerticalThumbLength(wxWindow* window, int* trough) {
    if (trough != nullptr) *trough = 0;
#ifdef __WXGTK__
    // Looked up in the toolkit the program runs on: its development headers
    // are not needed to build, and another toolkit simply answers 0.
    using TypeFn = unsigned long (*)();
    using IsAFn = int (*)(void*, unsigned long);
    using BarFn = void* (*)(void*);
    using RangeFn = void (*)(void*, int*, int*);
    struct Rect {
        int x, y, width, height;
    };
    using RectFn = void (*)(void*, Rect*);
    static const auto scrolledType = reinterpret_cast<TypeFn>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_type"));
    static const auto isA = reinterpret_cast<IsAFn>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
    static const auto bar = reinterpret_cast<BarFn>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_vscrollbar"));
    static const auto slider = reinterpret_cast<RangeFn>(dlsym(RTLD_DEFAULT, "gtk_range_get_slider_range"));
    static const auto rangeRect = reinterpret_cast<RectFn>(dlsym(RTLD_DEFAULT, "gtk_range_get_range_rect"));
    void* const widget = window != nullptr ? static_cast<void*>(window->GetHandle()) : nullptr;
    if (widget == nullptr || !scrolledType || !isA || !bar || !slider || !isA(widget, scrolledType())) return 0;
    void* const scrollbar = bar(widget);
    if (scrollbar == nullptr) return 0;
    int start = 0, end = 0;
    slider(scrollbar, &start, &end);
    if (trough != nullptr && rangeRect) {
        Rect r{0, 0, 0, 0};
        rangeRect(scrollbar, &r);
        *trough = r.height;
    }
    return end > start ? end - start : 0;
#else
    (void)window;
    return 0;
#endif
}

void ResultsGridTable::AnnounceIfTheyShow() {
    if (m_pendingAppended == 0) return;
    wxGrid* view = GetView();
    bool shows = true;
    if (view != nullptr && std::chrono::steady_clock::now() - m_heldSince < std::chrono::milliseconds(kLongestHoldMs)) {
        // New rows come at the default height.
        const double before = KnownRowsBottom(view);
        const double after = before + static_cast<double>(m_pendingAppended) * view->GetDefaultRowSize();
        int top = 0, track = 0;
        ShownBand(view, &top, &track);
        // A thumb drawn clearly longer than its share of the scroll bar's
        // trough is held at the toolkit's shortest: that length is then known.
        int trough = 0;
        const double thumb = VerticalThumbLength(view, &trough);
        const double share = before > track ? static_cast<double>(trough) * track / before : 0;
        const double minThumb = share > 0 && thumb >= 1.1 * share + 2 ? thumb : 0;
        shows = ScrollThumbShift(track, top, before, after, minThumb) >= 1.0;
    }
    if (shows)
        AnnounceAppendedRows();
    else
        m_announceTimer->StartOnce(kAnnounceDelayMs);
}

bool ResultsGridTable::NewRowsWouldShow() const {
    wxGrid* view = GetView();
    if (view == nullptr || !view->IsShownOnScreen()) return false;
    // The grid still knows the old row count: new rows show when its last
    // row is on screen with room below it.
    if (view->GetNumberRows() == 0) return true;
    int top = 0, height = 0;
    ShownBand(view, &top, &height);
    return KnownRowsBottom(view) < top + height;
}

void ResultsGridTable::EndUpdate() {
    if (m_updateDepth == 0 || --m_updateDepth > 0) return;
    if (m_pendingAppended > 0) {
        // Telling the grid of new rows makes the toolkit lay out and paint
        // the whole grid again (with GTK 3 its widget is resized to the
        // table, and a resize repaints it all), and with the table's page
        // hidden, the chart page too. Rows that would show are announced at
        // once; rows below what is shown wait until the scroll bar would show
        // them (looked at every second, at the latest after ten), so a long
        // series at line rate costs such a repaint every few seconds instead
        // of one per reading.
        if (NewRowsWouldShow()) {
            AnnounceAppendedRows();
        } else {
            if (!m_announceTimer) m_announceTimer.reset(new AnnounceTimer(this));
            if (!m_announceTimer->IsRunning()) {
                m_heldSince = std::chrono::steady_clock::now();
                m_announceTimer->StartOnce(kAnnounceDelayMs);
            }
        }
    }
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
    wxGrid* view = GetView();
    if (view == nullptr || view->GetBatchCount() > 0 || m_cols == 0) return;
    first = std::max(first, 0);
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
    view->RefreshBlock(first, 0, last, m_cols - 1);
}

std::size_t ResultsGridTable::RecordBytes() const {
    return m_records.capacity() * sizeof(CellRecord) + m_slotValues.capacity() * sizeof(double) +
           m_freeSlots.capacity() * sizeof(std::uint32_t);
}

std::size_t ResultsGridTable::TextBytes() const { return m_spans.capacity() * sizeof(Span) + m_arena.capacity(); }

ResultsGridTable* ResultsModel() {
    return g_resultsTable != nullptr ? dynamic_cast<ResultsGridTable*>(g_resultsTable->GetTable()) : nullptr;
}
