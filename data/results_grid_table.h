// The results table's model. Cells are kept as their bytes (one per
// character, ISO 8859-1, as they came from the line or a file) in one arena,
// and beside each cell the temperatures the chart reads from it, parsed once
// when the cell changes. The grid asks for a cell's wxString only when it
// draws the cell, so a table of 65 535 readings costs about its bytes, not
// hundreds of small strings a row.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <wx/grid.h>
#include <wx/timer.h>

#include "core/sensor_value.h"
#include "data/big_block_allocator.h"

// What one cell holds for the chart. A cell that contains no sensor tag has
// tags == 0 and nothing else set. Most cells carry one tag, so one value is
// kept inline; a cell with temperatures for two or more sensors keeps all of
// them in an eight-value slot of its table instead, and the slot's index
// takes the value's place. Twelve bytes: a full table's records stay within
// 8 MB.
struct CellRecord {
    std::uint8_t tags = 0;    // bit k-1: the text contains the tag of sensor k
    std::uint8_t valued = 0;  // bit k-1: the text gives sensor k a temperature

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

class ResultsGridTable : public wxGridTableBase {
public:
    ResultsGridTable(int rows, int cols);

    // wxGridTableBase: what the grid reads and changes.
    int GetNumberRows() override { return m_rows; }
    int GetNumberCols() override { return m_cols; }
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

    // row and col must be inside the table.
    const CellRecord& Record(int row, int col) const { return m_records[Index(row, col)]; }
    // The records of one row, GetNumberCols() of them.
    const CellRecord* RowRecords(int row) const { return m_records.data() + Index(row, 0); }

    // True and *value when the record gives sensor (0..7) a temperature:
    // exactly the number SensorValue gives for the cell's text.
    bool Value(const CellRecord& rec, int sensor, double* value) const {
        const unsigned bit = 1u << sensor;
        if (!(rec.valued & bit)) return false;
        *value = rec.InSlot() ? m_slotValues[rec.Slot() * std::size_t(kSensorCount) + sensor] : rec.Single();
        return true;
    }

    // The bytes of cell (row, col), one per character (ISO 8859-1), appended
    // to out. row and col must be inside the table.
    void AppendCellBytes(int row, int col, std::string& out) const;
    // The same bytes without a copy; valid until the table next changes.
    std::string_view CellBytes(int row, int col) const;

    // Sets a cell from its bytes. Unlike SetValue through the grid this does
    // not repaint: the caller tells the view (RefreshRows) once it is done.
    void SetCellBytes(int row, int col, std::string_view bytes);
    // Empties every cell of row.
    void ClearRow(int row);
    // Room for this many more bytes of text (a load knows its size).
    void ReserveText(std::size_t bytes) { m_arena.reserve(m_arena.size() + bytes); }
    // A whole file's text, taken over as the table's text so that a load
    // copies no cell: FillFromAdoptedText points cells into it. Only while
    // the table holds no text (just emptied); false, with nothing taken,
    // otherwise.
    using TextBlock = std::basic_string<char, std::char_traits<char>, BigBlockAllocator<char>>;
    bool AdoptText(TextBlock& text);
    // The measurement file's fields in the first length bytes of the adopted
    // text, each into its column (data/measurement_file.h), rows counting
    // from firstRow; the rows must exist. progress(consumed) is called at the
    // first field and again once the text read reaches the offset it
    // returned. Returns the readings the text completes. No repaint.
    using Progress = std::function<std::size_t(std::size_t consumed)>;
    int FillFromAdoptedText(std::size_t length, int firstRow, const Progress& progress);

    // Rows appended while an update is open are announced to the grid once,
    // when the outermost update closes, and only the changed rows that are
    // on screen are repainted then. Nothing may read the grid's own row count
    // in between (the table's is right).
    void BeginUpdate();
    void EndUpdate();
    // Repaints rows [first, last] where they are on screen (at once, or when
    // the open update closes).
    void RefreshRows(int first, int last);
    // Tells the grid now of rows appended but not yet announced.
    void AnnounceAppendedRows();
    // Rows the grid has not been told of yet (they are below what it shows).
    int UnannouncedRows() const { return m_pendingAppended; }
    // Tells the grid of the rows held back if its scroll bar would show
    // them (or they have waited long enough); otherwise looks again later.
    void AnnounceIfTheyShow();

    // Memory held by the model (records, slots, cell index, text arena), in bytes.
    std::size_t RecordBytes() const;
    std::size_t TextBytes() const;

private:
    // A cell's place in the arena. A text with characters beyond U+00FF
    // (never from the line or a file) is kept as UTF-8 and flagged.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // top bit: the bytes are UTF-8
    };
    static constexpr std::uint32_t kWideFlag = 0x80000000u;

    std::size_t Index(int row, int col) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(m_cols) + static_cast<std::size_t>(col);
    }
    bool Inside(int row, int col) const { return row >= 0 && row < m_rows && col >= 0 && col < m_cols; }
    void StoreBytes(std::size_t index, std::string_view bytes, bool wide);
    void DropCell(std::size_t index);
    void Parse(std::size_t index, std::string_view bytes, bool wide);
    void ParseByRule(CellRecord* rec, std::string_view bytes, bool wide);
    void SetFromText(std::size_t index, std::size_t offset, std::size_t length);
    void ReleaseSlot(CellRecord* rec);
    void CompactIfWasteful();
    void Notify(int message, int a, int b = -1);
    void ChangeCols(std::size_t pos, std::size_t inserted, std::size_t deleted);

    int m_rows = 0;
    int m_cols = 0;
    using Arena = TextBlock;
    using Records = std::vector<CellRecord, BigBlockAllocator<CellRecord>>;
    using Spans = std::vector<Span, BigBlockAllocator<Span>>;
    Records m_records;  // row-major, m_cols per row
    Spans m_spans;      // row-major, m_cols per row
    Arena m_arena;                      // every cell's bytes; overwritten ones are waste
    std::size_t m_waste = 0;            // bytes of the arena no cell points at
    std::vector<double> m_slotValues;   // kSensorCount values per slot
    std::vector<std::uint32_t> m_freeSlots;
    std::size_t m_liveSlots = 0;
    std::vector<wxString> m_rowLabels;  // set labels; empty: the default
    std::vector<wxString> m_colLabels;

    bool NewRowsWouldShow() const;

    int m_updateDepth = 0;
    std::unique_ptr<wxTimer> m_announceTimer;  // looks at the rows held back every second
    std::chrono::steady_clock::time_point m_heldSince;  // since when rows are held back
    int m_pendingAppended = 0;  // rows appended inside the open update
    int m_dirtyFirst = -1;      // rows changed inside the open update
    int m_dirtyLast = -1;
};

// Pixels by which a vertical scroll bar's thumb moves or shrinks when the
// content grows from before to after pixels, with the view top pixels down a
// track about as long as the view. (A scroll bar about to appear counts as
// the whole track.) The toolkit never draws the thumb shorter than minThumb
// pixels (0: not known); a thumb held at that length only moves.
double ScrollThumbShift(double track, double top, double before, double after, double minThumb = 0);

// Pixel length of the thumb the toolkit draws in a window's vertical scroll
// bar, and of the trough it runs in; 0 when it cannot tell.
int VerticalThumbLength(wxWindow* window, int* trough = nullptr);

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
