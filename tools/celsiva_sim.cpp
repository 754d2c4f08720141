// celsiva-sim: a stand-in for the eight-channel thermometer on a pseudo-
// terminal, for tests, benchmarks and demonstrations. It knows only the line
// protocol: the probe ">T", the measurement request ">T" plus a zero byte, and
// the tagged text reply. Run with --help for the options.

#include <algorithm>
#include <vector>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: celsiva-sim [options]\n"
    "\n"
    "Opens a pseudo-terminal, links its slave side as DIR/COMn and behaves like\n"
    "the thermometer on it. The first line on standard output is DIR (printed\n"
    "once the link exists); nothing else is printed there.\n"
    "\n"
    "  --dir D              directory for the COMn link (default: a fresh\n"
    "                       $TMPDIR/celsiva-sim-XXXXXX, removed on exit)\n"
    "  --com N              port number of the link, COMN (default 1)\n"
    "  --start-counter K    reading number of the first reply (default 1);\n"
    "                       counts up by one per reply, 65535 is followed by 0\n"
    "  --crlf               \"\\r\\n\" between the fields instead of one space\n"
    "  --clock HH:MM:SS     the device's clock starts at this time and goes one\n"
    "                       second further with every reply made (probe answers\n"
    "                       included), so that runs send the same bytes\n"
    "                       (default: the local time of each reply)\n"
    "  --auto-ms N          also send a reply by itself every N ms\n"
    "  --line-rate          send replies back to back, paced at 19200 baud\n"
    "                       (1920 bytes/s), for as long as it runs\n"
    "  --flood              send replies back to back as fast as the other end\n"
    "                       takes them, without pacing: the pty's buffer sets the\n"
    "                       pace (while nobody reads it fills, and the device\n"
    "                       waits). A hang-up then counts the bytes lost with the\n"
    "                       line by reading them out of the pty itself\n"
    "  --flood-rate N       with --flood: at most N replies a second, evenly\n"
    "                       spaced (time the other end lost does not pile up\n"
    "                       into a burst), so that a test that counts replies\n"
    "                       gets no more of them on a fast machine\n"
    "  --noise              random bytes before each reply (NUL included, never\n"
    "                       any of N T C : =)\n"
    "  --split              write each reply in random pieces, with random\n"
    "                       pauses of 0-15 ms between them (with --line-rate\n"
    "                       the pauses come on top of the pacing)\n"
    "  --silent             answer nothing and send nothing\n"
    "  --hangup-after N     close the pty and remove the link once N replies\n"
    "                       have been sent (an unplugged adapter; probe answers\n"
    "                       do not count)\n"
    "  --hangup-count K     with --hangup-after: hang up K times in all, each\n"
    "                       time N replies after the last replug (default 1;\n"
    "                       0: no limit)\n"
    "  --hangup-mid-reply   a hang-up cuts the line partway through a reply: a\n"
    "                       random part of the next reply, never up to its last\n"
    "                       \"C\", goes out first; that reply is not counted as\n"
    "                       sent (its reading number is used up all the same)\n"
    "  --replug-ms M        M ms after a hang-up open a new pty and link it as\n"
    "                       the same COMn (default: stay unplugged)\n"
    "  --stall-after N      once N measurement requests have come (each is\n"
    "                       still answered), stop taking output from the\n"
    "                       other end (as a\n"
    "                       wedged adapter): its writes stay queued and soon\n"
    "                       block; SIGUSR2 lets them through again\n"
    "  --replug-elsewhere   with --replug-ms: the new pty is not linked as\n"
    "                       COMn (the adapter came back under another node);\n"
    "                       the replug event names it\n"
    "  --probe-reply TEXT   answer the probe with TEXT exactly (escapes \\r \\n\n"
    "                       \\t \\\\ \\xHH); default: a full reply, a reading\n"
    "                       with a number of its own (the next reply carries the\n"
    "                       number after it), not counted as a reply sent\n"
    "  --lose-end-mark K    every reply whose reading number is a multiple of K\n"
    "                       loses its end mark: the last \"C\" goes out as \"X\"\n"
    "  --drop-tag K         every such reply goes without its \"T3=\" tag\n"
    "                       (the value stays)\n"
    "  --drop-byte K        every such reply loses its middle byte, as in a\n"
    "                       receiver overrun\n"
    "  --temps K:LIST       sensor K (1..8) gives the temperatures of LIST\n"
    "                       (comma-separated, e.g. 20,20,31.5,20) in its\n"
    "                       replies one after the other, probe answers\n"
    "                       included, then keeps the last; repeat for more\n"
    "                       sensors (default: a slow random walk)\n"
    "  --seed S             seed of the random numbers (default: from the clock)\n"
    "  --log FILE           event log, one line per event:\n"
    "                         rx HH HH ...      bytes received, in hex\n"
    "                         probe | request   a request recognised\n"
    "                         probe-reply TEXT  the probe answer sent\n"
    "                         reply TEXT        a reply sent (completely), as sent\n"
    "                         fault KIND N      reply N is damaged on its way\n"
    "                                           (end-mark, tag or byte)\n"
    "                         noise N           N noise bytes sent\n"
    "                         cut-reply TEXT    the part of a reply sent before\n"
    "                                           a hang-up (--hangup-mid-reply)\n"
    "                         hangup U R        the line was cut: U bytes\n"
    "                                           written were still unread at\n"
    "                                           the other end, the last R\n"
    "                                           replies sent among them\n"
    "                                           (wholly or in part)\n"
    "                         replug PATH\n"
    "                         stall | unstall   output of the other end\n"
    "                                           stopped / let through again\n"
    "                         flush [mid-reply] the other end discarded its\n"
    "                                           unread input (it opened or\n"
    "                                           closed the port); mid-reply:\n"
    "                                           part of a reply had gone out\n"
    "  --rx-log FILE        every byte received, raw, in order\n"
    "  --sent-log FILE      one line per reply sent completely (probe answers\n"
    "                       not included), without its closing \"\\r\\n\"\n"
    "  --times              every line of --log and --sent-log begins with the\n"
    "                       wall-clock time it was written, seconds since the\n"
    "                       epoch with six decimals, and a space\n"
    "  --help               this text\n"
    "\n"
    "In logged texts CR, LF, backslash and other control bytes are written as\n"
    "\\r, \\n, \\\\ and \\xHH. A probe is \">T\" not followed by a zero byte within\n"
    "50 ms. Before a hang-up nothing is written for 20 ms, so that what was\n"
    "written has reached the other end's queue when the line is cut. SIGUSR1\n"
    "unplugs the device now (as --hangup-after would, with --replug-ms and\n"
    "--hangup-mid-reply as given); it is ignored while unplugged or while a\n"
    "hang-up is under way. The program runs until SIGTERM, SIGINT or SIGHUP,\n"
    "then removes the link (and the directory it made) and exits with status 0.\n";

struct Options {
    std::vector<double> temps[8];  // --temps: each sensor's values in turn
    std::string dir;
    int com = 1;
    std::uint32_t startCounter = 1;
    bool crlf = false;
    long clockStart = -1;  // --clock: seconds after midnight, -1 the local time
    long autoMs = 0;
    bool lineRate = false;
    bool flood = false;
    long floodRate = 0;  // --flood-rate: replies a second, 0 without a bound
    bool noise = false;
    bool split = false;
    bool silent = false;
    // Zero means no counted hang-up; SIGUSR1 can still unplug the device.
    long hangupAfter = 0;
    long hangupCount = 1;
    bool hangupMidReply = false;
    // Zero leaves the device unplugged after a hang-up, so giving 0 is the same as leaving the
    // option out.
    long replugMs = 0;
    // Zero switches a fault off. Damage tests this before dividing, so the modulus is never taken
    // by zero.
    long loseEndMark = 0, dropTag = 0, dropByte = 0;
    long stallAfter = -1;
    bool replugElsewhere = false;
    // Kept apart from the text, so that an empty TEXT still replaces the full reply and the probe
    // then gets no answer.
    bool haveProbeReply = false;
    std::string probeReply;
    bool times = false;
    // Needed because 0 is a valid seed and cannot also mean "not given".
    bool haveSeed = false;
    unsigned long seed = 0;
    std::string logPath, rxLogPath, sentLogPath;
};

// Set by the handler and read by Run. The unplug and unstall flags are cleared before they are
// acted on, so a signal that arrives during the action is kept for the next round.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_unplug = 0;
volatile sig_atomic_t g_unstall = 0;
// Wakes poll: the handler writes to [1] and Run polls [0]. Without it, a signal landing between
// the flag checks and poll would wait for the timeout.
int g_signalPipe[2] = {-1, -1};

// Keeps to what a signal handler may do: store flags and call write.
void OnSignal(int sig) {
    if (sig == SIGUSR1) g_unplug = 1;
    else if (sig == SIGUSR2) g_unstall = 1;
    else g_stop = 1;
    const char c = 's';
    // The pipe is non-blocking, so a full one cannot hang the handler. The byte is then lost
    // without harm, as those already in the pipe wake the loop.
    ssize_t ignored = write(g_signalPipe[1], &c, 1);
    (void)ignored;
}

std::uint64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Milliseconds on the monotonic clock, so setting the system time does not stretch or shorten a
// pause. 2 s and 345678901 ns give 2345. Log stamps use the wall clock instead, and the two must
// not be mixed.
std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Reports an error and ends with status 2, which a caller can tell from the 0 of a normal end.
[[noreturn]] void Die(const char* fmt, ...) {
    std::fprintf(stderr, "celsiva-sim: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    std::exit(2);
}

// Takes a whole decimal number within min..max. On failure out keeps its old value.
bool ParseLong(const char* s, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // errno catches numbers too large for a long, end == s an empty text, and *end trailing
    // characters such as the "x" in "12x".
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// Turns the escapes of --probe-reply into bytes. An unknown escape such as "\q" and a lone
// backslash at the end are kept as typed.
std::string Unescape(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        const char c = in[++i];
        switch (c) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                int v = 0, digits = 0;
                // At most two digits are taken, so "\x413" gives the byte 0x41 and then the
                // character "3". One digit is enough: "\x5" is the byte 5.
                while (digits < 2 && i + 1 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1]))) {
                    const char h = in[++i];
                    // For "41" the value goes from 4 to 4 * 16 + 1 = 65.
                    v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                    ++digits;
                }
                if (digits == 0) out += "\\x";
                else out += static_cast<char>(v);
                break;
            }
            default:
                out += '\\';
                out += c;
        }
    }
    return out;
}

// Keeps an event on one log line even when the reply itself holds line breaks, as with --crlf. The
// backslash is doubled so that a written escape cannot be confused with the same characters in the
// text; bytes from 0x80 up pass unchanged.
std::string Escape(const std::string& in) {
    std::string out;
    char hex[8];
    for (unsigned char c : in) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Die("%s needs a value", a.c_str());
            return argv[++i];
        };
        long v = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--com") {
            if (!ParseLong(value(), 1, 255, v)) Die("--com wants 1..255");
            o.com = static_cast<int>(v);
        } else if (a == "--start-counter") {
            if (!ParseLong(value(), 0, 65535, v)) Die("--start-counter wants 0..65535");
            o.startCounter = static_cast<std::uint32_t>(v);
        } else if (a == "--crlf") {
            o.crlf = true;
        } else if (a == "--auto-ms") {
            if (!ParseLong(value(), 1, 86400000, v)) Die("--auto-ms wants a positive number");
            o.autoMs = v;
        } else if (a == "--line-rate") {
            o.lineRate = true;
        } else if (a == "--flood") {
            o.flood = true;
        } else if (a == "--flood-rate") {
            if (!ParseLong(value(), 1, 1000000, v)) Die("--flood-rate wants 1..1000000");
            o.floodRate = v;
        } else if (a == "--noise") {
            o.noise = true;
        } else if (a == "--split") {
            o.split = true;
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--hangup-after") {
            if (!ParseLong(value(), 1, LONG_MAX, v)) Die("--hangup-after wants a positive number");
            o.hangupAfter = v;
        } else if (a == "--hangup-count") {
            if (!ParseLong(value(), 0, LONG_MAX, v)) Die("--hangup-count wants a number");
            o.hangupCount = v;
        } else if (a == "--hangup-mid-reply") {
            o.hangupMidReply = true;
        } else if (a == "--replug-ms") {
            if (!ParseLong(value(), 0, 86400000, v)) Die("--replug-ms wants a number");
            o.replugMs = v;
        } else if (a == "--lose-end-mark" || a == "--drop-tag" || a == "--drop-byte") {
            if (!ParseLong(value(), 1, 65536, v)) Die("%s wants a positive number", a.c_str());
            (a == "--lose-end-mark" ? o.loseEndMark : a == "--drop-tag" ? o.dropTag : o.dropByte) = v;
        } else if (a == "--stall-after") {
            if (!ParseLong(value(), 1, LONG_MAX, v)) Die("--stall-after wants a positive number");
            o.stallAfter = v;
        } else if (a == "--replug-elsewhere") {
            o.replugElsewhere = true;
        } else if (a == "--probe-reply") {
            o.haveProbeReply = true;
            o.probeReply = Unescape(value());
        } else if (a == "--temps") {
            const std::string t = value();
            const std::size_t colon = t.find(':');
            if (colon != 1 || t[0] < '1' || t[0] > '8') Die("--temps wants K:LIST with K 1..8");
            std::vector<double>& list = o.temps[t[0] - '1'];
            list.clear();
            for (std::size_t at = 2; at <= t.size();) {
                std::size_t end = t.find(',', at);
                if (end == std::string::npos) end = t.size();
                char* stop = nullptr;
                const std::string item = t.substr(at, end - at);
                const double d = std::strtod(item.c_str(), &stop);
                if (item.empty() || *stop != '\0' || d < -99.9 || d > 999.9) Die("--temps: '%s' is not a temperature", item.c_str());
                list.push_back(d);
                at = end + 1;
            }
        } else if (a == "--seed") {
            if (!ParseLong(value(), 0, LONG_MAX, v)) Die("--seed wants a number");
            o.haveSeed = true;
            o.seed = static_cast<unsigned long>(v);
        } else if (a == "--log") {
            o.logPath = value();
        } else if (a == "--rx-log") {
            o.rxLogPath = value();
        } else if (a == "--sent-log") {
            o.sentLogPath = value();
        } else if (a == "--clock") {
            const std::string t = value();
            int hh = 0, mm = 0, ss = 0;
            char extra = 0;
            if (std::sscanf(t.c_str(), "%2d:%2d:%2d%c", &hh, &mm, &ss, &extra) != 3 || hh > 23 || mm > 59 || ss > 59 ||
                hh < 0 || mm < 0 || ss < 0)
                Die("--clock wants HH:MM:SS");
            o.clockStart = hh * 3600L + mm * 60L + ss;
        } else if (a == "--times") {
            o.times = true;
        } else {
            Die("unknown option %s (see --help)", a.c_str());
        }
    }
    if (o.flood && o.lineRate) Die("--flood and --line-rate exclude each other");
    if (o.floodRate > 0 && !o.flood) Die("--flood-rate goes with --flood");
    return o;
}

// Gives -1 for an option that was not used; WriteFully ignores that descriptor, so callers can log
// without asking. An existing file is emptied.
int OpenLog(const std::string& path) {
    if (path.empty()) return -1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot write %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

// Carries on after short writes and interrupts. Any other error drops the rest quietly: a full
// disk must not stop the simulated device.
void WriteFully(int fd, const std::string& s) {
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t w = write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
    }
}

// One piece of output on its way to the line.
// Quiet time before a hang-up, for the last bytes written to reach the other
// end's queue.
constexpr std::uint64_t kSettleMs = 20;

// Pump takes pieces strictly from the front of the queue, so noise, replies and probe answers
// reach the line in the order in which they were queued.
struct Piece {
    std::string data;
    // Bytes of data already written; a write that finds little room leaves the piece at the front
    // and goes on from here.
    std::size_t off = 0;
    int delayMs = 0;         // pause before the first byte goes out
    bool started = false;
    // Set when the piece reaches the front, not when it is queued, so the pauses of --split run
    // one after the other.
    std::uint64_t due = 0;
    // kCutPart: the part of a reply that goes out before a hang-up.
    enum Kind { kNoise, kReplyPart, kProbePart, kCutPart } kind = kReplyPart;
    bool last = false;       // the last piece of its reply
    std::string text;        // the whole reply, on its last piece
};

class Simulator {
public:
    explicit Simulator(const Options& o) : o_(o), counter_(o.startCounter) {
        // With --seed the same sequence of draws gives the same values. Since noise, splitting and
        // temperatures share this generator, an added or moved draw changes everything drawn after
        // it.
        rng_.seed(o.haveSeed ? o.seed : static_cast<unsigned long>(NowMs() ^ getpid()));
        for (int i = 0; i < 8; ++i) temps_[i] = 20.5 + 0.1 * i;
        log_ = OpenLog(o.logPath);
        rxLog_ = OpenLog(o.rxLogPath);
        sentLog_ = OpenLog(o.sentLogPath);
    }

    void Run();
    void Cleanup();
    const std::string& Dir() const { return dir_; }
    void SetupDir();

private:
    void OpenPty(bool linkIt = true, const std::string& avoid = "");
    void Stall(bool on);
    void ClosePty();
    std::string LinkPath() const { return dir_ + "/COM" + std::to_string(o_.com); }
    void Log(const std::string& line) { WriteFully(log_, Stamp() + line + "\n"); }
    std::string Stamp() const;
    long DrainUnread();
    void OnBytes(const unsigned char* p, std::size_t n, std::uint64_t now);
    void ScanRequests(std::uint64_t now, bool windowOver);
    void QueueNoise();
    void QueueReply(bool probe);
    void Damage(std::string& text, std::uint32_t number);
    void QueueCutReply();
    void BeginHangup(std::uint64_t now);
    void Hangup();
    void QueueText(const std::string& bytes, Piece::Kind kind, const std::string& text);
    void Pump(std::uint64_t now);
    void ReplyDone(const Piece& p);
    std::string MakeReply();
    bool FloodDue();
    int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    Options o_;
    std::string dir_;
    bool madeDir_ = false;
    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the pty alive while no client has it open
    std::string slaveName_;
    std::vector<int> held_;  // ptys kept only so that their numbers stay taken
    int log_ = -1, rxLog_ = -1, sentLog_ = -1;

    std::string rx_;
    std::uint64_t lastRx_ = 0;
    std::deque<Piece> out_;
    bool wantWrite_ = false;
    double tokens_ = 0;
    std::uint64_t tokenTime_ = 0;
    std::uint64_t nextFloodUs_ = 0;  // --flood-rate: when the next reply may be queued

    // Number of the next reading. It runs on across hang-ups, unlike the per-pty counts that
    // OpenPty resets.
    std::uint32_t counter_;
    long replies_ = 0;
    long requests_ = 0;
    bool stalled_ = false;
    long repliesSincePlug_ = 0;
    long countedHangups_ = 0;   // those of --hangup-after
    bool cutting_ = false;      // a hang-up is under way: nothing new is queued
    std::uint64_t cutAt_ = 0;   // when the line is cut; nothing is written meanwhile
    bool replyOpen_ = false;    // part of a reply has gone out, not all of it
    std::uint64_t written_ = 0;  // bytes written to this pty
    std::deque<std::uint64_t> replyEnds_;  // written_ at the end of each recent reply
    // When to open the next pty; 0 means that none is planned.
    std::uint64_t replugAt_ = 0;
    double temps_[8];
    std::size_t madeReplies_ = 0;  // replies made so far (--temps)
    std::mt19937 rng_;
};

// Makes or takes over the directory and then plugs the device in. A directory given with --dir may
// exist already and is left in place at the end.
void Simulator::SetupDir() {
    if (o_.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/celsiva-sim-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) Die("cannot make a directory: %s", std::strerror(errno));
        dir_ = tmpl;
        madeDir_ = true;
    } else {
        dir_ = o_.dir;
        if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST)
            Die("cannot make %s: %s", dir_.c_str(), std::strerror(errno));
    }
    OpenPty();
}

void Simulator::OpenPty(bool linkIt, const std::string& avoid) {
    int m = -1, s = -1;
    char name[256] = {};
    if (openpty(&m, &s, name, nullptr, nullptr) != 0) Die("openpty: %s", std::strerror(errno));
    // The kernel hands out the lowest free number, which may be the old one
    // again: held (for good) so that the device really comes back elsewhere.
    if (!avoid.empty() && avoid == name) {
        held_.push_back(m);
        held_.push_back(s);
        if (openpty(&m, &s, name, nullptr, nullptr) != 0) Die("openpty: %s", std::strerror(errno));
    }
    termios t{};
    if (tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        tcsetattr(s, TCSANOW, &t);
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    // Packet mode: a read also tells when the other end flushed its input.
    int one = 1;
    ioctl(m, TIOCPKT, &one);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    master_ = m;
    slaveKeep_ = s;
    slaveName_ = name;
    if (linkIt) {
        const std::string link = LinkPath();
        unlink(link.c_str());
        if (symlink(slaveName_.c_str(), link.c_str()) != 0)
            Die("cannot link %s: %s", link.c_str(), std::strerror(errno));
    }
    tokens_ = 0;
    tokenTime_ = NowMs();
    written_ = 0;
    replyEnds_.clear();
    repliesSincePlug_ = 0;
}

// Output of the other end stopped as by a flow-control stop: its writes find
// no room and block (or fail with EAGAIN) until the line is let through.
void Simulator::Stall(bool on) {
    // Does nothing while unplugged or when the state is already right, so a repeated SIGUSR2 logs
    // no second "unstall".
    if (slaveKeep_ < 0 || stalled_ == on) return;
    tcflow(slaveKeep_, on ? TCOOFF : TCOON);
    stalled_ = on;
    Log(on ? "stall" : "unstall");
}

// Takes the link away and closes both ends, which the other end sees as a hang-up. Queued output
// and half a request are dropped, so nothing of the old line reaches the next pty. It can be
// called again while unplugged.
void Simulator::ClosePty() {
    stalled_ = false;
    unlink(LinkPath().c_str());
    if (master_ >= 0) close(master_);
    if (slaveKeep_ >= 0) close(slaveKeep_);
    master_ = slaveKeep_ = -1;
    out_.clear();
    rx_.clear();
    wantWrite_ = false;
    replyOpen_ = false;
}

void Simulator::Cleanup() {
    ClosePty();
    // rmdir removes an empty directory only, so the link has to be gone by now; files that others
    // put there keep the directory in place.
    if (madeDir_) rmdir(dir_.c_str());
}

// Builds the next reply without its closing line break and moves the temperatures and the made
// count on. The reading number is used but not advanced: each caller does that.
std::string Simulator::MakeReply() {
    tm lt{};
    if (o_.clockStart >= 0) {
        // The count is read before it goes up, so the first reply shows the start time itself.
        // From 23:59:59 (86399) the second gives 86400 % 86400 = 0, shown as 00:00:00.
        const long t = (o_.clockStart + static_cast<long>(madeReplies_)) % 86400;
        lt.tm_hour = static_cast<int>(t / 3600);
        lt.tm_min = static_cast<int>(t / 60 % 60);
        lt.tm_sec = static_cast<int>(t % 60);
    } else {
        const time_t now = time(nullptr);
        localtime_r(&now, &lt);
    }
    char buf[64];
    const char* sep = o_.crlf ? "\r\n" : " ";
    std::snprintf(buf, sizeof buf, "N:%u%sTime:%02d:%02d:%02d", static_cast<unsigned>(counter_), sep,
                  lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::string r = buf;
    std::normal_distribution<double> step(0.0, 0.05);
    // The given temperatures count every reply made (a cut one too).
    const std::size_t made = madeReplies_++;
    for (int i = 0; i < 8; ++i) {
        // The random step is drawn even when --temps replaces the result, so a given list for one
        // sensor does not shift the random values of the others. The bounds 10 to 35 hold for the
        // walk alone.
        temps_[i] = std::min(35.0, std::max(10.0, temps_[i] + step(rng_)));
        const std::vector<double>& given = o_.temps[i];
        // With four values the reply with made = 1 takes the second, and from made = 3 on index 3,
        // the last, is repeated.
        if (!given.empty()) temps_[i] = given[std::min(made, given.size() - 1)];
        std::snprintf(buf, sizeof buf, "%sT%d=%+.1fC", sep, i + 1, temps_[i]);
        r += buf;
    }
    return r;
}

// Puts bytes on the queue as one piece, or with --split as several of 1 to 24 bytes. The text for
// the log goes on the last piece, so a reply is logged once it has gone out whole. Empty bytes
// queue nothing and so log nothing.
void Simulator::QueueText(const std::string& bytes, Piece::Kind kind, const std::string& text) {
    if (bytes.empty()) return;
    std::size_t off = 0;
    while (off < bytes.size()) {
        Piece p;
        p.kind = kind;
        std::size_t n = bytes.size() - off;
        if (o_.split) {
            n = std::min<std::size_t>(n, static_cast<std::size_t>(Rand(1, 24)));
            // The first piece has no pause; pauses fall between the pieces of a reply.
            if (off > 0) p.delayMs = Rand(0, 15);
        }
        p.data = bytes.substr(off, n);
        off += n;
        p.last = off == bytes.size();
        if (p.last) p.text = text;
        out_.push_back(std::move(p));
    }
}

void Simulator::QueueNoise() {
    static const std::string kBanned = "NTC:=";
    std::string noise;
    const int n = Rand(1, 8);
    // Draws again after a banned byte, so the length stays n and noise can neither open a tag nor
    // pass for an end mark.
    while (static_cast<int>(noise.size()) < n) {
        const char c = static_cast<char>(Rand(0, 255));
        if (kBanned.find(c) == std::string::npos) noise += c;
    }
    Piece p;
    p.kind = Piece::kNoise;
    p.data = noise;
    p.last = true;
    out_.push_back(std::move(p));
}

// Queues one full reply, or the fixed text for a probe. Once a hang-up has begun nothing more is
// accepted, or the queue might not run empty and the line would not be cut.
void Simulator::QueueReply(bool probe) {
    if (master_ < 0 || o_.silent || cutting_) return;
    if (probe && o_.haveProbeReply) {
        // The fixed text goes out as it is: no noise, no line break added, and no reading number
        // or clock second used up.
        QueueText(o_.probeReply, Piece::kProbePart, o_.probeReply);
        return;
    }
    if (o_.noise) QueueNoise();
    // Kept because Damage needs the number this reply carries, and counter_ moves on first.
    const std::uint32_t number = counter_;
    std::string text = MakeReply();
    // Every full reply is a reading, the answer to the probe too: no two
    // readings carry the same number.
    counter_ = (counter_ + 1) & 0xFFFFu;
    // Done before queueing, so the reply and sent logs show the damaged text, just as the other
    // end gets it. Probe answers are spared.
    if (!probe) Damage(text, number);
    QueueText(text + "\r\n", probe ? Piece::kProbePart : Piece::kReplyPart, text);
}

// Line faults on demand, for replies whose reading number is a multiple of
// the option's value.
void Simulator::Damage(std::string& text, std::uint32_t number) {
    // Number 0 counts as a multiple of any value: with 10 the replies 10, 20 and so on up to 65530
    // are hit, then 0 after the wrap.
    auto hits = [number](long every) { return every > 0 && number % static_cast<std::uint32_t>(every) == 0; };
    if (hits(o_.loseEndMark)) {
        const std::size_t c = text.rfind('C');
        if (c != std::string::npos) text[c] = 'X';
        // Logged when the reply is queued, not when it is sent, so a hang-up may drop the reply
        // after this line has been written.
        Log("fault end-mark " + std::to_string(number));
    }
    if (hits(o_.dropTag)) {
        const std::size_t t = text.find("T3=");
        if (t != std::string::npos) text.erase(t, 3);
        Log("fault tag " + std::to_string(number));
    }
    if (hits(o_.dropByte) && !text.empty()) {
        // Works on what the faults above have left: if the tag is gone too, the middle is that of
        // the text three bytes shorter.
        text.erase(text.size() / 2, 1);
        Log("fault byte " + std::to_string(number));
    }
}

// The reading of a reply the line is cut in: only a part of it goes out, never
// up to its last "C", so that no complete reply can be made of it.
void Simulator::QueueCutReply() {
    // Does not test cutting_, because BeginHangup has set it before calling.
    if (master_ < 0 || o_.silent) return;
    if (o_.noise) QueueNoise();
    const std::string text = MakeReply();
    counter_ = (counter_ + 1) & 0xFFFFu;
    // The text ends in "C", so taking at most size - 1 bytes leaves out that last letter, and the
    // lower bound of 1 makes sure that something goes out.
    const std::string part = text.substr(0, static_cast<std::size_t>(Rand(1, static_cast<int>(text.size()) - 1)));
    QueueText(part, Piece::kCutPart, part);
}

// Unplugging: with --hangup-mid-reply the queue goes out and then part of one
// more reply; otherwise nothing more is written. The line is cut once the
// queue is empty and the other end has had a moment to take what was written.
void Simulator::BeginHangup(std::uint64_t now) {
    // Set first, so that requests arriving from here on are still logged but add nothing to the
    // queue.
    cutting_ = true;
    if (o_.hangupMidReply) {
        QueueCutReply();
    } else {
        // May drop the rest of a reply that is partly out; such a reply is not logged as sent.
        out_.clear();
        cutAt_ = now + kSettleMs;
    }
}

// The time stamp of a log line (--times), else nothing.
std::string Simulator::Stamp() const {
    if (!o_.times) return std::string();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[40];
    // The microseconds are padded to six digits: 5000000 ns become 005000, without which the stamp
    // would read as a larger fraction.
    std::snprintf(buf, sizeof buf, "%lld.%06ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    return buf;
}

// Reads what the other end has not read yet out of the pty ourselves, and
// says how much it was. FIONREAD sees only the line discipline's buffer, not
// the tens of kilobytes a flooded pty holds behind it; those move up as room
// is made, so reading goes on until nothing has come for a moment.
long Simulator::DrainUnread() {
    const int flags = fcntl(slaveKeep_, F_GETFL);
    // The read must not wait once the queue is empty. The flag belongs to our own opening of the
    // slave, and the other end's descriptor keeps its mode.
    fcntl(slaveKeep_, F_SETFL, flags | O_NONBLOCK);
    long total = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(slaveKeep_, buf, sizeof buf);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd pfd{slaveKeep_, POLLIN, 0};
        // Ten milliseconds without a byte count as the end.
        if (poll(&pfd, 1, 10) <= 0) break;
    }
    fcntl(slaveKeep_, F_SETFL, flags);
    return total;
}

// Cuts the line and tells what was lost with it. Run calls it while plugged in, after the quiet
// time. The measuring has to come before ClosePty, which closes the descriptor it reads from.
void Simulator::Hangup() {
    // What the other end has not read yet is lost with the line.
    int unread = 0;
    if (o_.flood) unread = static_cast<int>(DrainUnread());
    else if (ioctl(slaveKeep_, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    // Unread bytes are the last ones written. With 1000 written and 250 unread, reading got to
    // 750: replies ending at 800 and 1000 are lost, one ending at 700 is not.
    const std::uint64_t readUpTo = written_ >= static_cast<std::uint64_t>(unread) ? written_ - unread : 0;
    long lost = 0;
    for (std::uint64_t end : replyEnds_)
        if (end > readUpTo) ++lost;
    ClosePty();
    // Both marks must be cleared, or the next pty would get no replies queued and nothing written.
    cutting_ = false;
    cutAt_ = 0;
    Log("hangup " + std::to_string(unread) + " " + std::to_string(lost));
    if (o_.replugMs > 0) replugAt_ = NowMs() + static_cast<std::uint64_t>(o_.replugMs);
}

// Called by Pump once the last piece of a reply, probe answer or noise has been written whole.
// Just normal replies go on to the sent log, the counts and the hang-up check.
void Simulator::ReplyDone(const Piece& p) {
    if (p.kind == Piece::kNoise) {
        Log("noise " + std::to_string(p.data.size()));
        return;
    }
    if (p.kind == Piece::kProbePart) {
        Log("probe-reply " + Escape(p.text));
        return;
    }
    // From here a flush by the other end falls between two replies and is logged without
    // "mid-reply".
    replyOpen_ = false;
    if (p.kind == Piece::kCutPart) {
        Log("cut-reply " + Escape(p.text));
        return;
    }
    Log("reply " + Escape(p.text));
    if (sentLog_ >= 0) WriteFully(sentLog_, Stamp() + Escape(p.text) + "\n");
    ++replies_;
    ++repliesSincePlug_;
    // Pump has added the last bytes already, so this is the position just behind the reply's line
    // break. A cut reply is not entered and so does not count as lost.
    replyEnds_.push_back(written_);
    // A flooded pty holds some hundred replies unread; at line rate a few.
    if (replyEnds_.size() > (o_.flood ? 8192u : 256u)) replyEnds_.pop_front();
    // cutting_ is tested because with --hangup-mid-reply the replies still queued finish during
    // the hang-up and must not start another. Unplugging by SIGUSR1 does not use up
    // --hangup-count.
    if (o_.hangupAfter > 0 && !cutting_ && (o_.hangupCount == 0 || countedHangups_ < o_.hangupCount) &&
        repliesSincePlug_ >= o_.hangupAfter) {
        ++countedHangups_;
        BeginHangup(NowMs());
    }
}

// Whether the next reply may go now (--flood-rate); it takes its turn then.
// A turn missed (the other end was slow) is not made up for later.
bool Simulator::FloodDue() {
    if (!o_.flood || o_.floodRate <= 0) return true;
    const std::uint64_t nowUs = NowUs();
    if (nowUs < nextFloodUs_) return false;
    const std::uint64_t step = 1000000u / static_cast<std::uint64_t>(o_.floodRate);
    nextFloodUs_ = nowUs + step;
    return true;
}

// Writes as much of the queue as time, pacing and room allow, and returns without waiting.
// wantWrite_ is left true when the pty was full; otherwise Run picks a time to come back.
void Simulator::Pump(std::uint64_t now) {
    wantWrite_ = false;
    if (o_.lineRate) {
        // 19200 baud with 8N1 framing carries 1920 bytes per second. Unused
        // time does not pile up into a burst later.
        tokens_ = std::min(64.0, tokens_ + static_cast<double>(now - tokenTime_) * 1.92);
        // Ten milliseconds earn 19.2 bytes: 19 are written and 0.2 stays for the next round. The
        // time has to move on each call, or the same milliseconds would be paid twice.
        tokenTime_ = now;
    }
    // cutAt_ is tested again each time round, because a finished reply may have begun a hang-up.
    while (master_ >= 0 && cutAt_ == 0 && !out_.empty()) {
        Piece& p = out_.front();
        if (!p.started) {
            // The pause is fixed once; later calls find started set and do not push the due time
            // further away.
            p.started = true;
            p.due = now + static_cast<std::uint64_t>(p.delayMs);
        }
        if (p.due > now) return;
        std::size_t n = p.data.size() - p.off;
        if (o_.lineRate) {
            n = std::min(n, static_cast<std::size_t>(tokens_));
            // Less than one byte is allowed so far; Run comes back within 10 ms.
            if (n == 0) return;
        }
        const ssize_t w = write(master_, p.data.data() + p.off, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Only a full pty makes Run wait for room.
            wantWrite_ = errno == EAGAIN || errno == EWOULDBLOCK;
            return;
        }
        p.off += static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
        if (w > 0 && (p.kind == Piece::kReplyPart || p.kind == Piece::kCutPart)) replyOpen_ = true;
        if (o_.lineRate) tokens_ -= static_cast<double>(w);
        if (p.off < p.data.size()) continue;
        // Moved out and popped before ReplyDone runs, because that may clear the queue or add to
        // it, and p refers to its front element.
        const Piece done = std::move(p);
        out_.pop_front();
        if (done.last) ReplyDone(done);
    }
}

// Logs what was read before acting on it, so that "rx" stands ahead of the request it leads to.
// The bytes 3E 54 00 are logged as "rx 3E 54 00", then "request".
void Simulator::OnBytes(const unsigned char* p, std::size_t n, std::uint64_t now) {
    std::string hex = "rx";
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, " %02X", p[i]);
        hex += b;
    }
    Log(hex);
    WriteFully(rxLog_, std::string(reinterpret_cast<const char*>(p), n));
    rx_.append(reinterpret_cast<const char*>(p), n);
    // Each arrival restarts the 50 ms that decide whether an unfinished ">T" was a probe.
    lastRx_ = now;
    ScanRequests(now, false);
}

// Finds requests in the received bytes. ">T" directly followed by a zero
// byte asks for a reading; ">T" followed by anything else, or by nothing for
// 50 ms, is the probe. Everything else is ignored.
void Simulator::ScanRequests(std::uint64_t, bool windowOver) {
    // Everything before i is settled and is erased at the end; an unfinished start of a request
    // stays for the next bytes.
    std::size_t i = 0;
    while (i < rx_.size()) {
        if (rx_[i] != '>') {
            ++i;
            continue;
        }
        if (i + 1 >= rx_.size()) break;
        if (rx_[i + 1] != 'T') {
            // Steps over one byte, not two: in ">>T" the second ">" may begin the request.
            ++i;
            continue;
        }
        if (i + 2 >= rx_.size()) {
            if (!windowOver) break;
            Log("probe");
            QueueReply(true);
            // The byte after ">T", if there is one, is looked at again in the next round: ">T>T"
            // plus a zero byte is a probe and then a request.
            i += 2;
            continue;
        }
        if (rx_[i + 2] == '\0') {
            Log("request");
            // Queued before the stall, so the request that triggers it is still answered; a stall
            // stops the other end's output, not ours.
            QueueReply(false);
            i += 3;
            ++requests_;
            // Equality makes this happen once. After SIGUSR2 or a replug, further requests do not
            // stall the line again.
            if (o_.stallAfter >= 0 && requests_ == o_.stallAfter) Stall(true);
        } else {
            Log("probe");
            QueueReply(true);
            i += 2;
        }
    }
    rx_.erase(0, std::min(i, rx_.size()));
    // With the window over, a lone ">" is given up as well, or it would stay and keep the 50 ms
    // timer running out.
    if (windowOver) rx_.clear();
}

void Simulator::Run() {
    constexpr std::uint64_t kProbeWindowMs = 50;
    std::uint64_t nextAuto = o_.autoMs > 0 ? NowMs() + static_cast<std::uint64_t>(o_.autoMs) : 0;
    unsigned char buf[4096];

    while (!g_stop) {
        std::uint64_t now = NowMs();

        if (g_unstall) {
            g_unstall = 0;
            Stall(false);
        }
        if (g_unplug) {
            g_unplug = 0;
            if (master_ >= 0 && !cutting_) BeginHangup(now);
        }
        if (master_ < 0 && replugAt_ != 0 && now >= replugAt_) {
            replugAt_ = 0;
            OpenPty(!o_.replugElsewhere, o_.replugElsewhere ? slaveName_ : std::string());
            Log("replug " + slaveName_);
        }
        if (!rx_.empty() && now - lastRx_ >= kProbeWindowMs) ScanRequests(now, true);
        if (nextAuto != 0 && now >= nextAuto) {
            if (master_ >= 0 && !cutting_) QueueReply(false);
            nextAuto += static_cast<std::uint64_t>(o_.autoMs);
            if (nextAuto <= now) nextAuto = now + static_cast<std::uint64_t>(o_.autoMs);
        }
        if ((o_.lineRate || o_.flood) && !o_.silent && master_ >= 0 && out_.empty() && !cutting_ && FloodDue())
            QueueReply(false);
        Pump(now);
        if (cutting_ && master_ >= 0) {
            if (cutAt_ == 0 && out_.empty()) cutAt_ = now + kSettleMs;
            if (cutAt_ != 0 && NowMs() >= cutAt_) Hangup();
        }

        // Sleep until the next thing to do; never a busy loop.
        std::uint64_t wake = now + 1000;
        if (!rx_.empty()) wake = std::min(wake, lastRx_ + kProbeWindowMs);
        if (nextAuto != 0) wake = std::min(wake, nextAuto);
        if (replugAt_ != 0) wake = std::min(wake, replugAt_);
        if (cutAt_ != 0) wake = std::min(wake, cutAt_);
        if (master_ >= 0 && !out_.empty() && !wantWrite_) {
            const Piece& p = out_.front();
            if (p.started && p.due > now) wake = std::min(wake, p.due);
        }
        // At line rate the next bytes are due within a few milliseconds.
        if (master_ >= 0 && o_.lineRate && !o_.silent && !wantWrite_ && cutAt_ == 0) wake = std::min(wake, now + 10);
        // Flooding, the next reply is due at once unless the pty is full
        // (or, paced, at its turn).
        if (master_ >= 0 && o_.flood && !o_.silent && !wantWrite_ && cutAt_ == 0 && !cutting_) {
            const bool waiting = !out_.empty() && out_.front().started && out_.front().due > now;
            if (!waiting && out_.empty() && o_.floodRate > 0) {
                const std::uint64_t nowUs = NowUs();
                if (nextFloodUs_ > nowUs) wake = std::min(wake, now + (nextFloodUs_ - nowUs + 999) / 1000);
                else wake = now;
            } else if (!waiting) {
                wake = now;
            }
        }
        const int timeout = wake > now ? static_cast<int>(wake - now) : 0;

        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (wantWrite_) fds[1].events |= POLLOUT;
        const nfds_t nfds = master_ >= 0 ? 2 : 1;
        const int r = poll(fds, nfds, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            Die("poll: %s", std::strerror(errno));
        }
        if (fds[0].revents & POLLIN) {
            char sink[64];
            while (read(g_signalPipe[0], sink, sizeof sink) > 0) {
            }
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            // Packet mode: data comes after a zero byte; a lone status byte
            // reports the other end's flushes.
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got > 1 && buf[0] == TIOCPKT_DATA) {
                OnBytes(buf + 1, static_cast<std::size_t>(got - 1), NowMs());
            } else if (got == 1 && (buf[0] & TIOCPKT_FLUSHREAD)) {
                Log(replyOpen_ ? "flush mid-reply" : "flush");
            }
        } else if (nfds == 2 && (fds[1].revents & (POLLHUP | POLLERR))) {
            // Cannot happen while we hold the slave ourselves; do not spin on it.
            usleep(10000);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = ParseArgs(argc, argv);
    // Has to come before the handlers are installed, as they write to this pipe.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) Die("pipe: %s", std::strerror(errno));
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Installed before the directory and link are made, so a stop signal during setup just ends
    // Run at its first check and Cleanup still removes them.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    // Otherwise a write to a closed pipe, on standard output or a log, would kill the process and
    // leave the link behind.
    signal(SIGPIPE, SIG_IGN);

    Simulator sim(o);
    sim.SetupDir();
    std::printf("%s\n", sim.Dir().c_str());
    // Into a pipe, standard output is buffered in blocks; without the flush a waiting reader would
    // not see the directory while the simulator runs.
    std::fflush(stdout);
    sim.Run();
    sim.Cleanup();
    return 0;
}
