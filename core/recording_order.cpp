/*
 * Keeps a ledger file in a recordings directory that gives each recording name a number, so that
 * files can be listed in the order they were begun even when the clock stamps in their names
 * disagree. NoteRecordingOrder appends a line, ReadRecordingOrder turns the lines into a map, and
 * CompactRecordingOrder rewrites the ledger once enough of its files are gone.
 * ListOrderedRecordings joins that map with the directory's contents and sorts by number, then by
 * name. No state is kept in memory between calls.
 */
#include "core/recording_order.h"

#include <dirent.h>

#include "platform/posix_files.h"
#include "core/retention.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// celsiva-YYYYMMDD-HHMMSS[-N].txt -> stamp YYYYMMDDHHMMSS and N (1 without one).
bool ParseName(const std::string& name, std::uint64_t* stamp, std::uint64_t* suffix) {
    if (!IsRecordingFileName(name)) return false;
    std::uint64_t s = 0;
    // Index 16 is the dash between date and time; the fixed positions hold only because the name
    // was checked first.
    for (std::size_t i = 8; i < 23; ++i)
        if (i != 16) s = s * 10 + static_cast<unsigned>(name[i] - '0');
    std::uint64_t x = 1;
    // A name without a suffix has 27 characters. With "-12" it has 30, so the loop reads indexes
    // 24 and 25 and gives 12.
    if (name.size() > 27) {
        x = 0;
        for (std::size_t i = 24; i < name.size() - 4; ++i) x = x * 10 + static_cast<unsigned>(name[i] - '0');
    }
    *stamp = s;
    *suffix = x;
    return true;
}

std::string OrderPath(const std::string& dir) { return dir + "/" + kRecordingOrderFile; }

}  // namespace

// Suffixes compare as numbers, so "-10" comes after "-2". Recording names go before all others,
// which compare as plain text.
bool RecordingNameBefore(const std::string& a, const std::string& b) {
    std::uint64_t sa = 0, xa = 0, sb = 0, xb = 0;
    const bool pa = ParseName(a, &sa, &xa);
    const bool pb = ParseName(b, &sb, &xb);
    if (pa != pb) return pa;
    if (!pa) return a < b;
    return sa != sb ? sa < sb : xa < xb;
}

// A file missing from the ledger carries 0 and so sorts before every numbered one.
bool RecordingBefore(const OrderedRecording& a, const OrderedRecording& b) {
    if (a.order != b.order) return a.order < b.order;
    return RecordingNameBefore(a.name, b.name);
}

// A ledger that cannot be opened gives an empty map and a last of 0.
std::map<std::string, std::uint64_t> ReadRecordingOrder(const std::string& dir, std::uint64_t* last) {
    std::map<std::string, std::uint64_t> order;
    std::uint64_t highest = 0;
    FILE* f = std::fopen(OrderPath(dir).c_str(), "rbe");
    if (f != nullptr) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // "<number> <name>\n"; a line cut by a crash, or of another
            // shape, tells nothing.
            char* end = nullptr;
            const unsigned long long n = std::strtoull(line, &end, 10);
            if (end == line || *end != ' ' || n == 0) continue;
            std::string name(end + 1);
            if (name.empty() || name.back() != '\n') continue;
            name.pop_back();
            if (!IsRecordingFileName(name)) continue;
            order[name] = n;  // a name noted again (made anew) takes its later number
            highest = std::max<std::uint64_t>(highest, n);
        }
        std::fclose(f);
    }
    if (last != nullptr) *last = highest;
    return order;
}

bool NoteRecordingOrder(const std::string& dir, const std::string& name, std::uint64_t order, std::string& reason) {
    const std::string path = OrderPath(dir);
#ifdef O_NOFOLLOW
    const int noFollow = O_NOFOLLOW;  // a link put in its place is not written through
#else
    const int noFollow = 0;
#endif
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | noFollow, 0644);
    if (fd < 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = std::to_string(order) + " " + name + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fdatasync(fd) == 0;
    // Saved before close, which may change errno.
    const int err = errno;
    close(fd);
    if (!ok) reason = path + ": " + std::strerror(err != 0 ? err : ENOSPC);
    return ok;
}

// A line appended between the read and the rename would be lost, so no NoteRecordingOrder may run
// on this directory meanwhile.
void CompactRecordingOrder(const std::string& dir) {
    std::uint64_t last = 0;
    const std::map<std::string, std::uint64_t> order = ReadRecordingOrder(dir, &last);
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    for (const auto& [name, n] : order) {
        // The highest number stays, gone or not, so that no later file gets one already used.
        struct stat st {};
        if (n == last || lstat((dir + "/" + name).c_str(), &st) == 0) kept.emplace_back(n, name);
    }
    // With 100 names, 51 kept leave the ledger alone and 50 have it rewritten.
    if (order.size() < 64 || kept.size() * 2 > order.size()) return;
    std::sort(kept.begin(), kept.end());
    std::string text;
    for (const auto& [n, name] : kept) text += std::to_string(n) + " " + name + "\n";
    const std::string path = OrderPath(dir);
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fdatasync(fd) == 0;
    close(fd);
    // The rename swaps the ledger whole: a reader finds either the old lines or the new ones.
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

std::vector<OrderedRecording> ListOrderedRecordings(const std::string& dir) {
    std::vector<OrderedRecording> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return files;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (IsRecordingFileName(name)) names.push_back(name);
    }
    closedir(d);
    if (names.empty()) return files;
    const std::map<std::string, std::uint64_t> order = ReadRecordingOrder(dir);
    for (std::string& name : names) {
        struct stat st {};
        // Skips files removed since the listing, and links, which lstat does not follow.
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto it = order.find(name);
        files.push_back({std::move(name), it != order.end() ? it->second : 0});
    }
    std::sort(files.begin(), files.end(), RecordingBefore);
    return files;
}
