#include "platform/os_layer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

std::uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

std::uint64_t MonotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

namespace {
struct PosixThreadEnd : ThreadEndWatch {
    std::atomic<bool> ended{false};
    bool Ended() const override { return ended.load(); }
};
// The C library destroys a thread's thread_local objects once its start
// routine (and the toolkit's clean-up in it) has returned.
struct ThreadEndMarks {
    std::vector<std::shared_ptr<PosixThreadEnd>> marks;
    ~ThreadEndMarks() {
        for (const auto& mark : marks) mark->ended = true;
    }
};
}  // namespace

std::shared_ptr<ThreadEndWatch> WatchCurrentThreadEnd() {
    static thread_local ThreadEndMarks marks;
    auto mark = std::make_shared<PosixThreadEnd>();
    marks.marks.push_back(mark);
    return mark;
}

void SleepMs(std::uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// ---------------------------------------------------------------------------
// Port numbers. COM names do not exist here, so each number stands for one
// device node in a fixed order a user can predict: on-board UARTs first, then
// USB-serial adapters, then CDC-ACM devices. CELSIVA_COM_DIR replaces the
// whole table by a directory of COMn links (used by the simulator and tests).

std::string ComDevicePath(int comNumber) {
    if (comNumber < 1 || comNumber > 255) return std::string();
    const char* dir = std::getenv("CELSIVA_COM_DIR");
    if (dir != nullptr && *dir != '\0') {
        std::string path(dir);
        if (path.back() != '/') path += '/';
        return path + "COM" + std::to_string(comNumber);
    }
    struct Range {
        int first, last;
        const char* prefix;
    };
    static const Range kRanges[] = {
        {1, 32, "/dev/ttyS"},
        {33, 96, "/dev/ttyUSB"},
        {97, 160, "/dev/ttyACM"},
    };
    for (const Range& r : kRanges) {
        if (comNumber >= r.first && comNumber <= r.last)
            return r.prefix + std::to_string(comNumber - r.first);
    }
    return std::string();
}

namespace {

// Per thread: the search and a receive thread may open ports at the same time.
thread_local int g_lastOpenErrno = 0;
std::atomic<TtyOpenHook> g_openHook{nullptr};

bool SpeedFor(std::uint32_t baud, speed_t& speed) {
    struct Entry {
        std::uint32_t bps;
        speed_t code;
    };
    static const Entry kSpeeds[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    };
    for (const Entry& e : kSpeeds) {
        if (e.bps == baud) {
            speed = e.code;
            return true;
        }
    }
    return false;
}

// Raw mode with the requested framing; false when the settings cannot be
// expressed on this platform (the driver would refuse them too).
bool ApplySettings(termios& t, const TtyLineSettings& s) {
    speed_t speed;
    if (!SpeedFor(s.baud, speed)) return false;

    tcflag_t size;
    switch (s.byteSize) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return false;
    }

    tcflag_t parity;
    switch (s.parity) {
        case 0: parity = 0; break;
        case 1: parity = PARENB | PARODD; break;
        case 2: parity = PARENB; break;
        case 3: parity = PARENB | PARODD | CMSPAR; break;
        case 4: parity = PARENB | CMSPAR; break;
        default: return false;
    }

    tcflag_t stop;
    switch (s.stopBits) {
        case 0: stop = 0; break;
        // A UART sends one and a half stop bits for CSTOPB with 5 data bits.
        case 1:
            if (s.byteSize != 5) return false;
            stop = CSTOPB;
            break;
        case 2: stop = CSTOPB; break;
        default: return false;
    }

    // Raw: no line editing, no echo, no signals, no CR/LF translation, no
    // output processing. XON/XOFF stay as they are until the flow mode says.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                        ICRNL | IMAXBEL | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= size | parity | stop | CREAD | CLOCAL;
    if (s.parity != 0) t.c_iflag |= INPCK;
    // Reads return at once with what is there.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;

    switch (s.flowMode) {
        case 0:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
            break;
        case 1:
            t.c_cflag |= CRTSCTS;
            t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
            break;
        case 2:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag &= ~static_cast<tcflag_t>(IXANY);
            t.c_iflag |= IXON | IXOFF;
            break;
        default:
            break;  // as the port had it
    }

    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

int Fail(int fd, int err, bool ownsLock) {
    if (fd >= 0) {
        // Only the holder of the lock may lift the exclusive flag; a failed
        // second opener must leave the first one's protection alone.
        if (ownsLock) ioctl(fd, TIOCNXCL);
        close(fd);
    }
    g_lastOpenErrno = err;
    return -1;
}

}  // namespace

int LastOpenErrno() { return g_lastOpenErrno; }
void SetLastOpenErrno(int err) { g_lastOpenErrno = err; }

void SetTtyOpenHook(TtyOpenHook hook) { g_openHook = hook; }

int TtyOpen(const std::string& path, const TtyLineSettings& settings) {
    if (path.empty()) return Fail(-1, ENODEV, false);
    if (const TtyOpenHook hook = g_openHook.load()) hook(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(-1, errno, false);

    // The lock is per open file description, so it also stops a second open
    // inside this process; TIOCEXCL alone does not stop a privileged user.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Fail(fd, errno, false);
    if (!isatty(fd)) return Fail(fd, ENOTTY, true);
    ioctl(fd, TIOCEXCL);

    termios t{};
    if (tcgetattr(fd, &t) != 0) return Fail(fd, errno, true);
    if (!ApplySettings(t, settings)) return Fail(fd, EINVAL, true);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(fd, errno, true);

    // DTR held off. A pseudo-terminal has no modem lines and refuses this,
    // which does no harm.
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);

    // A real port receives nothing while closed; a pty keeps what was written
    // before the open. Start empty either way.
    tcflush(fd, TCIOFLUSH);
    g_lastOpenErrno = 0;
    return fd;
}

int TtyClose(int fd) {
    if (fd < 0) return -1;
    tcflush(fd, TCIOFLUSH);
    ioctl(fd, TIOCNXCL);
    // Closing also releases the flock.
    return close(fd) == 0 ? 0 : -1;
}

int TtyInputWaiting(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n < 0 ? 0 : n;
}

long TtyRead(int fd, void* buffer, std::size_t count) {
    if (count == 0) return 0;
    for (;;) {
        const ssize_t r = read(fd, buffer, count);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool TtyWriteAll(int fd, const void* buffer, std::size_t count) {
    // A write with no time-out in spirit, but a line that takes nothing for
    // this long is stuck and must not freeze the caller for ever.
    constexpr int kStallMs = 5000;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t w = write(fd, p, count);
        if (w > 0) {
            p += w;
            count -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd pfd{fd, POLLOUT, 0};
        const int r = poll(&pfd, 1, kStallMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
    return true;
}

TtyWait TtyWaitInput(int fd, int timeoutMs, int wakeFd) {
    if (fd < 0) return TtyWait::kHangUp;
    if (timeoutMs < 0) timeoutMs = 0;
    const std::uint32_t start = TickCount();
    for (;;) {
        const std::uint32_t spent = TickCount() - start;
        const int left = spent >= static_cast<std::uint32_t>(timeoutMs)
                             ? 0
                             : timeoutMs - static_cast<int>(spent);
        pollfd pfd[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = poll(pfd, wakeFd >= 0 ? 2 : 1, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return TtyWait::kHangUp;
        }
        if (r == 0) return TtyWait::kTimeout;
        if (pfd[0].revents & POLLNVAL) return TtyWait::kHangUp;
        if (pfd[0].revents & (POLLHUP | POLLERR)) {
            // Bytes that came before the hang-up are still worth reading.
            return TtyInputWaiting(fd) > 0 ? TtyWait::kReady : TtyWait::kHangUp;
        }
        if (pfd[0].revents & POLLIN) return TtyWait::kReady;
        return TtyWait::kWoken;
    }
}

int WakeFdOpen() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void WakeFdSignal(int wakeFd) {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is signalled anyway.
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeFdClear(int wakeFd) {
    if (wakeFd < 0) return;
    std::uint64_t count = 0;
    while (read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void WakeFdClose(int wakeFd) {
    if (wakeFd >= 0) close(wakeFd);
}

// ---------------------------------------------------------------------------
// Port identity.

namespace {

std::string RootFromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string root = v != nullptr && *v != '\0' ? v : fallback;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string Canonical(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// A sysfs attribute without its trailing newline; empty when absent.
std::string ReadAttribute(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
        value.pop_back();
    return value;
}

// The USB device a tty belongs to is the nearest directory above the tty's
// device that has idVendor and idProduct (the interface between has none).
bool UsbIdentityOf(const std::string& sysRoot, const std::string& tty, PortIdentity& id) {
    std::string dir = Canonical(sysRoot + "/class/tty/" + tty + "/device");
    const std::string top = Canonical(sysRoot);
    if (dir.empty() || top.empty()) return false;
    while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        const std::string vendor = ReadAttribute(dir, "idVendor");
        const std::string product = ReadAttribute(dir, "idProduct");
        if (!vendor.empty() && !product.empty()) {
            id.vendor = vendor;
            id.product = product;
            id.serial = ReadAttribute(dir, "serial");
            id.usbPath = dir.substr(dir.rfind('/') + 1);
            return true;
        }
        dir.erase(dir.rfind('/'));
    }
    return false;
}

// The sysfs name of the tty whose node under devRoot is the given device.
std::string TtyNameOf(const std::string& device, const std::string& sysRoot, const std::string& devRoot) {
    const std::string base = device.substr(device.rfind('/') + 1);
    if (Canonical(devRoot + "/" + base) == device && access((sysRoot + "/class/tty/" + base).c_str(), F_OK) == 0)
        return base;
    for (const std::string& name : DirEntries(sysRoot + "/class/tty"))
        if (Canonical(devRoot + "/" + name) == device) return name;
    return std::string();
}

}  // namespace

std::string RealDevicePath(const std::string& path) { return Canonical(path); }

std::string SysfsRoot() { return RootFromEnv("CELSIVA_SYSFS_ROOT", "/sys"); }

DeviceDirsStamp StampDeviceDirs(const std::string& devRoot) {
    const auto changed = [](const std::string& dir) -> std::int64_t {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return -1;
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    };
    DeviceDirsStamp stamp;
    stamp.devNs = changed(devRoot);
    stamp.byIdNs = changed(devRoot + "/serial/by-id");
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t settledBefore = (static_cast<std::int64_t>(now.tv_sec) - 2) * 1000000000 + now.tv_nsec;
    stamp.settled = stamp.devNs < settledBefore && stamp.byIdNs < settledBefore;
    return stamp;
}
std::string DevRoot() { return RootFromEnv("CELSIVA_DEV_ROOT", "/dev"); }

PortIdentity IdentifyPort(const std::string& devicePath, const std::string& sysRoot, const std::string& devRoot) {
    PortIdentity id;
    const std::string device = Canonical(devicePath);
    if (device.empty()) return id;
    const std::string byIdDir = devRoot + "/serial/by-id";
    for (const std::string& name : DirEntries(byIdDir)) {
        if (Canonical(byIdDir + "/" + name) == device) {
            id.byId = name;
            break;
        }
    }
    const std::string tty = TtyNameOf(device, sysRoot, devRoot);
    if (!tty.empty()) UsbIdentityOf(sysRoot, tty, id);
    return id;
}

std::string FindPortNode(const PortIdentity& id, const std::string& sysRoot, const std::string& devRoot) {
    if (!id.byId.empty()) {
        const std::string link = devRoot + "/serial/by-id/" + id.byId;
        if (!Canonical(link).empty()) return link;
    }
    if (id.vendor.empty() || id.product.empty()) return std::string();
    std::string found;
    int matches = 0;
    for (const std::string& tty : DirEntries(sysRoot + "/class/tty")) {
        PortIdentity other;
        if (!UsbIdentityOf(sysRoot, tty, other)) continue;
        if (other.vendor != id.vendor || other.product != id.product || other.serial != id.serial) continue;
        if (id.serial.empty() && other.usbPath != id.usbPath) continue;
        const std::string node = devRoot + "/" + tty;
        if (access(node.c_str(), F_OK) != 0) continue;
        found = node;
        ++matches;
    }
    return matches == 1 ? found : std::string();
}
