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
