/*
 * Keeps a directory of recordings within its limits: lists the regular files whose names fit the
 * pattern, sorts them by the order they began, and walks them oldest first, unlinking those last
 * written too long ago or in excess of the size limit. The name parser serves both as the filter
 * and as a source of sort keys, behind the noted numbers. One running total goes from the listing
 * through the deletions into the result, so each size test sees the removals before it. The
 * schedule only decides when such a pass is due and remembers the last one.
 */
#include "core/retention.h"

#include <dirent.h>

#include "platform/posix_files.h"
#include "core/recording_order.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace {

struct RecordingFile {
    std::string name;
    std::string stamp;  // YYYYMMDD-HHMMSS
    // A name without a suffix counts as 1, so it sorts before the "-2" file of the same second.
    unsigned long suffix = 1;
    std::uint64_t bytes = 0;
    // Age is judged by this last write, not by the stamp in the name.
    std::time_t modified = 0;
    bool running = false;
};

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
    if (from + count > s.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The suffix of a recording name (1 without one), or 0 when it is none.
unsigned long RecordingSuffix(const std::string& name) {
    // celsiva-YYYYMMDD-HHMMSS = 23 characters
    if (name.size() < 27 || name.compare(0, 8, "celsiva-") != 0 || !Digits(name, 8, 8) || name[16] != '-' ||
        !Digits(name, 17, 6) || name.compare(name.size() - 4, 4, ".txt") != 0)
        return 0;
    // 23 characters of prefix and stamp plus 4 of ".txt": nothing is left for a suffix.
    if (name.size() == 27) return 1;
    const std::string suffix = name.substr(23, name.size() - 27);
    // A dash and one to nine digits: the number stays below 10^9 and fits an unsigned long of 32
    // bits. No leading zero, so "-02" cannot stand beside "-2" as a second spelling. "-1" passes
    // here and is refused below.
    if (suffix.size() < 2 || suffix.size() > 10 || suffix[0] != '-' || suffix[1] == '0' ||
        !Digits(suffix, 1, suffix.size() - 1))
        return 0;
    const unsigned long n = std::strtoul(suffix.c_str() + 1, nullptr, 10);
    return n >= 2 ? n : 0;
}

// The Polish noun form for a count: 1 plik, 2 pliki, 5 plików, 22 pliki, 12 plików.
const char* CountForm(std::uint64_t n, const char* one, const char* few, const char* many) {
    if (n == 1) return one;
    // The last two digits decide the exception: 112 leaves 12 and takes many, although it ends in
    // 2; 21 takes many as well.
    const std::uint64_t tens = n % 100;
    return n % 10 >= 2 && n % 10 <= 4 && (tens < 12 || tens > 14) ? few : many;
}

std::string Mib(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

}  // namespace

bool IsRecordingFileName(const std::string& name) { return RecordingSuffix(name) != 0; }

RetentionResult ApplyRetention(const std::string& dir, const std::string& runningFile, std::time_t now,
                               const RecordingsConfig& settings) {
    RetentionResult result;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is kept
    // whole. An empty name stays empty and matches no recording.
    const std::string running = runningFile.substr(runningFile.find_last_of('/') + 1);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        result.errors.push_back("nie można odczytać katalogu nagrań " + dir + ": " + std::strerror(errno));
        return result;
    }
    std::vector<RecordingFile> files;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const unsigned long suffix = RecordingSuffix(name);
        if (suffix == 0) continue;
        struct stat st {};
        // lstat does not follow symbolic links, so a link with a recording name is neither counted
        // nor deleted. A file gone since readdir is passed over too.
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, name.substr(8, 15), suffix, static_cast<std::uint64_t>(st.st_size), st.st_mtime,
                         name == running});
    }
    // Oldest first in the order the files began, whatever the clock did.
    const std::map<std::string, std::uint64_t> order = ReadRecordingOrder(dir);
    const auto number = [&](const RecordingFile& f) {
        const auto it = order.find(f.name);
        return it != order.end() ? it->second : 0;
    };
    std::sort(files.begin(), files.end(), [&](const RecordingFile& a, const RecordingFile& b) {
        const std::uint64_t na = number(a), nb = number(b);
        // The noted number outranks the name: number 7 stamped 02:50 goes before number 8 stamped
        // 02:10, begun after the clock went back.
        if (na != nb) return na < nb;
        // The stamp has a fixed width, so comparing text compares times; the suffix is compared as
        // a number, which puts "-10" after "-2".
        return std::tie(a.stamp, a.suffix) < std::tie(b.stamp, b.suffix);
    });
    std::uint64_t total = 0;
    for (const RecordingFile& f : files) total += f.bytes;

    const std::uint64_t maxBytes = settings.keepMb * 1024u * 1024u;
    const std::time_t cutoff = now - static_cast<std::time_t>(settings.keepDays) * 86400;
    std::vector<RecordingFile> kept;
    for (const RecordingFile& f : files) {
        const bool tooOld = settings.keepDays > 0 && f.modified < cutoff;
        // Tested anew for each file against the lowered total. With a limit of 100 MiB and files
        // of 40, 50 and 30, the total of 120 costs the first file; at 80 the others stay.
        const bool tooMuch = settings.keepMb > 0 && total > maxBytes;
        if (f.running || (!tooOld && !tooMuch)) {
            kept.push_back(f);
            continue;
        }
        if (unlink((dir + "/" + f.name).c_str()) != 0) {
            result.errors.push_back("nie można usunąć starego nagrania " + dir + "/" + f.name + ": " +
                                    std::strerror(errno));
            // The file still takes its space, so the total is not lowered and the next oldest may
            // have to go instead.
            kept.push_back(f);
            continue;
        }
        result.deleted.push_back(f.name);
        total -= f.bytes;
    }
    closedir(d);
    result.files = kept.size();
    result.totalBytes = total;
    return result;
}

std::string RetentionSummary(const std::string& dir, const RetentionResult& result) {
    std::string s = "nagrania w " + dir + ": " + std::to_string(result.files) + " " +
                    CountForm(result.files, "plik", "pliki", "plików") + ", " + Mib(result.totalBytes);
    const std::uint64_t deleted = result.deleted.size();
    if (deleted > 0)
        s += std::string(" (usunięto ") + std::to_string(deleted) + " " +
             CountForm(deleted, "stary plik", "stare pliki", "starych plików") + ")";
    return s;
}

std::int64_t RetentionSchedule::MsUntilDue(std::int64_t nowMs) const {
    if (!ran_) return 0;
    const std::int64_t due = lastMs_ + kEveryMs;
    return due <= nowMs ? 0 : due - nowMs;
}

RetentionResult RetentionSchedule::Run(std::int64_t nowMs, const std::string& dir, const std::string& runningFile,
                                       const RecordingsConfig& settings, bool countWithoutLimits) {
    // Noted before the pass and whatever its outcome, so a directory that cannot be read is tried
    // again a day later, not at every check.
    ran_ = true;
    lastMs_ = nowMs;
    if (settings.keepDays == 0 && settings.keepMb == 0 && !countWithoutLimits) return RetentionResult{};
    // File ages are compared with modification times and need the wall clock; nowMs only serves
    // the schedule.
    return ApplyRetention(dir, runningFile, std::time(nullptr), settings);
}
