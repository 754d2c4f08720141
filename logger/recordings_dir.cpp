#include "logger/recordings_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

RecordingsDirChoice ChooseRecordingsDirectory(const std::optional<std::string>& commandLine,
                                              const std::string& configured,
                                              const std::string& windowDefault) {
    if (commandLine && !commandLine->empty()) return {*commandLine, "--recordings"};
    if (!configured.empty()) return {configured, "the configuration"};
    const char* state = std::getenv("STATE_DIRECTORY");
    if (state != nullptr && state[0] != '\0' && state[0] != ':') {
        const std::string first(state, std::strcspn(state, ":"));
        return {first + (first.back() == '/' ? "" : "/") + "recordings", "STATE_DIRECTORY"};
    }
    return {windowDefault, "XDG_DATA_HOME"};
}

bool MakeRecordingsDirectory(const std::string& path, std::string& error) {
    auto fail = [&](const std::string& where, int err) {
        error = "cannot use " + path + " for recordings: " + where + std::strerror(err);
        return false;
    };
    if (path.empty()) return fail("", ENOENT);
    // Each parent in turn, as mkdir -p.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
            return fail(part == path ? "" : part + ": ", errno);
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return fail("", errno);
    if (!S_ISDIR(st.st_mode)) return fail("", ENOTDIR);
    // access() misses a read-only mount for root and under some sandboxes;
    // making a file is the real test.
    std::string probe = path + "/.celsiva-write-test-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) return fail("", errno);
    close(fd);
    unlink(probe.c_str());
    return true;
}

namespace {

struct RecordingFile {
    std::string name;
    std::string stamp;  // YYYYMMDD-HHMMSS
    unsigned long suffix = 1;
    std::uint64_t bytes = 0;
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
    if (name.size() == 27) return 1;
    const std::string suffix = name.substr(23, name.size() - 27);
    if (suffix.size() < 2 || suffix.size() > 10 || suffix[0] != '-' || suffix[1] == '0' ||
        !Digits(suffix, 1, suffix.size() - 1))
        return 0;
    const unsigned long n = std::strtoul(suffix.c_str() + 1, nullptr, 10);
    return n >= 2 ? n : 0;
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
    const std::string running = runningFile.substr(runningFile.find_last_of('/') + 1);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        result.errors.push_back("cannot read the recordings directory " + dir + ": " + std::strerror(errno));
        return result;
    }
    std::vector<RecordingFile> files;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const unsigned long suffix = RecordingSuffix(name);
        if (suffix == 0) continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, name.substr(8, 15), suffix, static_cast<std::uint64_t>(st.st_size), st.st_mtime,
                         name == running});
    }
    std::sort(files.begin(), files.end(), [](const RecordingFile& a, const RecordingFile& b) {
        return std::tie(a.stamp, a.suffix) < std::tie(b.stamp, b.suffix);
    });
    std::uint64_t total = 0;
    for (const RecordingFile& f : files) total += f.bytes;

    const std::uint64_t maxBytes = settings.keepMb * 1024u * 1024u;
    const std::time_t cutoff = now - static_cast<std::time_t>(settings.keepDays) * 86400;
    std::vector<RecordingFile> kept;
    for (const RecordingFile& f : files) {
        const bool tooOld = settings.keepDays > 0 && f.modified < cutoff;
        const bool tooMuch = settings.keepMb > 0 && total > maxBytes;
        if (f.running || (!tooOld && !tooMuch)) {
            kept.push_back(f);
            continue;
        }
        if (unlinkat(dirfd(d), f.name.c_str(), 0) != 0) {
            result.errors.push_back("cannot delete the old recording " + dir + "/" + f.name + ": " +
                                    std::strerror(errno));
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
    std::string s = "recordings in " + dir + ": " + std::to_string(result.files) +
                    (result.files == 1 ? " file, " : " files, ") + Mib(result.totalBytes);
    if (!result.deleted.empty())
        s += " (" + std::to_string(result.deleted.size()) + " old " +
             (result.deleted.size() == 1 ? "file" : "files") + " deleted)";
    return s;
}
