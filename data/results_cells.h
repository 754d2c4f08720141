// The results table's cells. They are kept as their bytes (one per
// character, ISO 8859-1, as they came from the line or a file) in one arena,
// and beside each cell the temperatures the chart reads from it, parsed once
// when the cell changes. A table of 65 535 readings costs about its bytes,
// not hundreds of small strings a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/string.h>

#include "core/sensor_value.h"
#include "platform/big_block_allocator.h"

// What one cell holds for the chart. A cell that contains no sensor tag has
// tags == 0 and nothing else set. Most cells carry one tag, so one value is
// kept inline; a cell with temperatures for two or more sensors keeps all of
// them in an eight-value slot of its table instead, and the slot's index
// takes the value's place. Twelve bytes: a full table's records stay within
// 8 MB.
struct CellRecord {
    std::uint8_t tags = 0;    // bit k-1: the text contains the tag of sensor k
    std::uint8_t valued = 0;  // bit k-1: the text gives sensor k a temperature
    // The cell came while its sensor was in alarm (shown on red). Setting the
    // cell's text clears it.
    bool alarm = false;

    // Two or more temperatures: they are in a slot.
    bool InSlot() const { return (valued & (valued - 1)) != 0; }
    // The temperature, when valued has a single bit.
    double Single() const {
        double v;
        std::memcpy(&v, m_data, sizeof v);
        return v;
    }
    void SetSingle(double v) { std::memcpy(m_data, &v, sizeof v); }
    // The slot's index, when InSlot().
    std::uint32_t Slot() const { return m_data[0]; }
    void SetSlot(std::uint32_t slot) { m_data[0] = slot; }

private:
    std::uint32_t m_data[2] = {0, 0};  // a double, or the slot's index
};
static_assert(sizeof(CellRecord) == 12, "a record is twelve bytes");

// Rows and columns of cells. Every row and col argument must be inside the
// table unless said otherwise.
class ResultsCells {
public:
    ResultsCells(int rows, int cols);

    int Rows() const { return m_rows; }
    int Cols() const { return m_cols; }
    bool Inside(int row, int col) const { return row >= 0 && row < m_rows && col >= 0 && col < m_cols; }

    const CellRecord& Record(int row, int col) const { return m_records[Index(row, col)]; }
    // The records of one row, Cols() of them.
    const CellRecord* RowRecords(int row) const { return m_records.data() + Index(row, 0); }
    // True and *value when the record gives sensor (0..7) a temperature:
    // exactly the number SensorValue gives for the cell's text.
    bool Value(const CellRecord& rec, int sensor, double* value) const {
        const unsigned bit = 1u << sensor;
        if (!(rec.valued & bit)) return false;
        *value = rec.InSlot() ? m_slotValues[rec.Slot() * std::size_t(kSensorCount) + sensor] : rec.Single();
        return true;
    }

    void SetAlarm(int row, int col, bool on) { m_records[Index(row, col)].alarm = on; }

    bool IsEmpty(int row, int col) const { return (m_spans[Index(row, col)].length & ~kWideFlag) == 0; }
    // The cell's bytes, one per character (ISO 8859-1), appended to out.
    void AppendCellBytes(int row, int col, std::string& out) const;
    // The same bytes without a copy; valid until the cells next change.
    std::string_view CellBytes(int row, int col) const;
    // The cell as text, and a cell set from text (characters beyond
    // ISO 8859-1, never from the line or a file, are kept as UTF-8).
    wxString Text(int row, int col) const;
    void SetText(int row, int col, const wxString& s);
    // A cell set from its bytes (which may be the table's own).
    void SetBytes(int row, int col, std::string_view bytes);
    // A cell of a reading in the device's plain shape (Reading::plainCells),
    // set with the temperature the engine decoded for sensor (1..8): its
    // text is not read again.
    void SetPlainBytes(int row, int col, std::string_view bytes, int sensor, double value);

    void ClearRow(int row);
    // Empties every cell; rows and columns stay.
    void ClearAll();
    void AppendRows(std::size_t count);
    // Empty rows before pos (pos < Rows()).
    void InsertRows(std::size_t pos, std::size_t count);
    // Removes up to count rows from pos (pos < Rows()); returns how many went.
    std::size_t EraseRows(std::size_t pos, std::size_t count);
    // inserted empty columns at pos, or deleted columns from pos.
    void ChangeCols(std::size_t pos, std::size_t inserted, std::size_t deleted);

    // Room for this many more bytes of text (a load knows its size).
    void ReserveText(std::size_t bytes) { m_arena.reserve(m_arena.size() + bytes); }
    // A whole file's text, taken over as the cells' text so that a load
    // copies no cell: FillFromAdoptedText points cells into it. Only while
    // the table holds no text (just emptied); false, with nothing taken,
    // otherwise.
    using TextBlock = std::basic_string<char, std::char_traits<char>, BigBlockAllocator<char>>;
    bool AdoptText(TextBlock& text);
    // The measurement file's fields in the first length bytes of the adopted
    // text, each into its column (data/measurement_file.h), rows counting
    // from firstRow; the rows must exist. progress(consumed) is called at the
    // first field and again once the text read reaches the offset it
    // returned. Returns the readings the text completes.
    using Progress = std::function<std::size_t(std::size_t consumed)>;
    int FillFromAdoptedText(std::size_t length, int firstRow, const Progress& progress);

    // Memory held (records, slots, cell index, text arena), in bytes.
    std::size_t RecordBytes() const;
    std::size_t TextBytes() const;

private:
    // A cell's place in the arena; the top bit of the length flags UTF-8.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    static constexpr std::uint32_t kWideFlag = 0x80000000u;

    std::size_t Index(int row, int col) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(m_cols) + static_cast<std::size_t>(col);
    }
    void StoreBytes(std::size_t index, std::string_view bytes, bool wide, const CellRecord* decoded = nullptr);
    void DropCell(std::size_t index);
    void Parse(std::size_t index, std::string_view bytes, bool wide);
    void ParseByRule(CellRecord* rec, std::string_view bytes, bool wide);
    void SetFromText(std::size_t index, std::size_t offset, std::size_t length);
    void ReleaseSlot(CellRecord* rec);
    void CompactIfWasteful();

    int m_rows = 0;
    int m_cols = 0;
    using Arena = TextBlock;
    using Records = std::vector<CellRecord, BigBlockAllocator<CellRecord>>;
    using Spans = std::vector<Span, BigBlockAllocator<Span>>;
    Records m_records;                 // row-major, m_cols per row
    Spans m_spans;                     // row-major, m_cols per row
    Arena m_arena;                     // every cell's bytes; overwritten ones are waste
    std::size_t m_waste = 0;           // bytes of the arena no cell points at
    std::vector<double> m_slotValues;  // kSensorCount values per slot
    std::vector<std::uint32_t> m_freeSlots;
    std::size_t m_liveSlots = 0;
};
