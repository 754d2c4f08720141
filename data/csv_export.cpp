/*
 * Builds CSV text from the table's cell bytes, and settles the format, path and suggested name of
 * a save. BuildCsvText walks the held readings in the order HeldReadingRow gives, takes number and
 * time as the text after their tags, and hands the sensor cells marked as valued to
 * CsvSensorNumber. Fields are written through AppendCsvField, which alone decides on quoting. The
 * functions for the save dialog work on names only and never touch the table.
 */
#include "data/csv_export.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "chart/reading_values.h"
#include "core/c_runtime.h"
#include "core/sensor_value.h"
#include "data/latin1.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "data/save_name.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters strtod takes from text (read in the C locale; bytes outside
// ASCII end a number).
std::size_t NumberLength(std::string_view text) {
    // A view need not end in a zero byte, which StrtodC relies on, hence the copy.
    std::string ascii;
    ascii.reserve(text.size());
    for (char c : text) {
        if (c == '\0' || static_cast<unsigned char>(c) > 127) break;
        ascii.push_back(c);
    }
    char* end = nullptr;
    StrtodC(ascii.c_str(), &end);
    return static_cast<std::size_t>(end - ascii.c_str());
}

// digits [. digits], at least one digit.
bool IsPlainDecimal(std::string_view s) {
    // "21.", ".5" and "21.50" pass; "", ".", "1e3" and anything with a sign do not, so the caller
    // strips the sign first.
    bool digit = false, point = false;
    for (char c : s) {
        if (IsDigit(c)) {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace

bool CsvSensorNumber(std::string_view cell, int sensor, CsvDialect dialect, std::string* out) {
    double value = 0;
    // On failure *out keeps its old content.
    if (!SensorValue(cell.data(), cell.size(), sensor, &value)) return false;
    // Sensor 3 gives "T3="; a single digit is enough because sensor is 1..8.
    const char tag[4] = {'T', static_cast<char>('0' + sensor), '=', '\0'};
    std::string_view text = AfterTag(cell, std::string_view(tag, 3));
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    // The rule keeps a sign and drops whatever stands between it and the
    // first digit.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // "- 5.0" leaves "5.0"; with no digit at all the text becomes empty, and the value itself
        // is written below.
        const std::size_t digit = std::find_if(text.begin() + 1, text.end(), IsDigit) - text.begin();
        text.remove_prefix(digit);
    }
    std::string number(text.substr(0, NumberLength(text)));
    if (IsPlainDecimal(number)) {
        // A bare point is completed or dropped: ".5" becomes "0.5" and "21." becomes "21".
        if (number.front() == '.') number.insert(number.begin(), '0');
        if (number.back() == '.') number.pop_back();
        // The test on value turns "-0.0" into "0.0".
        if (negative && value != 0) number.insert(number.begin(), '-');
    } else {
        // Forms a spreadsheet may not read (hexadecimal, exponents): the
        // value itself, shortest exact form.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        number.assign(buf, r.ptr);
    }
    // Done last, because both branches above write a "." as the decimal point.
    if (dialect == CsvDialect::kSemicolon) std::replace(number.begin(), number.end(), '.', ',');
    *out = std::move(number);
    return true;
}

void AppendCsvField(std::string& out, std::string_view field, char delimiter) {
    // The delimiter counts only as passed in: "21,5" stays bare between semicolons but would be
    // quoted between commas.
    const bool quote = field.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string_view::npos;
    if (!quote) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        // Quotes inside are doubled, so a"b is written as "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string BuildCsvText(const ResultsGridTable& table, CsvDialect dialect) {
    const char delimiter = dialect == CsvDialect::kComma ? ',' : ';';
    static const char* const kTitles[] = {"numer",    "czas",     "czujnik1", "czujnik2", "czujnik3",
                                          "czujnik4", "czujnik5", "czujnik6", "czujnik7", "czujnik8"};
    std::string out;
    // The header is written before the rows are counted, so an empty table still yields this one
    // line.
    for (int i = 0; i < 10; ++i) {
        if (i > 0) out.push_back(delimiter);
        AppendCsvField(out, kTitles[i], delimiter);
    }
    out.append("\r\n");

    ResultsGridTable& cells = const_cast<ResultsGridTable&>(table);  // the counts are not const in wx
    const int cols = cells.GetNumberCols();
    // The smaller count keeps the loop within rows the table really has.
    const int rows = std::min(HeldReadings(), cells.GetNumberRows());
    if (rows <= 0 || cols <= 0) return out;
    out.reserve(out.size() + static_cast<std::size_t>(rows) * 80);
    std::string cell, field, number;
    for (int i = 0; i < rows; ++i) {
        const int r = HeldReadingRow(i);
        // Number and time: the text after their tags in their own columns.
        for (int c = 0; c < 2; ++c) {
            if (c > 0) out.push_back(delimiter);
            cell.clear();
            // A missing column leaves its field empty, while the delimiter above still keeps later
            // fields in place.
            if (c < cols) table.AppendCellBytes(r, c, cell);
            field.clear();
            AppendLatin1AsUtf8(field, AfterTag(cell, c == 0 ? "N:" : "Time:"));
            AppendCsvField(out, field, delimiter);
        }
        // Each sensor as the chart reads the reading.
        const ReadingSensors sensors = SensorsOfRow(table, r);
        for (int k = 0; k < kSensorCount; ++k) {
            // Written before the check, so a sensor without a value leaves an empty field;
            // sensors.column[k] is read only when bit k is set.
            out.push_back(delimiter);
            if (!((sensors.valued >> k) & 1u)) continue;
            cell.clear();
            table.AppendCellBytes(r, sensors.column[k], cell);
            if (CsvSensorNumber(cell, k + 1, dialect, &number)) AppendCsvField(out, number, delimiter);
        }
        out.append("\r\n");
    }
    return out;
}

SaveFormat ChosenSaveFormat(int filterIndex, std::string_view path) {
    if (filterIndex == 1) return SaveFormat::kCsvComma;
    if (filterIndex == 2) return SaveFormat::kCsvSemicolon;
    // Reached for type 0 and any index other than 1 or 2; here the name decides.
    return NameExtension(path) == ".csv" ? SaveFormat::kCsvComma : SaveFormat::kMeasurement;
}

SaveTarget ChosenSaveTarget(int filterIndex, std::string_view path) {
    const SaveFormat format = ChosenSaveFormat(filterIndex, path);
    // A measurement path is returned as typed, even without an extension.
    if (format == SaveFormat::kMeasurement) return {format, std::string(path)};
    return {format, WithTypeExtension(path, ".csv", {"", ".txt"})};
}

std::string NameForSaveType(int filterIndex, std::string_view name) {
    // Both CSV types share one extension, so only type 0 is told apart.
    if (filterIndex == 0) return WithTypeExtension(name, ".txt", {"", ".csv"});
    return WithTypeExtension(name, ".csv", {"", ".txt"});
}
