// The results table's cell store: the texts as wxGridStringTable keeps them,
// and beside each cell the temperatures the chart reads from it, parsed once
// when the text changes. A full table (65 535 readings) is drawn every few
// seconds; copying and parsing its texts on every drawing cost more than the
// drawing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/grid.h>

#include "chart/sensor_value.h"

// What one cell holds for the chart. A cell that contains no sensor tag has
// tags == 0 and nothing else set. Most cells carry one tag, so one value is
// kept inline; a cell with temperatures for two or more sensors keeps all of
// them in an eight-value slot of its table instead.
struct CellRecord {
    std::uint8_t tags = 0;    // bit k-1: the text contains the tag of sensor k
    std::uint8_t valued = 0;  // bit k-1: the text gives sensor k a temperature
    std::uint32_t slot = 0;   // 0: value below holds the one temperature; else slot index + 1
    double value = 0;         // the temperature when valued has a single bit
};

class ResultsGridTable : public wxGridStringTable {
public:
    ResultsGridTable(int rows, int cols);

    void SetValue(int row, int col, const wxString& s) override;
    void Clear() override;
    bool InsertRows(size_t pos = 0, size_t numRows = 1) override;
    bool AppendRows(size_t numRows = 1) override;
    bool DeleteRows(size_t pos = 0, size_t numRows = 1) override;
    bool InsertCols(size_t pos = 0, size_t numCols = 1) override;
    bool AppendCols(size_t numCols = 1) override;
    bool DeleteCols(size_t pos = 0, size_t numCols = 1) override;

    // row and col must be inside the table.
    const CellRecord& Record(int row, int col) const { return m_records[Index(row, col)]; }
    // The records of one row, GetNumberCols() of them.
    const CellRecord* RowRecords(int row) const { return m_records.data() + Index(row, 0); }

    // True and *value when the record gives sensor (0..7) a temperature:
    // exactly the number SensorValue gives for the cell's text.
    bool Value(const CellRecord& rec, int sensor, double* value) const {
        const unsigned bit = 1u << sensor;
        if (!(rec.valued & bit)) return false;
        *value = rec.slot == 0 ? rec.value : m_slotValues[(rec.slot - 1) * std::size_t(kSensorCount) + sensor];
        return true;
    }

    // The bytes of cell (row, col), one per character (ISO 8859-1), appended
    // to out. row and col must be inside the table.
    void AppendCellBytes(int row, int col, std::string& out) const;

    // Bytes held by the records and slots (not the texts).
    std::size_t RecordBytes() const;

private:
    std::size_t Index(int row, int col) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(m_cols) + static_cast<std::size_t>(col);
    }
    void Parse(const wxString& s, CellRecord* rec);
    void ReleaseSlot(CellRecord* rec);
    void ReleaseRows(std::size_t first, std::size_t count);
    // Rebuilds every record from the texts (column changes are rare).
    void ReparseAll();

    int m_cols = 0;
    std::vector<CellRecord> m_records;  // row-major, m_cols per row
    std::vector<double> m_slotValues;   // kSensorCount values per slot
    std::vector<std::uint32_t> m_freeSlots;
    std::size_t m_liveSlots = 0;
};

// The results table's model, or null while there is no results table.
ResultsGridTable* ResultsModel();
