// The operating-system layer: clock, sleep and the serial device calls. The
// only file that talks to termios, poll and the clock directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Milliseconds from an arbitrary start; differences are taken in unsigned
// 32-bit arithmetic, so the wrap does no harm.
std::uint32_t TickCount();
void SleepMs(std::uint32_t ms);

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

// Why the latest TtyOpen (or CComm::Open) failed, as an errno value: ENOENT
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
// unplugged, pty closed) and holds no unread bytes.
enum class TtyWait { kReady, kTimeout, kHangUp };
TtyWait TtyWaitInput(int fd, int timeoutMs);
