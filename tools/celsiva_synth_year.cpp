// Writes a synthetic run of recordings, as celsiva-logger would have made
// them at one reading a second: measurement files of 65 535 readings named
// after their local start time, each last changed when its last reading
// came. With what a year brings: the logger stopped for a while now and then
// (a new file after each gap), the thermometer unplugged for two hours, both
// changes of summer time (the names follow local time) and the host's clock
// set back an hour once (the names after it go back too). For the history
// store's benchmarks and tests; run with --help for the options.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: celsiva-synth-year --dir DIR [options]\n"
    "\n"
    "  --dir DIR         where the recording files go (made if missing)\n"
    "  --days N          length of the run in days (default 365)\n"
    "  --start DATE      local start, YYYY-MM-DD (default 2026-01-01)\n"
    "  --per-file N      readings per file (default 65535)\n"
    "  --plain           no gaps, unplug or clock jump (DST changes stay)\n"
    "\n"
    "Prints the number of readings and files written.\n";

// celsiva-YYYYMMDD-HHMMSS.txt for a local time.
std::string FileName(std::time_t t, int suffix) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "celsiva-%Y%m%d-%H%M%S", &tm);
    std::string s = buf;
    if (suffix > 1) s += "-" + std::to_string(suffix);
    return s + ".txt";
}

// "+21.5" for tenths, without printf (hundreds of millions of cells).
char* Tenths(char* p, int tenths) {
    *p++ = tenths < 0 ? '-' : '+';
    unsigned v = static_cast<unsigned>(tenths < 0 ? -tenths : tenths);
    char digits[12];
    int n = 0;
    const unsigned whole = v / 10;
    unsigned w = whole;
    do {
        digits[n++] = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = '.';
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

char* Unsigned(char* p, unsigned v) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* Two(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

struct Writer {
    std::string dir;
    int fd = -1;
    std::string path;
    std::vector<char> buf;
    std::size_t used = 0;
    std::time_t lastHost = 0;
    std::uint64_t files = 0;

    void Flush() {
        std::size_t done = 0;
        while (done < used) {
            const ssize_t n = write(fd, buf.data() + done, used - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror(path.c_str());
                std::exit(1);
            }
            done += static_cast<std::size_t>(n);
        }
        used = 0;
    }
    void Close() {
        if (fd < 0) return;
        Flush();
        close(fd);
        fd = -1;
        struct timeval tv[2] = {{lastHost, 0}, {lastHost, 0}};
        utimes(path.c_str(), tv);
    }
    void Open(std::time_t host) {
        Close();
        for (int suffix = 1;; ++suffix) {
            path = dir + "/" + FileName(host, suffix);
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) break;
            if (errno != EEXIST) {
                std::perror(path.c_str());
                std::exit(1);
            }
        }
        ++files;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir, start = "2026-01-01";
    int days = 365;
    unsigned perFile = 65535;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--days" && i + 1 < argc) days = std::atoi(argv[++i]);
        else if (a == "--start" && i + 1 < argc) start = argv[++i];
        else if (a == "--per-file" && i + 1 < argc) perFile = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--plain") plain = true;
        else {
            std::fputs(kUsage, a == "--help" || a == "-h" ? stdout : stderr);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (dir.empty() || days <= 0 || perFile == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    mkdir(dir.c_str(), 0755);
    std::tm tm{};
    if (std::sscanf(start.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t begin = std::mktime(&tm);
    const std::time_t end = begin + static_cast<std::time_t>(days) * 86400;

    Writer w;
    w.dir = dir;
    w.buf.resize(1u << 22);
    // The events, as offsets from the start in seconds.
    struct Pause {
        std::time_t at, length;
    };
    std::vector<Pause> pauses;
    std::time_t jumpAt = 0;
    if (!plain) {
        for (std::time_t d = 17; d < days; d += 29) pauses.push_back({d * 86400 + 12345, 600});  // the logger stopped
        pauses.push_back({static_cast<std::time_t>(days) * 86400 / 3, 7200});                     // unplugged
        jumpAt = static_cast<std::time_t>(days) * 86400 * 2 / 3;                                  // clock set back 1 h
    }
    std::uint64_t readings = 0;
    unsigned inFile = 0;
    unsigned counter = 1;
    std::time_t clockShift = 0;  // what the host's clock says minus the true time
    std::size_t nextPause = 0;
    bool newFile = true;
    for (std::time_t t = begin; t < end; ++t) {
        const std::time_t since = t - begin;
        if (nextPause < pauses.size() && since == pauses[nextPause].at) {
            t += pauses[nextPause].length - 1;
            ++nextPause;
            newFile = true;
            continue;
        }
        if (jumpAt != 0 && since == jumpAt) clockShift = -3600;
        const std::time_t host = t + clockShift;
        if (newFile || inFile == perFile) {
            w.Open(host);
            inFile = 0;
            newFile = false;
        }
        if (w.used + 256 > w.buf.size()) w.Flush();
        char* p = w.buf.data() + w.used;
        std::memcpy(p, "N:", 2);
        p = Unsigned(p + 2, counter);
        std::tm lt{};
        localtime_r(&host, &lt);
        std::memcpy(p, ";Time:", 6);
        p = Two(p + 6, lt.tm_hour);
        *p++ = ':';
        p = Two(p, lt.tm_min);
        *p++ = ':';
        p = Two(p, lt.tm_sec);
        *p++ = ';';
        const double day = static_cast<double>(since % 86400) / 86400.0;
        const double year = static_cast<double>(since) / (365.0 * 86400.0);
        for (int k = 1; k <= 8; ++k) {
            const double v = 15.0 + 8.0 * std::sin(6.2831853 * year) + 4.0 * std::sin(6.2831853 * day + k) +
                             0.1 * static_cast<double>((since * 7919 + k * 104729) % 7);
            *p++ = 'T';
            *p++ = static_cast<char>('0' + k);
            *p++ = '=';
            p = Tenths(p, static_cast<int>(std::lround(v * 10)));
            *p++ = 'C';
            *p++ = ';';
        }
        w.used = static_cast<std::size_t>(p - w.buf.data());
        w.lastHost = host;
        ++inFile;
        ++readings;
        counter = counter == 65535 ? 0 : counter + 1;
    }
    w.Close();
    std::printf("%llu readings in %llu files\n", static_cast<unsigned long long>(readings),
                static_cast<unsigned long long>(w.files));
    return 0;
}
