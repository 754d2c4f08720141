/*
 * Converts a recording's bytes into CSV text in memory. ReadRecordingCsv gathers the whole file
 * and hands it to RecordingCsvText, which parses it into cells, regroups them by row and writes
 * ten fields per completed reading. The caller's csv is assigned only once the whole file has been
 * read.
 */
#include "outputs/recording_csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/measurement_fields.h"
#include "data/csv_export.h"

std::string RecordingCsvText(const char* bytes, std::size_t count) {
    static const char* const kTitles[] = {"numer",    "czas",     "czujnik1", "czujnik2", "czujnik3",
                                          "czujnik4", "czujnik5", "czujnik6", "czujnik7", "czujnik8"};
    const char delimiter = ',';
    std::string out;
    for (int i = 0; i < 10; ++i) {
        if (i > 0) out.push_back(delimiter);
        AppendCsvField(out, kTitles[i], delimiter);
    }
    out.append("\r\n");
    int completed = 0;
    // Cells of a reading still unfinished may be in the list; the loop below stops at completed
    // and leaves them out.
    const std::vector<LoadedCell> cells = ReadMeasurementText(bytes, MeasurementTextLength(bytes, count), &completed);
    std::vector<std::string> row(kFieldCount);
    std::string field, number;
    std::size_t i = 0;
    for (int r = 0; r < completed; ++r) {
        for (std::string& c : row) c.clear();
        // The index i carries on from row to row, which relies on cells being in row order. Within
        // a row the first non-empty text for a column wins, and columns out of range are skipped.
        for (; i < cells.size() && cells[i].row == r; ++i)
            if (cells[i].column >= 0 && cells[i].column < kFieldCount && row[static_cast<std::size_t>(cells[i].column)].empty())
                row[static_cast<std::size_t>(cells[i].column)] = cells[i].text;
        for (int c = 0; c < 2; ++c) {
            if (c > 0) out.push_back(delimiter);
            field.clear();
            AppendLatin1AsUtf8(field, AfterTag(row[static_cast<std::size_t>(c)], c == 0 ? "N:" : "Time:"));
            AppendCsvField(out, field, delimiter);
        }
        // Sensor k sits in column k + 1, after number and time. The delimiter is written before
        // the conversion is tried, so a sensor without a number leaves an empty field and later
        // ones keep their column.
        for (int k = 1; k <= 8; ++k) {
            out.push_back(delimiter);
            if (CsvSensorNumber(row[static_cast<std::size_t>(k + 1)], k, CsvDialect::kComma, &number))
                AppendCsvField(out, number, delimiter);
        }
        out.append("\r\n");
    }
    return out;
}

bool ReadRecordingCsv(int fd, std::string* csv, std::string* why) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        // Reading at bytes.size() starts from the file's beginning wherever the descriptor stands,
        // leaves its position alone and continues correctly after a short read.
        const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("nie można odczytać nagrania: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    *csv = RecordingCsvText(bytes.data(), bytes.size());
    return true;
}
