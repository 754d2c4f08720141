// What the link tests share: reading the status text and the table's rows,
// the fields of a reply as the simulator sent it, and the device a link holds.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <wx/grid.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"

inline std::string Status() { return g_statusText->GetValue().utf8_string(); }

inline std::vector<std::string> RowCells(int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < g_resultsTable->GetNumberCols(); ++c)
        cells.push_back(g_resultsTable->GetCellValue(row, c).utf8_string());
    return cells;
}

// The ten cells a reply sent with single spaces between its fields becomes.
inline std::vector<std::string> FieldsOf(const std::string& sent) {
    std::vector<std::string> fields;
    std::istringstream in(sent);
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields;
}

// The device a COMn link (or /proc/self/fd entry) stands for, "" when gone.
inline std::string LinkTarget(const std::string& linkPath) {
    char buf[256];
    const ssize_t n = readlink(linkPath.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
