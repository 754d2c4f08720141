#include "logger/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_mutex;
int g_verbosity = 0;
bool g_priorities = false;
int g_fd = STDERR_FILENO;
bool g_ownFd = false;     // g_fd is the log file, opened here
std::string g_path;       // the log file's name; empty: a descriptor

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kNotice: return "notice";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    }
    return "";
}

// What leads a plain line on a terminal: the level, where it matters.
const char* PlainLead(LogLevel level) {
    switch (level) {
    case LogLevel::kError: return "błąd: ";
    case LogLevel::kWarning: return "ostrzeżenie: ";
    default: return "";
    }
}

void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report it
        done += static_cast<std::size_t>(n);
    }
}

int OpenLogFile(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) error = "nie można otworzyć pliku dziennika " + path + ": " + std::strerror(errno);
    return fd;
}

// Under g_mutex.
void UseDescriptor(int fd, bool own, const std::string& path) {
    if (g_ownFd && g_fd != fd) close(g_fd);
    g_fd = fd;
    g_ownFd = own;
    g_path = path;
}

}  // namespace

void LogSetVerbosity(int verbosity) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_verbosity = verbosity;
}

bool LogEnabled(LogLevel level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(level) <= static_cast<int>(LogLevel::kInfo) + g_verbosity;
}

void LogSetPriorities(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_priorities = on;
}

bool StderrIsJournal() {
    const char* const stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    if (errno != 0 || end == stream || *end != ':') return false;
    const char* const inoText = end + 1;
    const unsigned long long ino = std::strtoull(inoText, &end, 10);
    if (errno != 0 || end == inoText || *end != '\0') return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void LogLine(LogLevel level, const std::string& text) {
    std::string clean = text;
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    std::lock_guard<std::mutex> lock(g_mutex);
    if (static_cast<int>(level) > static_cast<int>(LogLevel::kInfo) + g_verbosity) return;
    std::string line;
    if (g_path.empty()) {
        line = g_priorities ? "<" + std::to_string(static_cast<int>(level)) + ">" + clean + "\n"
                            : PlainLead(level) + clean + "\n";
    } else {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        line = std::string(stamp) + " " + LevelName(level) + ": " + clean + "\n";
    }
    WriteAll(g_fd, line);
}

bool LogOpenFile(const std::string& path, std::string& error) {
    const int fd = OpenLogFile(path, error);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    UseDescriptor(fd, true, path);
    return true;
}

bool LogReopen(std::string& error) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        path = g_path;
    }
    if (path.empty()) return true;
    const int fd = OpenLogFile(path, error);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    UseDescriptor(fd, true, path);
    return true;
}

void LogToDescriptor(int fd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    UseDescriptor(fd, false, std::string());
}
