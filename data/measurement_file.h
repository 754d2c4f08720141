// The measurement file: its text built from the results table, and the reader
// that cuts a file's text back into cells. No dialogs here; the reader needs no
// grid, so it can be fuzzed and benchmarked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/measurement_fields.h"
#include "platform/file_replace.h"

class wxGrid;

// Every column k of each reading the table holds, oldest reading first
// (data/reading_order.h), each cell followed by ";", no line breaks; one byte
// per character. Read from the results model (data/results_grid_table.h);
// empty for a grid without it.
std::string BuildMeasurementText(const wxGrid& table);

