#include "data/results_grid_table.h"

#include <algorithm>

#include "app/shared_state.h"
#include "data/latin1.h"

ResultsGridTable::ResultsGridTable(int rows, int cols)
    : wxGridStringTable(rows, cols),
      m_cols(GetNumberCols()),
      m_records(static_cast<std::size_t>(GetNumberRows()) * static_cast<std::size_t>(m_cols)) {}

void ResultsGridTable::ReleaseSlot(CellRecord* rec) {
    if (rec->slot == 0) return;
    m_freeSlots.push_back(rec->slot - 1);
    rec->slot = 0;
    if (--m_liveSlots == 0) {
        // Nothing in use any more: give the pool back.
        std::vector<double>().swap(m_slotValues);
        std::vector<std::uint32_t>().swap(m_freeSlots);
    }
}

void ResultsGridTable::Parse(const wxString& s, CellRecord* rec) {
    ReleaseSlot(rec);
    *rec = CellRecord();
    auto&& text = s.ToStdWstring();  // a reference, not a copy, in wide-char builds
    std::size_t start[kSensorCount];
    const unsigned tags = FindSensorTags(text.data(), text.size(), start);
    if (tags == 0) return;  // every tag contains "=": no tag, no temperature
    const wchar_t* end = text.data() + text.size();
    double values[kSensorCount];
    unsigned valued = 0;
    for (int k = 0; k < kSensorCount; ++k) {
        if (!(tags & (1u << k))) continue;
        if (SensorNumber(text.data() + start[k], end, &values[k])) valued |= 1u << k;
    }
    rec->tags = static_cast<std::uint8_t>(tags);
    rec->valued = static_cast<std::uint8_t>(valued);
    if (valued == 0) return;
    if ((valued & (valued - 1)) == 0) {
        rec->value = values[__builtin_ctz(valued)];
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
    rec->slot = slot + 1;
    double* out = &m_slotValues[static_cast<std::size_t>(slot) * kSensorCount];
    for (int k = 0; k < kSensorCount; ++k) out[k] = (valued & (1u << k)) ? values[k] : 0.0;
}

void ResultsGridTable::SetValue(int row, int col, const wxString& s) {
    if (row < 0 || row >= GetNumberRows() || col < 0 || col >= m_cols) {
        wxGridStringTable::SetValue(row, col, s);  // reports the bad index as the base does
        return;
    }
    wxGridStringTable::SetValue(row, col, s);
    Parse(s, &m_records[Index(row, col)]);
}

void ResultsGridTable::Clear() {
    wxGridStringTable::Clear();
    std::fill(m_records.begin(), m_records.end(), CellRecord());
    std::vector<double>().swap(m_slotValues);
    std::vector<std::uint32_t>().swap(m_freeSlots);
    m_liveSlots = 0;
}

void ResultsGridTable::ReleaseRows(std::size_t first, std::size_t count) {
    if (m_liveSlots == 0) return;
    const std::size_t begin = first * static_cast<std::size_t>(m_cols);
    const std::size_t end = (first + count) * static_cast<std::size_t>(m_cols);
    for (std::size_t i = begin; i < end && m_liveSlots != 0; ++i) ReleaseSlot(&m_records[i]);
}

bool ResultsGridTable::AppendRows(size_t numRows) {
    const std::size_t before = static_cast<std::size_t>(GetNumberRows());
    const bool ok = wxGridStringTable::AppendRows(numRows);
    const std::size_t after = static_cast<std::size_t>(GetNumberRows());
    if (after > before) m_records.resize(after * static_cast<std::size_t>(m_cols));
    return ok;
}

bool ResultsGridTable::InsertRows(size_t pos, size_t numRows) {
    const std::size_t before = static_cast<std::size_t>(GetNumberRows());
    // The base appends in this case through the virtual AppendRows.
    if (pos >= before) return AppendRows(numRows);
    const bool ok = wxGridStringTable::InsertRows(pos, numRows);
    const std::size_t after = static_cast<std::size_t>(GetNumberRows());
    if (after > before) {
        const std::size_t cols = static_cast<std::size_t>(m_cols);
        m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(pos * cols), (after - before) * cols,
                         CellRecord());
    }
    return ok;
}

bool ResultsGridTable::DeleteRows(size_t pos, size_t numRows) {
    const std::size_t before = static_cast<std::size_t>(GetNumberRows());
    const bool ok = wxGridStringTable::DeleteRows(pos, numRows);
    const std::size_t after = static_cast<std::size_t>(GetNumberRows());
    if (after < before && pos < before) {
        // The base drops the rows from pos on, as many as it has.
        const std::size_t removed = before - after;
        const std::size_t cols = static_cast<std::size_t>(m_cols);
        ReleaseRows(pos, removed);
        m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(pos * cols),
                        m_records.begin() + static_cast<std::ptrdiff_t>((pos + removed) * cols));
    }
    return ok;
}

void ResultsGridTable::ReparseAll() {
    m_cols = GetNumberCols();
    const int rows = GetNumberRows();
    m_records.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(m_cols), CellRecord());
    std::vector<double>().swap(m_slotValues);
    std::vector<std::uint32_t>().swap(m_freeSlots);
    m_liveSlots = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < m_cols; ++c) {
            const wxString text = GetValue(r, c);
            if (!text.empty()) Parse(text, &m_records[Index(r, c)]);
        }
}

bool ResultsGridTable::AppendCols(size_t numCols) {
    const bool ok = wxGridStringTable::AppendCols(numCols);
    ReparseAll();
    return ok;
}

bool ResultsGridTable::InsertCols(size_t pos, size_t numCols) {
    // The base appends in this case through the virtual AppendCols.
    if (pos >= static_cast<std::size_t>(GetNumberCols())) return AppendCols(numCols);
    const bool ok = wxGridStringTable::InsertCols(pos, numCols);
    ReparseAll();
    return ok;
}

bool ResultsGridTable::DeleteCols(size_t pos, size_t numCols) {
    const bool ok = wxGridStringTable::DeleteCols(pos, numCols);
    ReparseAll();
    return ok;
}

std::size_t ResultsGridTable::RecordBytes() const {
    return m_records.capacity() * sizeof(CellRecord) + m_slotValues.capacity() * sizeof(double) +
           m_freeSlots.capacity() * sizeof(std::uint32_t);
}

void ResultsGridTable::AppendCellBytes(int row, int col, std::string& out) const {
    AppendLatin1(out, const_cast<ResultsGridTable*>(this)->GetValue(row, col));
}

ResultsGridTable* ResultsModel() {
    return g_resultsTable != nullptr ? dynamic_cast<ResultsGridTable*>(g_resultsTable->GetTable()) : nullptr;
}
