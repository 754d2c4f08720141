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

#include "data/measurement_file.h"

namespace {

// celsiva-YYYYMMDD-HHMMSS[-N].txt -> stamp YYYYMMDDHHMMSS and N (1 without one).
bool ParseRecordingName(const std::string& name, std::uint64_t* stamp, std::uint64_t* suffix) {
    static const char kHead[] = "celsiva-";
    const std::size_t n = name.size();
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

bool RecordingFileBefore(const std::string& a, const std::string& b) {
    std::uint64_t sa = 0, xa = 0, sb = 0, xb = 0;
    const bool pa = ParseRecordingName(a, &sa, &xa);
    const bool pb = ParseRecordingName(b, &sb, &xb);
    if (pa != pb) return pa;
    if (!pa) return a < b;
    return sa != sb ? sa < sb : xa < xb;
}

int ComparePositions(const RecordPosition& a, const RecordPosition& b) {
    if (a.file != b.file) return RecordingFileBefore(a.file, b.file) ? -1 : 1;
    return a.index < b.index ? -1 : a.index > b.index ? 1 : 0;
}

std::vector<std::string> ListRecordingFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        std::uint64_t s = 0, x = 0;
        if (ParseRecordingName(e->d_name, &s, &x)) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), RecordingFileBefore);
    return names;
}

std::int64_t RecordingFileTime(const std::string& name) {
    std::uint64_t s = 0, x = 0;
    if (!ParseRecordingName(name, &s, &x)) return -1;
    std::tm tm{};
    tm.tm_sec = static_cast<int>(s % 100);
    tm.tm_min = static_cast<int>(s / 100 % 100);
    tm.tm_hour = static_cast<int>(s / 10000 % 100);
    tm.tm_mday = static_cast<int>(s / 1000000 % 100);
    tm.tm_mon = static_cast<int>(s / 100000000 % 100) - 1;
    tm.tm_year = static_cast<int>(s / 10000000000ull) - 1900;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

bool LoadAckMarker(const std::string& path, RecordPosition* next) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char name[256];
    unsigned long index = 0;
    const bool ok = std::fscanf(f, "%255s %lu", name, &index) == 2;
    std::fclose(f);
    if (!ok) return false;
    next->file = name;
    next->index = static_cast<std::uint32_t>(index);
    return true;
}

bool SaveAckMarker(const std::string& path, const RecordPosition& next, std::string& reason) {
    const std::string text = next.file + " " + std::to_string(next.index) + "\n";
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    for (const std::string& name : ListRecordingFiles(dir_)) {
        if (RecordingFileBefore(cursor_.file, name)) {
            cursor_ = RecordPosition{name, 0};
            offset_ = 0;
            offsetKnown_ = true;
            return true;
        }
    }
    return false;
}

RecordingReplay::Found RecordingReplay::FindOffset(std::string* error) {
    const std::string path = dir_ + "/" + cursor_.file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT && error != nullptr) *error = path + ": " + Reason(err);
        // A file of this run not made yet: the writer is behind.
        return err == ENOENT && Growing(cursor_.file) ? Found::kNotYet : Found::kMissing;
    }
    // The cursor's reading starts after ten semicolons per reading before it.
    const std::uint64_t wanted = static_cast<std::uint64_t>(cursor_.index) * kFieldCount;
    std::uint64_t seen = 0, pos = 0, groupEnd = 0;
    std::vector<char> buf(1u << 20);
    while (seen < wanted) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        const char* p = buf.data();
        const char* const end = p + n;
        while (seen < wanted) {
            const char* semi = FindSemicolon(p, end);
            if (semi == nullptr) break;
            ++seen;
            p = semi + 1;
            if (seen % kFieldCount == 0) groupEnd = pos + static_cast<std::uint64_t>(p - buf.data());
        }
        pos += static_cast<std::uint64_t>(n);
    }
    close(fd);
    // A file of this run still being written: the cursor's reading comes later.
    if (seen < wanted && Growing(cursor_.file)) return Found::kNotYet;
    // A file shorter than the marker (its tail never reached the disk):
    // whatever comes after its last whole reading is next.
    offset_ = groupEnd;
    offsetKnown_ = true;
    return Found::kYes;
}

bool RecordingReplay::Growing(const std::string& file) const {
    return !liveFrom_.empty() && !RecordingFileBefore(file, liveFrom_);
}

RecordingReplay::Result RecordingReplay::Next(std::size_t max, const RecordPosition& limit,
                                              std::vector<ReplayedReading>& out, std::string* error) {
    Result r;
    std::vector<char> buf;
    while (r.readings < max) {
        if (limit.Known() && ComparePositions(cursor_, limit) >= 0) {
            r.atEnd = true;
            break;
        }
        if (!offsetKnown_) {
            const Found found = FindOffset(error);
            if (found == Found::kNotYet) {
                r.atEnd = true;
                break;
            }
            if (found == Found::kMissing) {
                if (!MoveToNextFile()) {
                    r.atEnd = true;
                    break;
                }
                continue;
            }
        }
        const std::string path = dir_ + "/" + cursor_.file;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            else if (errno != ENOENT && error != nullptr) *error = path + ": " + Reason(errno);
            if (!MoveToNextFile()) {
                r.atEnd = true;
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
        const char* const end = begin + got;
        const char* p = begin;
        std::size_t taken = 0;
        while (r.readings < max && !(limit.Known() && ComparePositions(cursor_, limit) >= 0)) {
            ReplayedReading rr;
            const char* q = p;
            int k = 0;
            for (; k < kFieldCount; ++k) {
                const char* semi = FindSemicolon(q, end);
                if (semi == nullptr) break;
                rr.reading.cells[static_cast<std::size_t>(k)].assign(q, semi);
                q = semi + 1;
            }
            if (k < kFieldCount) break;
            offset_ += static_cast<std::uint64_t>(q - p);
            p = q;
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
        if (static_cast<std::uint64_t>(got) == buffer_ && offset_ + buffer_ < size) {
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
            r.atEnd = true;
            break;
        }
    }
    return r;
}
