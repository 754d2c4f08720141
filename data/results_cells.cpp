/*
 * Keeps a table of cells as spans into one shared block of bytes, with a record of the parsed
 * temperatures beside each. Text arrives a cell at a time through StoreBytes, or as a whole file
 * through AdoptText followed by FillFromAdoptedText. Both paths set the span, keep m_waste equal
 * to the bytes no span covers, and bring the record up to date. A record with several temperatures
 * owns a slot in m_slotValues, which has to be released before the record is overwritten. Row and
 * column changes rearrange spans and records in step, and the bytes stay put until
 * CompactIfWasteful rebuilds the block.
 */
#include "data/results_cells.h"

#include <algorithm>
#include <stdexcept>

#include "data/latin1.h"
#include "data/measurement_file.h"

namespace {

// The arena is rebuilt once overwritten bytes are more than the live ones
// (and worth the copy), so it never holds more than about twice the text.
constexpr std::size_t kCompactFloor = 64 * 1024;

bool NeedsWide(const wxString& s) {
    for (wxString::const_iterator it = s.begin(); it != s.end(); ++it)
        if (static_cast<unsigned long>((*it).GetValue()) > 0xFF) return true;
    return false;
}

}  // namespace

ResultsCells::ResultsCells(int rows, int cols)
    : m_rows(std::max(rows, 0)),
      m_cols(std::max(cols, 0)),
      m_records(static_cast<std::size_t>(m_rows) * static_cast<std::size_t>(m_cols)),
      m_spans(m_records.size()) {}

// Hands the record's slot to the free list and empties the record, so a second call does nothing.
// The slot's old values stay until ParseByRule writes over them.
void ResultsCells::ReleaseSlot(CellRecord* rec) {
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
    // Sensors count from 1 and bits from 0: sensor 3 sets bit 2, giving 4 in both masks.
    single.tags = single.valued = static_cast<std::uint8_t>(1u << (sensor - 1));
    single.SetSingle(value);
    *rec = single;
    return true;
}

}  // namespace

// The device's own shape inline, anything else by the whole rule: a load
// parses every cell it stores.
inline void ResultsCells::Parse(std::size_t index, std::string_view bytes, bool wide) {
    CellRecord* rec = &m_records[index];
    // Release first: the new record overwrites the slot's index, and a slot lost that way would
    // keep m_liveSlots from returning to 0.
    if (rec->InSlot()) ReleaseSlot(rec);
    if (!wide && SingleRecord(bytes, rec)) return;
    ParseByRule(rec, bytes, wide);
}

void ResultsCells::ParseByRule(CellRecord* rec, std::string_view bytes, bool wide) {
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
    // One bit means one value, kept inline: valued 4 gives 4 & 3 = 0, and counting trailing zeros
    // picks values[2]. Valued 5 gives 5 & 4 = 4, so it needs a slot.
    if (!rec->InSlot()) {
        rec->SetSingle(values[__builtin_ctz(valued)]);
        return;
    }
    std::uint32_t slot;
    // Slots given back are used before the pool grows. A new slot's index is the count so far: 16
    // values at eight a slot make the next one slot 2.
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
    // Sensors without a temperature get 0.0, which also clears what a reused slot held. Value()
    // checks the valued bit first, so this zero is not taken for a reading.
    for (int k = 0; k < kSensorCount; ++k) out[k] = (valued & (1u << k)) ? values[k] : 0.0;
}

void ResultsCells::DropCell(std::size_t index) {
    Span& span = m_spans[index];
    m_waste += span.length & ~kWideFlag;
    span = Span();
    ReleaseSlot(&m_records[index]);
    m_records[index] = CellRecord();
}

void ResultsCells::CompactIfWasteful() {
    // With 200 000 bytes in the arena, 90 000 wasted against 110 000 live is left alone; at 100
    // 000 each the arena is rebuilt.
    if (m_waste < kCompactFloor || m_waste < m_arena.size() - m_waste) return;
    Arena fresh;
    fresh.reserve(m_arena.size() - m_waste);
    // Copies the live text in table order. Lengths keep their wide flag and only offsets change; a
    // view taken earlier from CellBytes no longer holds.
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

void ResultsCells::StoreBytes(std::size_t index, std::string_view bytes, bool wide, const CellRecord* decoded) {
    Span& span = m_spans[index];
    const std::uint32_t oldLength = span.length & ~kWideFlag;
    // The flag is compared as well as the bytes: the same bytes can mean other characters when
    // read as UTF-8.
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
        // Keeps the end of the arena below 2 GiB, so offsets fit their 32 bits. The old span is
        // emptied before the rebuild because its bytes already count as waste and must not be
        // copied as live.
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
    if (decoded != nullptr) {
        ReleaseSlot(&m_records[index]);
        m_records[index] = *decoded;
    } else {
        Parse(index, bytes, wide);
    }
    CompactIfWasteful();
}

bool ResultsCells::AdoptText(TextBlock& text) {
    if (!m_arena.empty() || text.size() >= kWideFlag) return false;
    // The caller's block comes back as the old, empty arena. Until cells are filled, a call that
    // reaches CompactIfWasteful can throw a large text away, since none of it is live yet.
    m_arena.swap(text);
    // Nothing points into it yet: all of it is waste until cells take it.
    m_waste = m_arena.size();
    return true;
}

// Points a cell at bytes already in the arena, so they move from waste to live: in a 1000-byte
// text a first field of 6 leaves 994 wasted. This holds only while a byte belongs to one cell. It
// does not compact, because FillFromAdoptedText holds a pointer into the arena.
inline void ResultsCells::SetFromText(std::size_t index, std::size_t offset, std::size_t length) {
    Span& span = m_spans[index];
    m_waste += span.length & ~kWideFlag;
    m_waste -= length;
    span.offset = length != 0 ? static_cast<std::uint32_t>(offset) : 0;
    span.length = static_cast<std::uint32_t>(length);
    Parse(index, std::string_view(m_arena.data() + offset, length), false);
}

int ResultsCells::FillFromAdoptedText(std::size_t length, int firstRow, const Progress& progress) {
    const char* const text = m_arena.data();
    std::size_t next = 0;
    // One pass, with the cell's store and parse inline: a full file is
    // more than half a million fields.
    return ForEachMeasurementField(text, length, firstRow, [&](const MeasurementField& f) {
        if (f.consumed >= next) next = progress(f.consumed);
        // Fields with a negative column are stored nowhere, yet they count for progress. The
        // subtraction gives an offset because f.text points into the adopted text.
        if (f.column >= 0)
            SetFromText(Index(f.row, f.column), static_cast<std::size_t>(f.text.data() - text), f.text.size());
    });
}

std::string_view ResultsCells::CellBytes(int row, int col) const {
    const Span& span = m_spans[Index(row, col)];
    return std::string_view(m_arena.data() + span.offset, span.length & ~kWideFlag);
}

void ResultsCells::AppendCellBytes(int row, int col, std::string& out) const {
    const Span& span = m_spans[Index(row, col)];
    if (span.length & kWideFlag) {
        // Characters beyond ISO 8859-1 are written as '?': a file holds one byte a character.
        const std::string_view utf8 = CellBytes(row, col);
        AppendLatin1(out, wxString::FromUTF8(utf8.data(), utf8.size()));
        return;
    }
    out.append(m_arena.data() + span.offset, span.length);
}

wxString ResultsCells::Text(int row, int col) const {
    const std::string_view bytes = CellBytes(row, col);
    if (m_spans[Index(row, col)].length & kWideFlag) return wxString::FromUTF8(bytes.data(), bytes.size());
    return Latin1ToWx(bytes.data(), bytes.size());
}

void ResultsCells::SetText(int row, int col, const wxString& s) {
    if (NeedsWide(s)) {
        const wxScopedCharBuffer utf8 = s.utf8_str();
        StoreBytes(Index(row, col), std::string_view(utf8.data(), utf8.length()), true);
    } else {
        const std::string bytes = WxToLatin1(s);
        StoreBytes(Index(row, col), bytes, false);
    }
}

void ResultsCells::SetBytes(int row, int col, std::string_view bytes) {
    if (!bytes.empty() && bytes.data() >= m_arena.data() && bytes.data() < m_arena.data() + m_arena.size()) {
        // The table's own bytes may move while they are stored: copy them first.
        const std::string copy(bytes);
        StoreBytes(Index(row, col), copy, false);
        return;
    }
    StoreBytes(Index(row, col), bytes, false);
}

// The bytes are not checked against value, so both must describe the same reading. With one bit in
// valued, the record needs no slot.
void ResultsCells::SetPlainBytes(int row, int col, std::string_view bytes, int sensor, double value) {
    CellRecord plain;
    plain.tags = plain.valued = static_cast<std::uint8_t>(1u << (sensor - 1));
    plain.SetSingle(value);
    StoreBytes(Index(row, col), bytes, false, &plain);
}

void ResultsCells::ClearRow(int row) {
    for (int c = 0; c < m_cols; ++c) DropCell(Index(row, c));
    CompactIfWasteful();
}

void ResultsCells::ClearAll() {
    // Records are overwritten without ReleaseSlot, which works because the whole pool and its
    // count are reset below.
    std::fill(m_records.begin(), m_records.end(), CellRecord());
    std::fill(m_spans.begin(), m_spans.end(), Span());
    Arena().swap(m_arena);
    m_waste = 0;
    std::vector<double>().swap(m_slotValues);
    std::vector<std::uint32_t>().swap(m_freeSlots);
    m_liveSlots = 0;
}

void ResultsCells::AppendRows(std::size_t count) {
    const std::size_t cells = (static_cast<std::size_t>(m_rows) + count) * static_cast<std::size_t>(m_cols);
    m_records.resize(cells);
    m_spans.resize(cells);
    m_rows += static_cast<int>(count);
}

void ResultsCells::InsertRows(std::size_t pos, std::size_t count) {
    const std::size_t cols = static_cast<std::size_t>(m_cols);
    // With 5 columns, row 2 begins at element 10. Slot indices and offsets move along with their
    // cells, so neither the slots nor the arena need touching.
    m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(pos * cols), count * cols, CellRecord());
    m_spans.insert(m_spans.begin() + static_cast<std::ptrdiff_t>(pos * cols), count * cols, Span());
    m_rows += static_cast<int>(count);
}

std::size_t ResultsCells::EraseRows(std::size_t pos, std::size_t count) {
    count = std::min(count, static_cast<std::size_t>(m_rows) - pos);
    const std::size_t cols = static_cast<std::size_t>(m_cols);
    // Erasing alone would lose track of the cells' bytes and slots, so they are given up first.
    for (std::size_t i = pos * cols; i < (pos + count) * cols; ++i) DropCell(i);
    m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(pos * cols),
                    m_records.begin() + static_cast<std::ptrdiff_t>((pos + count) * cols));
    m_spans.erase(m_spans.begin() + static_cast<std::ptrdiff_t>(pos * cols),
                  m_spans.begin() + static_cast<std::ptrdiff_t>((pos + count) * cols));
    m_rows -= static_cast<int>(count);
    // With 10 000 records left, this shrinks from a capacity above 24 096; the constant spares
    // small tables the reallocation.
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
    return count;
}

// Lays the cells out anew at the new width; pos + deleted must stay within Cols(). Kept cells are
// copied with their slot index, so their slots pass to the new records and must not be released in
// the old ones.
void ResultsCells::ChangeCols(std::size_t pos, std::size_t inserted, std::size_t deleted) {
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
            // Deleting 2 columns at 1 takes column 3 to 1; inserting 2 there takes it to 5.
            const std::size_t to = r * newCols + (c < pos ? c : c + inserted - deleted);
            records[to] = m_records[from];
            spans[to] = m_spans[from];
        }
    m_records.swap(records);
    m_spans.swap(spans);
    m_cols = static_cast<int>(newCols);
    // Only after the swap: a rebuild rewrites the offsets in m_spans.
    CompactIfWasteful();
}

std::size_t ResultsCells::RecordBytes() const {
    return m_records.capacity() * sizeof(CellRecord) + m_slotValues.capacity() * sizeof(double) +
           m_freeSlots.capacity() * sizeof(std::uint32_t);
}

std::size_t ResultsCells::TextBytes() const { return m_spans.capacity() * sizeof(Span) + m_arena.capacity(); }
