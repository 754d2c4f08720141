/*
 * Picks the recordings directory and makes it usable. Choosing only builds a path and a label for
 * its source, without looking at the disk; creating and testing that path is a separate step. A
 * failure there returns false with a message, and success leaves error as it was.
 */
#include "logger/recordings_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/places.h"

RecordingsDirChoice ChooseRecordingsDirectory(const std::optional<std::string>& commandLine,
                                              const std::string& configured,
                                              const std::string& ownDefault) {
    if (commandLine && !commandLine->empty()) return {*commandLine, "--recordings"};
    if (!configured.empty()) return {configured, "konfiguracja"};
    const char* state = std::getenv("STATE_DIRECTORY");
    // A leading ':' falls through to ownDefault, so first is never empty and back() is valid:
    // "/a:/b" gives "/a/recordings".
    if (state != nullptr && state[0] != '\0' && state[0] != ':') {
        const std::string first(state, std::strcspn(state, ":"));
        return {first + (first.back() == '/' ? "" : "/") + "recordings", "STATE_DIRECTORY"};
    }
    return {ownDefault, "XDG_DATA_HOME"};
}

std::string LoggerRecordingsDirectory() { return UserDataHome() + "/celsiva/logger-recordings"; }

bool MakeRecordingsDirectory(const std::string& path, std::string& error) {
    auto fail = [&](const std::string& where, int err) {
        error = "nie można użyć " + path + " jako katalogu nagrań: " + where + std::strerror(err);
        return false;
    };
    if (path.empty()) return fail("", ENOENT);
    // Each parent in turn, as mkdir -p.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // EEXIST also covers a plain file, hence the S_ISDIR check after the loop.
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
    // mkstemp writes the real name into probe, which unlink then needs.
    const int fd = mkstemp(probe.data());
    if (fd < 0) return fail("", errno);
    close(fd);
    unlink(probe.c_str());
    return true;
}
