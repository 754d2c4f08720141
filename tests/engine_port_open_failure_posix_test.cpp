// Why a port could not be opened, as both front ends say it: the reasons are
// told from the errno values real opens of real devices give (a missing node,
// a port another open holds, a terminal the user may not open, a file that is
// no terminal), not from values made up for the test.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/port_open_failure.h"
#include "platform/os_layer.h"

namespace {

// A pseudo-terminal's slave node, open at the master side while it lives.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) node_ = ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    const std::string& Node() const { return node_; }

private:
    int master_ = -1;
    std::string node_;
};

// The errno of TtyOpen(path), or 0 when it opened (closed again).
int OpenErrno(const std::string& path) {
    const int fd = TtyOpen(path, TtyLineSettings());
    if (fd >= 0) {
        TtyClose(fd);
        return 0;
    }
    return LastOpenErrno();
}

// The errno of TtyOpen(path) made by a user who may not open it: nobody when
// the test runs as root (root opens anything), else this user once the node
// allows nobody.
int OpenErrnoWithoutPermission(const std::string& path) {
    if (geteuid() != 0 && chmod(path.c_str(), 0) != 0) return -1;
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        int err = -1;
        if (geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0))
            err = OpenErrno(path);
        (void)!write(p[1], &err, sizeof err);
        _exit(0);
    }
    close(p[1]);
    int err = -1;
    if (read(p[0], &err, sizeof err) != static_cast<ssize_t>(sizeof err)) err = -1;
    close(p[0]);
    waitpid(child, nullptr, 0);
    return err;
}

const char kMissing[] = "nie ma takiego urządzenia – czy adapter jest podłączony?";
const char kDenied[] =
    "brak uprawnień – użytkownik musi należeć do grupy dialout: sudo usermod -aG dialout $USER, potem wylogować "
    "się i zalogować ponownie";
const char kBusy[] = "port jest zajęty – używa go inny program (np. okno Celsiva lub celsiva-logger)";

}  // namespace

TEST(PortOpenFailure, RealOpensAreToldByWhatTheUserCanDo) {
    Pty held, closed;
    ASSERT_FALSE(held.Node().empty());
    ASSERT_FALSE(closed.Node().empty());
    const int holder = TtyOpen(held.Node(), TtyLineSettings());
    ASSERT_GE(holder, 0);
    const struct {
        const char* what;
        int err;
        PortOpenProblem problem;
        std::string reason;
    } cases[] = {
        {"missing node", OpenErrno("/dev/celsiva-no-such-tty"), PortOpenProblem::kMissing, kMissing},
        {"held by another open", OpenErrno(held.Node()), PortOpenProblem::kBusy, kBusy},
        {"no permission", OpenErrnoWithoutPermission(closed.Node()), PortOpenProblem::kPermission, kDenied},
        {"not a terminal", OpenErrno("/dev/null"), PortOpenProblem::kNotSerial, "to nie jest port szeregowy"},
    };
    TtyClose(holder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.err, 0);
        EXPECT_EQ(ClassifyPortOpenError(c.err), c.problem) << std::strerror(c.err);
        EXPECT_EQ(PortOpenReason(PortOpenFailure{40, "/dev/ttyUSB7", c.err}), c.reason);
    }
}

TEST(PortOpenFailure, TextNamesThePortAndTheDeviceBehindIt) {
    unsetenv("CELSIVA_COM_DIR");
    ASSERT_EQ(ComDevicePath(40), "/dev/ttyUSB7");
    const struct {
        PortOpenFailure failure;
        std::string text;
    } cases[] = {
        {{40, ComDevicePath(40), ENOENT}, std::string("COM40 (/dev/ttyUSB7): ") + kMissing},
        {{0, "/dev/serial/by-id/usb-X-if00", EACCES}, std::string("/dev/serial/by-id/usb-X-if00: ") + kDenied},
        {{200, ComDevicePath(200), ENODEV}, "COM200: temu numerowi portu nie odpowiada żadne urządzenie"},
        {{3, "/dev/ttyS2", 0}, "COM3 (/dev/ttyS2): nie można uruchomić odbioru danych"},
        // A rare fault keeps the system's own words.
        {{1, "/dev/ttyS0", EIO}, std::string("COM1 (/dev/ttyS0): ") + std::strerror(EIO)},
    };
    for (const auto& c : cases) EXPECT_EQ(PortOpenFailureText(c.failure), c.text);

    // A search's ports, one entry per reason, in the order the reasons came.
    const std::vector<PortOpenFailure> ports = {
        {33, "/dev/ttyUSB0", EBUSY}, {34, "/dev/ttyUSB1", EACCES}, {35, "/dev/ttyUSB2", EWOULDBLOCK}};
    const std::vector<std::string> expected = {
        std::string("COM33 (/dev/ttyUSB0), COM35 (/dev/ttyUSB2): ") + kBusy,
        std::string("COM34 (/dev/ttyUSB1): ") + kDenied};
    EXPECT_EQ(PortsUnopenedByReason(ports), expected);
}
