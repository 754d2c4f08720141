#include "outputs/history_catchup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/sensor_value.h"
#include "core/measurement_fields.h"
#include "outputs/recording_outbox.h"

namespace {

// A recording is read in pieces of this size, not whole: a file holds up to
// 65 535 readings (about 6.5 MB), and a buffer that size, freed, makes the C
// library keep that much of the writer thread's memory for good.
constexpr std::size_t kPiece = 64 * 1024;

// An open recording, read from its start up to the size it had when opened
// (a live file grows meanwhile; what it held then is enough for one pass).
struct RecordingReader {
    int fd = -1;
    int openError = 0;
    struct stat st {};
    ~RecordingReader() {
        if (fd >= 0) close(fd);
    }
    bool Open(const std::string& path, std::string& error) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0) {
            openError = errno;
            error = path + ": " + std::strerror(openError);
            return false;
        }
        return true;
    }
    // Up to kPiece bytes at offset, appended to out; 0 at the end.
    std::size_t Read(std::size_t offset, std::string& out) const {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        if (offset >= size) return 0;
        const std::size_t want = std::min(kPiece, size - offset);
        const std::size_t old = out.size();
        out.resize(old + want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = pread(fd, &out[old + got], want - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(old + got);
        return got;
    }
};

// Bytes of the file (as far as it was when opened), the length of its
// readable text (up to the first zero byte) and the ';' in that text.
struct RecordingSize {
    std::size_t bytes = 0;
    std::size_t length = 0;
    std::size_t semicolons = 0;
};
RecordingSize Measure(const RecordingReader& file, std::string& piece) {
    RecordingSize r;
    bool ended = false;  // a zero byte was met
    for (;;) {
        piece.clear();
        const std::size_t n = file.Read(r.bytes, piece);
        if (n == 0) break;
        r.bytes += n;
        if (ended) continue;
        const std::size_t text = MeasurementTextLength(piece.data(), n);
        r.length += text;
        r.semicolons += static_cast<std::size_t>(std::count(piece.data(), piece.data() + text, ';'));
        ended = text < n;
    }
    return r;
}

double Temperature(std::string_view cell, int sensor) {
    int found = 0;
    double v = 0;
    if (SingleTagCell(cell.data(), cell.size(), &found, &v) && found == sensor) return v;
    if (SensorValue(cell.data(), cell.size(), sensor, &v)) return v;
    return std::nan("");
}

}  // namespace

HistoryCatchUpResult CatchUpHistory(HistoryStore& store, const std::string& thermometer, const std::string& dir,
                                    const HistoryCatchUp& how) {
    HistoryCatchUpResult result;
    const std::map<std::string, HistoryFileState> known = store.Files(thermometer);
    // Filled in place: the readings' strings keep their memory from batch to batch.
    std::vector<HistoryReading> batch(std::max<std::size_t>(how.batch, 1));
    std::size_t used = 0;
    const auto flush = [&]() {
        if (used == 0) return true;
        std::size_t added = 0;
        const HistoryWrite w = store.Add(thermometer, batch.data(), used, &result.error, &added);
        used = 0;
        result.readingsAdded += added;
        if (w != HistoryWrite::kOk) {
            result.ok = false;
            result.write = w;
            return false;
        }
        return true;
    };
    std::string piece;
    for (const std::string& name : ListRecordingFiles(dir)) {
        if (how.stop && how.stop()) break;
        bool live = false;
        const std::uint32_t limit = how.liveLimit ? how.liveLimit(name, &live) : UINT32_MAX;
        const auto k = known.find(name);
        HistoryFileState state;
        if (k != known.end()) state = k->second;
        const std::string path = dir + "/" + name;
        struct stat now {};
        if (!live && stat(path.c_str(), &now) == 0 && k != known.end() && state.bytesRead == now.st_size) continue;
        RecordingReader file;
        std::string error;
        if (!file.Open(path, error)) {
            if (file.openError == ENOENT) continue;  // removed meanwhile (retention)
            result.error = error;
            continue;
        }
        const struct stat& st = file.st;
        ++result.filesRead;
        const RecordingSize size = Measure(file, piece);
        // With no hole in what is stored, only the readings after it are new.
        const std::uint32_t from = state.stored == state.rows ? state.rows : 0;
        // A reading is a group of ten fields (the recording's places); the
        // tag rule tells which sensor a field is.
        const std::uint32_t places =
            static_cast<std::uint32_t>(std::min<std::size_t>(limit, size.semicolons / kFieldCount));
        if (places <= from && !live) {
            store.SetBytesRead(thermometer, name, static_cast<std::int64_t>(size.bytes));
            continue;
        }
        // Times: from the last stored reading's (or the name's, for the
        // first) to the file's last change.
        const std::int64_t mtimeMs =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        std::int64_t anchorMs = RecordingFileTime(name) * 1000;
        std::int64_t anchorPlace = 0;
        if (from > 0) {
            anchorMs = state.lastMs;
            anchorPlace = static_cast<std::int64_t>(from) - 1;
        }
        if (anchorMs < 0 || anchorMs > mtimeMs) anchorMs = std::min<std::int64_t>(mtimeMs, std::max<std::int64_t>(anchorMs, 0));
        const std::int64_t lastPlace = static_cast<std::int64_t>(places) - 1;
        std::size_t field = 0;
        bool stopped = false;
        bool begun = false;
        const auto visit = [&](const MeasurementField& f) {
            if (stopped) return;
            const std::uint32_t place = static_cast<std::uint32_t>(field / kFieldCount);
            const bool last = field % kFieldCount == kFieldCount - 1;
            ++field;
            if (place >= places) return;
            if (place < from) return;
            HistoryReading& r = batch[used];
            if (!begun) {
                r.t.fill(std::nan(""));
                r.number = -1;
                begun = true;
            }
            if (f.column == 0) r.number = HistoryReadingNumber(f.text.data(), f.text.size());
            if (f.column >= 2) r.t[static_cast<std::size_t>(f.column - 2)] = Temperature(f.text, f.column - 1);
            if (!last) return;
            r.file = name;
            r.place = place;
            r.estimated = true;
            const std::int64_t span = lastPlace - anchorPlace;
            r.utcMs = span <= 0 ? anchorMs
                                : anchorMs + (mtimeMs - anchorMs) * (static_cast<std::int64_t>(place) - anchorPlace) / span;
            ++used;
            begun = false;
            if (used >= batch.size() && (!flush() || (how.stop && how.stop()))) stopped = true;
        };
        // The text's fields piece by piece: each piece is walked up to its
        // last ';', the field cut there goes on in the next one.
        piece.clear();
        std::size_t offset = 0;
        while (!stopped && offset < size.length && field / kFieldCount < places) {
            const std::size_t n = file.Read(offset, piece);
            if (n == 0) break;
            offset += n;
            if (offset > size.length) piece.resize(piece.size() - (offset - size.length));
            const std::size_t cut = piece.rfind(';');
            if (cut == std::string::npos) continue;  // one field longer than a piece
            ForEachMeasurementField(piece.data(), cut + 1, 0, visit);
            piece.erase(0, cut + 1);
        }
        if (stopped || !flush()) return result;  // a file read in part is read again next time
        if (!live) store.SetBytesRead(thermometer, name, static_cast<std::int64_t>(size.bytes));
    }
    return result;
}

HistoryCatchUpResult RebuildHistory(const std::string& path, const std::string& thermometer, const std::string& dir,
                                    const std::function<void(const std::string&)>& log) {
    HistoryCatchUpResult result;
    const std::string fresh = path + ".nowa";
    for (const char* tail : {"", "-wal", "-shm"}) std::remove((fresh + tail).c_str());
    {
        HistoryStore::Options o;
        o.log = log;
        HistoryStore store(o);
        if (!store.Open(fresh, &result.error)) {
            result.ok = false;
            return result;
        }
        store.SetBulk(true);
        HistoryCatchUp how;
        how.batch = 100000;
        result = CatchUpHistory(store, thermometer, dir, how);
        store.SetBulk(false);
        store.Close();
    }
    if (!result.ok) {
        for (const char* tail : {"", "-wal", "-shm"}) std::remove((fresh + tail).c_str());
        return result;
    }
    // The old file's log and index go with it.
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    if (std::rename(fresh.c_str(), path.c_str()) != 0) {
        result.ok = false;
        result.error = path + ": " + std::strerror(errno);
    }
    return result;
}
