// The operating-system layer: clock, sleep and the serial device calls, one
// file per platform (termios and poll here, the Win32 serial calls there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Milliseconds from an arbitrary start; differences are taken in unsigned
// 32-bit arithmetic, so the wrap does no harm.
std::uint32_t TickCount();
void SleepMs(std::uint32_t ms);
// Microseconds from an arbitrary start, for timing short waits.
std::uint64_t MonotonicMicros();
// The system's id of the calling thread (what per-thread tools show).
long CurrentThreadId();

// Tells when a system thread has ended entirely, after every clean-up that
// runs on it at its end (a toolkit's, the C runtime's). Thread-safe.
class ThreadEndWatch {
public:
    virtual ~ThreadEndWatch() = default;
    virtual bool Ended() const = 0;
};
// A watch on the calling thread.
std::shared_ptr<ThreadEndWatch> WatchCurrentThreadEnd();

// Device path of port COMn, or an empty string when no device stands for n.
//
// When the environment variable CELSIVA_COM_DIR is set (and not empty), COMn
// is the path "$CELSIVA_COM_DIR/COMn", usually a symlink to a tty or pty, for
// every n from 1 to 255. Otherwise the mapping is fixed:
//   COM1   - COM32   /dev/ttyS0   - /dev/ttyS31   (on-board UARTs)
//   COM33  - COM96   /dev/ttyUSB0 - /dev/ttyUSB63 (USB-serial adapters)
//   COM97  - COM160  /dev/ttyACM0 - /dev/ttyACM63 (USB CDC-ACM devices)
//   COM161 - COM255  no device
// COM0 and numbers outside 1..255 have no device either.
std::string ComDevicePath(int comNumber);

// The one name of the device that path opens (links resolved), to tell
// whether two paths are the same port; empty when it does not exist.
std::string RealDevicePath(const std::string& path);

// Why the latest TtyOpen (or CComm::Open) of the calling thread failed, as an
// errno value: ENOENT
// no such device, EACCES permission denied, EBUSY or EWOULDBLOCK held by
// someone else, ENOTTY not a serial line, EINVAL line settings refused,
// ENODEV no device for that port number. 0 after a successful open.
int LastOpenErrno();
void SetLastOpenErrno(int err);

// Line settings as the driver takes them: parity 0 none, 1 odd, 2 even,
// 3 mark, 4 space; stop bits 0 one, 1 one and a half (5 data bits only),
// 2 two; flow mode 0 none, 1 hardware (RTS/CTS), 2 software (XON/XOFF), any
// other value leaves the port's flow control as it was.
struct TtyLineSettings {
    std::uint32_t baud = 19200;
    std::uint8_t byteSize = 8;
    std::uint8_t parity = 0;
    std::uint8_t stopBits = 0;
    std::uint8_t flowMode = 0;
};

// Opens a serial device for exclusive use (TIOCEXCL plus an flock that a
// second process, or a second open in this one, also runs into), raw with the
// given settings, reads that never block, DTR off, both queues empty.
// Returns the descriptor, or -1 with nothing left open (see LastOpenErrno).
int TtyOpen(const std::string& path, const TtyLineSettings& settings);

// Drops both queues, gives up exclusive use and closes. 0 on success, -1 when
// the close itself failed.
int TtyClose(int fd);

// Bytes waiting in the input queue; -1 when the line cannot be asked (gone).
int TtyInputWaiting(int fd);

// One read that never waits: the bytes read (0 when nothing was there), or
// -1 on error with errno set.
long TtyRead(int fd, void* buffer, std::size_t count);

// Writes all bytes, waiting for room in the output queue as needed. False
// when the line refused them or took nothing for several seconds.
bool TtyWriteAll(int fd, const void* buffer, std::size_t count);

// Waits at most timeoutMs for input. kHangUp when the line is gone (device
// unplugged, pty closed) and holds no unread bytes. With a wake-up descriptor
// (below) the wait also ends, as kWoken, once it is signalled; input and a
// hang-up are reported first, and the signal stays for the next wait.
enum class TtyWait { kReady, kTimeout, kHangUp, kWoken };
TtyWait TtyWaitInput(int fd, int timeoutMs, int wakeFd = -1);

// A wake-up another thread can signal, waited on together with a port (an
// eventfd). Open gives -1 when none can be made. Signal may be called any
// number of times before Clear takes them all back.
int WakeFdOpen();
void WakeFdSignal(int wakeFd);
void WakeFdClear(int wakeFd);
void WakeFdClose(int wakeFd);

// Called by TtyOpen, on the opening thread, with the path just before the
// device is opened. Tests install a hook that blocks there to stand for a
// driver whose open hangs (a wedged USB adapter waiting out its time-outs);
// nullptr removes it.
using TtyOpenHook = void (*)(const char* path);
void SetTtyOpenHook(TtyOpenHook hook);

// ---------------------------------------------------------------------------
// Which adapter stands behind a serial device, so that a link can follow it
// when it comes back under another node after a replug (ttyUSB0 -> ttyUSB1).

struct PortIdentity {
    std::string byId;     // its name under /dev/serial/by-id, if udev made one
    std::string vendor;   // USB idVendor, idProduct and serial of the adapter,
    std::string product;  // from sysfs (serial may be empty: many adapters
    std::string serial;   // have none)
    // Where the adapter sits on the USB bus ("1-1.2"): without a serial it is
    // only followed when it comes back in the same socket, since a twin
    // adapter elsewhere would look the same.
    std::string usbPath;
    bool Known() const { return !byId.empty() || (!vendor.empty() && !product.empty()); }
};

// Roots of sysfs and of the device directory: "/sys" and "/dev", or the
// directories named by CELSIVA_SYSFS_ROOT and CELSIVA_DEV_ROOT (tests).
std::string SysfsRoot();
std::string DevRoot();

// The identity of the adapter that devicePath (a node or a link to one) opens
// now; empty when the device is missing or not a USB adapter. The tty is
// found under sysRoot/class/tty by the name whose node under devRoot is the
// same device.
PortIdentity IdentifyPort(const std::string& devicePath, const std::string& sysRoot, const std::string& devRoot);

// When the device directory and its serial/by-id directory last changed: a
// node or a by-id link that comes or goes changes them. Equal settled stamps
// mean that no adapter came or went in between, so a search for one that
// found nothing would find nothing again. A stamp is settled once both
// changes are over two seconds old: the file system keeps times in coarse
// ticks, so two changes close together may leave the same time behind.
struct DeviceDirsStamp {
    std::int64_t devNs = -1;   // -1: the directory is missing
    std::int64_t byIdNs = -1;
    bool settled = false;
    bool operator==(const DeviceDirsStamp& o) const { return devNs == o.devNs && byIdNs == o.byIdNs; }
};
DeviceDirsStamp StampDeviceDirs(const std::string& devRoot);

// The path under which the adapter can be opened now: its by-id link when it
// has one, otherwise the node of the one tty whose USB vendor, product and
// serial match. Empty when it is not there, or when several adapters match
// an identity without a serial.
std::string FindPortNode(const PortIdentity& id, const std::string& sysRoot, const std::string& devRoot);
