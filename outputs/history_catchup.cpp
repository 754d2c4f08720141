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

bool ReadWhole(const std::string& path, std::string& out, struct stat& st, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    out.resize(got);
    return true;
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
    std::string text;
    for (const std::string& name : ListRecordingFiles(dir)) {
        if (how.stop && how.stop()) break;
        bool live = false;
        const std::uint32_t limit = how.liveLimit ? how.liveLimit(name, &live) : UINT32_MAX;
        const auto k = known.find(name);
        HistoryFileState state;
        if (k != known.end()) state = k->second;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (!live && stat(path.c_str(), &st) == 0 && k != known.end() && state.bytesRead == st.st_size) continue;
        std::string error;
        if (!ReadWhole(path, text, st, error)) {
            if (errno == ENOENT) continue;  // removed meanwhile (retention)
            result.error = error;
            continue;
        }
        ++result.filesRead;
        // With no hole in what is stored, only the readings after it are new.
        const std::uint32_t from = state.stored == state.rows ? state.rows : 0;
        const std::size_t length = MeasurementTextLength(text.data(), text.size());
        // A reading is a group of ten fields (the recording's places); the
        // tag rule tells which sensor a field is.
        const std::uint32_t places = static_cast<std::uint32_t>(
            std::min<std::size_t>(limit, std::count(text.data(), text.data() + length, ';') / kFieldCount));
        if (places <= from && !live) {
            store.SetBytesRead(thermometer, name, static_cast<std::int64_t>(text.size()));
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
        ForEachMeasurementField(text.data(), length, 0, [&](const MeasurementField& f) {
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
        });
        if (stopped || !flush()) return result;  // a file read in part is read again next time
        if (!live) store.SetBytesRead(thermometer, name, static_cast<std::int64_t>(text.size()));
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
