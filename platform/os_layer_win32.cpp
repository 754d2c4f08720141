// The operating-system layer on Windows: the Win32 serial calls, the tick
// count and Sleep. A port's "descriptor" is its HANDLE: Windows keeps kernel
// handles within 32 significant bits, so an int holds one and -1 stays
// INVALID_HANDLE_VALUE.
#include "platform/os_layer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <windows.h>

#include "platform/win32.h"

namespace {

HANDLE H(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
int Fd(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }


thread_local int g_lastOpenErrno = 0;
std::atomic<TtyOpenHook> g_openHook{nullptr};

// A COM port another program holds answers "access denied": busy.
int PortErrnoOf(DWORD err) { return err == ERROR_ACCESS_DENIED ? EBUSY : ErrnoOf(err); }

int Fail(HANDLE h, int err) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    g_lastOpenErrno = err;
    return -1;
}

// The device control block for the requested framing; false when the
// settings cannot be expressed (the driver would refuse them too). The
// parity and stop-bit numbers are the driver's own.
bool ApplySettings(DCB& dcb, const TtyLineSettings& s) {
    if (s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2) return false;
    if (s.stopBits == 1 && s.byteSize != 5) return false;
    dcb.BaudRate = s.baud;
    dcb.ByteSize = s.byteSize;
    dcb.Parity = s.parity;
    dcb.StopBits = s.stopBits;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != 0;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    switch (s.flowMode) {
        case 0:
            dcb.fOutxCtsFlow = FALSE;
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            dcb.fOutX = dcb.fInX = FALSE;
            break;
        case 1:
            dcb.fOutxCtsFlow = TRUE;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            dcb.fOutX = dcb.fInX = FALSE;
            break;
        case 2:
            dcb.fOutxCtsFlow = FALSE;
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            dcb.fOutX = dcb.fInX = TRUE;
            break;
        default:
            break;  // as the port had it
    }
    return true;
}

// How long a write may take nothing before the line counts as stuck.
constexpr DWORD kStallMs = 5000;

}  // namespace

std::uint32_t TickCount() { return GetTickCount(); }

std::uint64_t MonotonicMicros() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart / frequency * 1000000 +
                                      now.QuadPart % frequency * 1000000 / frequency);
}

void SleepMs(std::uint32_t ms) { Sleep(ms); }

long CurrentThreadId() { return static_cast<long>(GetCurrentThreadId()); }

namespace {
// A thread's handle is signalled once the thread has ended, after every
// clean-up that runs on it. (MinGW's runtime frees a thread's thread_local
// storage before it destroys the objects in it, so no object there can tell.)
class Win32ThreadEnd : public ThreadEndWatch {
public:
    explicit Win32ThreadEnd(HANDLE h) : h_(h) {}
    ~Win32ThreadEnd() override {
        if (h_ != nullptr) CloseHandle(h_);
    }
    Win32ThreadEnd(const Win32ThreadEnd&) = delete;
    Win32ThreadEnd& operator=(const Win32ThreadEnd&) = delete;
    // Without a handle nothing can be waited for: counted as ended.
    bool Ended() const override { return h_ == nullptr || WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

private:
    HANDLE h_;
};
}  // namespace

std::shared_ptr<ThreadEndWatch> WatchCurrentThreadEnd() {
    return std::make_shared<Win32ThreadEnd>(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
}

// COMn is the system's own name; the "\\.\" form also reaches COM10 and up.
std::string ComDevicePath(int comNumber) {
    if (comNumber < 1 || comNumber > 255) return std::string();
    return "\\\\.\\COM" + std::to_string(comNumber);
}

int LastOpenErrno() { return g_lastOpenErrno; }
void SetLastOpenErrno(int err) { g_lastOpenErrno = err; }
void SetTtyOpenHook(TtyOpenHook hook) { g_openHook = hook; }

int TtyOpen(const std::string& path, const TtyLineSettings& settings) {
    if (path.empty()) return Fail(INVALID_HANDLE_VALUE, ENODEV);
    if (const TtyOpenHook hook = g_openHook.load()) hook(path.c_str());
    // No sharing: a COM port is exclusive on Windows anyway, and a second
    // open here must fail just the same.
    const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(h, PortErrnoOf(GetLastError()));
    if (GetFileType(h) != FILE_TYPE_CHAR) return Fail(h, ENOTTY);

    SetupComm(h, 4096, 4096);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return Fail(h, ENOTTY);
    if (!ApplySettings(dcb, settings)) return Fail(h, EINVAL);
    if (!SetCommState(h, &dcb)) return Fail(h, EINVAL);

    // Reads return at once with what is there; a write that takes nothing
    // for kStallMs gives up.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kStallMs;
    if (!SetCommTimeouts(h, &timeouts)) return Fail(h, EINVAL);

    // DTR held off. Some drivers (and Wine on a pseudo-terminal) refuse
    // this, which does no harm.
    EscapeCommFunction(h, CLRDTR);

    PurgeComm(h, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
    g_lastOpenErrno = 0;
    return Fd(h);
}

int TtyClose(int fd) {
    if (fd < 0) return -1;
    PurgeComm(H(fd), PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
    return CloseHandle(H(fd)) ? 0 : -1;
}

int TtyInputWaiting(int fd) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (fd < 0 || !ClearCommError(H(fd), &errors, &stat)) return -1;
    return static_cast<int>(stat.cbInQue);
}

long TtyRead(int fd, void* buffer, std::size_t count) {
    if (count == 0) return 0;
    DWORD got = 0;
    const DWORD want = count > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(count);
    if (!ReadFile(H(fd), buffer, want, &got, nullptr)) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(got);
}

bool TtyWriteAll(int fd, const void* buffer, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        const DWORD chunk = count > 65536 ? 65536 : static_cast<DWORD>(count);
        const std::uint32_t start = TickCount();
        DWORD written = 0;
        if (!WriteFile(H(fd), p, chunk, &written, nullptr)) return false;
        // A short count after the time-out means a stuck line. Returned
        // sooner, the driver took everything: Wine reports 0 bytes written
        // for a write that did reach the device, so the count is not trusted.
        if (written < chunk) {
            if (TickCount() - start >= kStallMs) return false;
            written = chunk;
        }
        p += written;
        count -= written;
    }
    return true;
}

// The serial driver has no wait that a second event can end without
// overlapped I/O, so a quiet line is looked at in short steps, each a wait
// on the wake-up event: a step is as long as a reply may sit unread.
TtyWait TtyWaitInput(int fd, int timeoutMs, int wakeFd) {
    constexpr int kStepMs = 10;
    if (fd < 0) return TtyWait::kHangUp;
    if (timeoutMs < 0) timeoutMs = 0;
    const std::uint32_t start = TickCount();
    for (;;) {
        const int waiting = TtyInputWaiting(fd);
        if (waiting < 0) return TtyWait::kHangUp;
        if (waiting > 0) return TtyWait::kReady;
        const std::uint32_t spent = TickCount() - start;
        if (spent >= static_cast<std::uint32_t>(timeoutMs)) return TtyWait::kTimeout;
        const int left = timeoutMs - static_cast<int>(spent);
        const DWORD step = static_cast<DWORD>(left < kStepMs ? left : kStepMs);
        if (wakeFd >= 0) {
            if (WaitForSingleObject(H(wakeFd), step) == WAIT_OBJECT_0) {
                // Input and a hang-up are told first.
                const int again = TtyInputWaiting(fd);
                if (again < 0) return TtyWait::kHangUp;
                return again > 0 ? TtyWait::kReady : TtyWait::kWoken;
            }
        } else {
            Sleep(step);
        }
    }
}

// A manual-reset event: signalled until cleared, however often it is set.
int WakeFdOpen() {
    const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return h == nullptr ? -1 : Fd(h);
}

void WakeFdSignal(int wakeFd) {
    if (wakeFd >= 0) SetEvent(H(wakeFd));
}

void WakeFdClear(int wakeFd) {
    if (wakeFd >= 0) ResetEvent(H(wakeFd));
}

void WakeFdClose(int wakeFd) {
    if (wakeFd >= 0) CloseHandle(H(wakeFd));
}

// COM names are case-blind, and "\\.\COM3" is COM3.
std::string RealDevicePath(const std::string& path) {
    std::string p = path;
    if (p.rfind("\\\\.\\", 0) == 0) p = p.substr(4);
    for (char& c : p)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return p;
}

// ---------------------------------------------------------------------------
// Windows keeps a USB adapter's COM number across replugs, so a link follows
// its COM name and no adapter identity is needed.

std::string SysfsRoot() { return std::string(); }
std::string DevRoot() { return std::string(); }

PortIdentity IdentifyPort(const std::string&, const std::string&, const std::string&) { return PortIdentity(); }

// Never settled: nothing here tells that no adapter came or went.
DeviceDirsStamp StampDeviceDirs(const std::string&) { return DeviceDirsStamp(); }

std::string FindPortNode(const PortIdentity&, const std::string&, const std::string&) { return std::string(); }
