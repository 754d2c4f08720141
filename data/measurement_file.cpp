#include "data/measurement_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/grid.h>

#include "data/latin1.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"

std::string BuildMeasurementText(const wxGrid& table) {
    std::string out;
    wxGridTableBase* cells = table.GetTable();
    if (cells == nullptr) return out;
    // The table's own counts: the grid may not have been told of the newest rows yet.
    const int cols = cells->GetNumberCols();
    const int rows = std::min(HeldReadings(), cells->GetNumberRows());
    if (rows <= 0 || cols <= 0) return out;
    // Typical readings are ~10 bytes a cell; one reservation avoids most regrowth.
    out.reserve(static_cast<std::size_t>(rows) * cols * 12);
    if (const ResultsGridTable* model = dynamic_cast<const ResultsGridTable*>(cells)) {
        // The model holds the bytes already: no text is made.
        for (int i = 0; i < rows; ++i) {
            const int r = HeldReadingRow(i);
            for (int k = 0; k < cols; ++k) {
                model->AppendCellBytes(r, k, out);
                out.push_back(';');
            }
        }
        return out;
    }
    for (int i = 0; i < rows; ++i) {
        const int r = HeldReadingRow(i);
        for (int k = 0; k < cols; ++k) {
            AppendLatin1(out, cells->GetValue(r, k));
            out.push_back(';');
        }
    }
    return out;
}

int FieldColumn(std::string_view field) {
    // One pass over the field instead of one search per tag: every tag
    // begins with "N" or "T", and the lowest column found wins.
    const char* const p = field.data();
    const std::size_t n = field.size();
    int best = kFieldCount;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == 'N') {
            if (p[i + 1] == ':') return 0;
        } else if (p[i] == 'T') {
            const char d = p[i + 1];
            if (d >= '1' && d <= '8') {
                if (i + 2 < n && p[i + 2] == '=' && d - '0' + 1 < best) best = d - '0' + 1;
            } else if (d == 'i' && best > 1 && i + 4 < n && std::memcmp(p + i, "Time:", 5) == 0) {
                best = 1;
            }
        }
    }
    return best < kFieldCount ? best : -1;
}

int CountCompletedRows(const char* text, std::size_t length) {
    return ForEachMeasurementField(text, length, 0, [](const MeasurementField&) {});
}

std::vector<LoadedCell> ReadMeasurementText(const char* bytes, std::size_t count, int* completedRows) {
    std::vector<LoadedCell> cells;
    const std::size_t length = MeasurementTextLength(bytes, count);
    const int rows = ForEachMeasurementField(bytes, length, 0, [&](const MeasurementField& f) {
        if (f.column >= 0) cells.push_back(LoadedCell{f.row, f.column, std::string(f.text)});
    });
    if (completedRows != nullptr) *completedRows = rows;
    return cells;
}

namespace {

std::string Reason(int err) { return std::strerror(err); }

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool WriteFileReplacing(const std::string& requested, const std::string& data, std::string& reason) {
    // Through a symbolic link the file it points to is replaced, not the link.
    std::string path = requested;
    char resolved[PATH_MAX];
    struct stat target {};
    const bool exists = ::stat(requested.c_str(), &target) == 0;
    if (exists) {
        if (S_ISDIR(target.st_mode)) {
            reason = Reason(EISDIR);
            return false;
        }
        if (::access(requested.c_str(), W_OK) != 0) {
            reason = Reason(errno);
            return false;
        }
        if (::realpath(requested.c_str(), resolved) != nullptr) path = resolved;
    }

    std::string temp = DirectoryOf(path) + "/.celsiva-save-XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        reason = Reason(err);
        return false;
    };
    // The new file keeps the old one's permissions; a new one gets the usual
    // default (0666 less the umask).
    mode_t mode;
    if (exists) {
        mode = target.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) return fail(errno);

    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        reason = Reason(err);
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        reason = Reason(err);
        return false;
    }
    return true;
}
