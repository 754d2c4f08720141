#include "outputs/recording_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/measurement_fields.h"
#include "core/recording.h"
#include "core/recording_order.h"
#include "core/sensor_value.h"

namespace {

// celsiva-YYYYMMDD-HHMMSS[-N].txt -> stamp YYYYMMDDHHMMSS and N (1 without one).
bool ParseRecordingName(const std::string& name, std::uint64_t* stamp, std::uint64_t* suffix) {
    static const char kHead[] = "celsiva-";
    const std::size_t n = name.size();
    // 27 is the shortest full name: 8 for the head, 8 date digits, '-', 6 time digits and 4 for
    // ".txt". The length test comes first, so name[16] exists.
    if (n < 27 || name.compare(0, 8, kHead) != 0 || name.compare(n - 4, 4, ".txt") != 0 || name[16] != '-')
        return false;
    std::uint64_t s = 0;
    for (std::size_t i = 8; i < 23; ++i) {
        if (i == 16) continue;
        if (name[i] < '0' || name[i] > '9') return false;
        s = s * 10 + static_cast<unsigned>(name[i] - '0');
    }
    std::uint64_t x = 1;
    if (n > 27) {
        if (name[23] != '-' || n == 28) return false;
        x = 0;
        for (std::size_t i = 24; i < n - 4; ++i) {
            // Index 32 is the last allowed, so the suffix has at most nine digits and can't
            // overflow x.
            if (name[i] < '0' || name[i] > '9' || i > 32) return false;
            x = x * 10 + static_cast<unsigned>(name[i] - '0');
        }
    }
    *stamp = s;
    *suffix = x;
    return true;
}

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

bool RecordingFileBefore(const std::string& a, const std::string& b) { return RecordingNameBefore(a, b); }

int ComparePositions(const RecordPosition& a, const RecordPosition& b) {
    if (a.file != b.file) return RecordingBefore({a.file, a.order}, {b.file, b.order}) ? -1 : 1;
    return a.index < b.index ? -1 : a.index > b.index ? 1 : 0;
}

std::vector<std::string> ListRecordingFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (OrderedRecording& f : ListOrderedRecordings(dir)) names.push_back(std::move(f.name));
    return names;
}

std::int64_t RecordingFileTime(const std::string& name) {
    std::uint64_t s = 0, x = 0;
    if (!ParseRecordingName(name, &s, &x)) return -1;
    std::tm tm{};
    // The stamp is taken apart from the right: for 20261216093015, s / 1000000 % 100 is day 16 and
    // s / 100000000 % 100 is month 12, stored as 11.
    tm.tm_sec = static_cast<int>(s % 100);
    tm.tm_min = static_cast<int>(s / 100 % 100);
    tm.tm_hour = static_cast<int>(s / 10000 % 100);
    tm.tm_mday = static_cast<int>(s / 1000000 % 100);
    tm.tm_mon = static_cast<int>(s / 100000000 % 100) - 1;
    tm.tm_year = static_cast<int>(s / 10000000000ull) - 1900;
    // A negative value leaves it to mktime to work out whether summer time applied.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

bool LoadAckMarker(const std::string& path, RecordPosition* next) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (f == nullptr && fd >= 0) close(fd);
    if (f == nullptr) return false;
    char name[256];
    unsigned long index = 0;
    const bool ok = std::fscanf(f, "%255s %lu", name, &index) == 2;
    std::fclose(f);
    // Only a recording's own name: never a path that leads out of the directory.
    std::uint64_t stamp = 0, suffix = 0;
    if (!ok || !ParseRecordingName(name, &stamp, &suffix)) return false;
    next->file = name;
    next->index = static_cast<std::uint32_t>(index);
    return true;
}

bool SaveAckMarker(const std::string& path, const RecordPosition& next, std::string& reason) {
    const std::string text = next.file + " " + std::to_string(next.index) + "\n";
    const std::string temp = path + ".tmp";
    // A new file of its own, never through a name someone else put there
    // (a link would have its target overwritten); one left by a crash goes.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0)
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = temp + ": " + Reason(errno);
        return false;
    }
    // A marker that survives a power cut whole: synced before it replaces the old one.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fdatasync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        reason = path + ": " + Reason(written ? errno : err);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

RecordingReplay::RecordingReplay(std::string dir, RecordPosition from) : dir_(std::move(dir)), cursor_(std::move(from)) {}

bool RecordingReplay::MoveToNextFile() {
    for (const OrderedRecording& f : ListOrderedRecordings(dir_)) {
        if (RecordingBefore({cursor_.file, cursor_.order}, f)) {
            cursor_ = RecordPosition{f.name, 0, f.order};
            offset_ = 0;
            offsetKnown_ = true;
            return true;
        }
    }
    return false;
}

void RecordingReplay::Place(std::string* error) {
    placed_ = true;
    if (!cursor_.Known() || cursor_.order != 0) return;
    // A place from a marker file: its file's number from the order. One the
    // recordings do not hold (removed, or never there) cannot be placed
    // among them: everything there is sent rather than anything passed over.
    const std::vector<OrderedRecording> files = ListOrderedRecordings(dir_);
    for (const OrderedRecording& f : files) {
        if (f.name == cursor_.file) {
            cursor_.order = f.order;
            return;
        }
    }
    if (files.empty()) return;
    if (error != nullptr)
        *error = "znacznik potwierdzeń wskazuje " + cursor_.file +
                 ", którego nie ma wśród nagrań; wysyłane są wszystkie nagrania od najstarszego (" + files.front().name +
                 ")";
    cursor_ = RecordPosition{files.front().name, 0, files.front().order};
    offset_ = 0;
    offsetKnown_ = true;
}

bool RecordingReplay::Waiting(const RecordPosition& limit) const {
    // Readings before the limit not yet in the files: the recording of this
    // process is still writing them (or will give them up, which moves the limit).
    return limit.Known() && ComparePositions(cursor_, limit) < 0 &&
           (RecordingFilePending(dir_, cursor_.file) || RecordingFilePending(dir_, limit.file));
}

bool RecordingReplay::CursorMark(Mark* mark) const {
    if (!offsetKnown_ || !cursor_.Known()) return false;
    *mark = Mark{cursor_, offset_};
    return true;
}

bool RecordingReplay::FindOffset(std::string* error) {
    const std::string path = dir_ + "/" + cursor_.file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT && error != nullptr) *error = path + ": " + Reason(errno);
        return false;
    }
    // The cursor's reading starts after as many readings as its index, read
    // by the tag rule; a field cut by the end of a block goes on in the next.
    std::vector<char> buf(64u << 10);
    std::size_t have = 0;     // bytes carried at the front of buf
    std::uint64_t base = 0;   // the file offset of buf[0]: the end of a whole reading
    std::uint32_t seen = 0;
    bool ended = false;
    if (hint_.position.file == cursor_.file && hint_.position.index <= cursor_.index && hint_.offset > 0 &&
        lseek(fd, static_cast<off_t>(hint_.offset), SEEK_SET) == static_cast<off_t>(hint_.offset)) {
        base = hint_.offset;
        seen = hint_.position.index;
    }
    while (seen < cursor_.index && !ended) {
        if (have == buf.size()) {
            if (buf.size() >= (64u << 20)) {
                // No reading ends in 64 MB: that stretch holds none.
                base += have;
                have = 0;
            } else {
                buf.resize(buf.size() * 2);
            }
        }
        const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) break;
        std::size_t got = have + static_cast<std::size_t>(n);
        if (const void* zero = std::memchr(buf.data() + have, 0, static_cast<std::size_t>(n))) {
            got = static_cast<std::size_t>(static_cast<const char*>(zero) - buf.data());
            ended = true;  // the text ends at its first zero byte
        }
        const char* p = buf.data();
        const char* const end = p + got;
        std::size_t used = 0;
        while (seen < cursor_.index && TakeMeasurementReading(p, end, [](int, std::string_view) {}, &used)) {
            p += used;
            ++seen;
        }
        const std::size_t done = static_cast<std::size_t>(p - buf.data());
        base += done;
        have = got - done;
        std::memmove(buf.data(), p, have);
    }
    close(fd);
    // A file shorter than the place (its tail never reached the disk, or is
    // still being written): whatever comes after its last whole reading is
    // next, at the place it has.
    offset_ = base;
    cursor_.index = seen;
    offsetKnown_ = true;
    return true;
}

RecordingReplay::Result RecordingReplay::Next(std::size_t max, const RecordPosition& limit,
                                              std::vector<ReplayedReading>& out, std::string* error) {
    Result r;
    std::vector<char> buf;
    if (!placed_) Place(error);
    while (r.readings < max) {
        if (limit.Known() && ComparePositions(cursor_, limit) >= 0) {
            r.atEnd = true;
            break;
        }
        if (!offsetKnown_ && !FindOffset(error)) {
            if (!MoveToNextFile()) {
                r.atEnd = !Waiting(limit);
                break;
            }
            continue;
        }
        const std::string path = dir_ + "/" + cursor_.file;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            else if (errno != ENOENT && error != nullptr) *error = path + ": " + Reason(errno);
            if (!MoveToNextFile()) {
                r.atEnd = !Waiting(limit);
                break;
            }
            continue;
        }
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buffer_, size > offset_ ? size - offset_ : 0)));
        ssize_t got = buf.empty() ? 0 : pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset_));
        close(fd);
        if (got < 0) got = 0;
        // Host time of receipt, as well as the file tells it.
        const std::int64_t lastNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        std::int64_t firstNs = RecordingFileTime(cursor_.file) * 1000000000;
        if (firstNs < 0 || firstNs > lastNs) firstNs = lastNs;

        const char* const begin = buf.data();
        const char* end = begin + got;
        bool textEnds = false;  // a zero byte: nothing after it is read
        if (got > 0) {
            if (const void* zero = std::memchr(begin, 0, static_cast<std::size_t>(got))) {
                end = static_cast<const char*>(zero);
                textEnds = true;
            }
        }
        const char* p = begin;
        std::size_t taken = 0;
        while (r.readings < max && !(limit.Known() && ComparePositions(cursor_, limit) >= 0)) {
            ReplayedReading rr;
            std::size_t used = 0;
            // The tag rule, as every reader of a recording reads it.
            if (!TakeMeasurementReading(
                    p, end,
                    [&](int column, std::string_view field) {
                        rr.reading.cells[static_cast<std::size_t>(column)].assign(field.data(), field.size());
                    },
                    &used))
                break;
            DecodeTemperatures(rr.reading);  // once, as the engine does for a reading from the line
            offset_ += used;
            p += used;
            const double share = size > 0 ? static_cast<double>(offset_) / static_cast<double>(size) : 1.0;
            // Never before the reading ahead of it (a name's time has whole seconds only).
            rr.reading.receivedNs = std::max(
                lastEstimateNs_, firstNs + static_cast<std::int64_t>(static_cast<double>(lastNs - firstNs) * share));
            lastEstimateNs_ = rr.reading.receivedNs;
            rr.position = cursor_;
            out.push_back(std::move(rr));
            ++cursor_.index;
            ++r.readings;
            ++taken;
        }
        if (taken > 0) continue;
        if (r.readings >= max || (limit.Known() && ComparePositions(cursor_, limit) >= 0)) continue;
        if (!textEnds && static_cast<std::uint64_t>(got) == buffer_ && offset_ + buffer_ < size) {
            // One reading longer than the buffer: a larger one, up to a point.
            if (buffer_ >= (64u << 20)) {
                if (error != nullptr) *error = path + ": odczyt dłuższy niż 64 MB; reszta pliku pominięta";
                if (!MoveToNextFile()) {
                    r.atEnd = true;
                    break;
                }
                continue;
            }
            buffer_ *= 2;
            continue;
        }
        // The end of this file: the next one, if the recording has gone on to one.
        if (!MoveToNextFile()) {
            r.atEnd = !Waiting(limit);
            break;
        }
    }
    return r;
}
