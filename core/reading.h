// One reading as the engine hands it to every front end and output: the
// table row's ten cells and when the host received it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "serial/field_tags.h"

struct Reading {
    // The cells in column order ("N:", "Time:", "T1=" .. "T8="), tag
    // included, bytes as they came from the line; empty where the reply had
    // no such field. A recording holds each cell followed by ";".
    std::array<std::string, kFieldCount> cells;
    // Host wall-clock time of receipt, nanoseconds since the Unix epoch.
    std::int64_t receivedNs = 0;
};

// Where the recording holds a reading: the file's name (no directory, e.g.
// "celsiva-20261216-093015.txt" or "celsiva-20261216-093015-2.txt") and the
// reading's index in that file, counted from 0 (the readings the tag rule
// finds in it, core/measurement_fields.h), and the file's place in the order
// the recording began its files (core/recording_order.h; 0: not known, or a
// file from before the numbering). An empty file name: the reading was not
// recorded (no replay possible).
struct RecordPosition {
    std::string file;
    std::uint32_t index = 0;
    std::uint64_t order = 0;

    bool Known() const { return !file.empty(); }
};
