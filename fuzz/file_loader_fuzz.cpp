// The measurement file reader on arbitrary bytes: no crash, no read outside the
// input, every cell tagged for its column, rows counted by the "T8=" fields
// and never more than the quick bound says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "data/measurement_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> bytes(data, data + size);
    const char* text = bytes.empty() ? nullptr : bytes.data();
    int completed = -1;
    const std::vector<LoadedCell> cells = ReadMeasurementText(text, bytes.size(), &completed);
    int t8 = 0;
    for (const LoadedCell& c : cells) {
        if (c.column < 0 || c.column >= kFieldCount) std::abort();
        if (c.text.find(kFieldTags[c.column]) == std::string::npos) std::abort();
        if (c.text.find(';') != std::string::npos || c.text.find('\0') != std::string::npos) std::abort();
        if (c.row != t8) std::abort();
        if (c.column == kFieldCount - 1) ++t8;
    }
    if (t8 != completed) std::abort();
    const std::size_t length = MeasurementTextLength(text, bytes.size());
    if (CountCompletedRows(text, length) != completed) std::abort();
    if (MostCompletedRows(text, length) < static_cast<std::size_t>(completed)) std::abort();
    return 0;
}
