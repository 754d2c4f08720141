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

class wxGrid;

// Every column k of each reading the table holds, oldest reading first
// (data/reading_order.h), each cell followed by ";", no line breaks; one byte
// per character. Read from the results model (data/results_grid_table.h);
// empty for a grid without it.
std::string BuildMeasurementText(const wxGrid& table);


// Writes data to path so that either the whole new content is there or the
// old file is untouched: a temporary file in the same directory, flushed to
// disk, then renamed over the target, and the directory flushed as well. The
// new file keeps the old one's owner, group (where permitted) and mode; a new
// one gets the usual default. Through a symbolic link the file it points to
// is replaced and the link stays. A target that exists but may not be
// written, or a directory that may not be written, is refused. On failure
// returns false with the system's reason. newFileModeAtMost: the permission
// bits a new file may have at most (a file made from a more private one, or
// holding a secret); POSIX systems only.
bool WriteFileReplacing(const std::string& path, const std::string& data, std::string& reason,
                        unsigned newFileModeAtMost = 07777);
