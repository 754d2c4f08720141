#include "serial/ccomm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/os_layer.h"

namespace {

int RemainingMs(std::uint32_t start, std::uint32_t timeoutMs) {
    const std::uint32_t spent = TickCount() - start;
    if (spent >= timeoutMs) return 0;
    const std::uint32_t left = timeoutMs - spent;
    return left > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

}  // namespace

CComm::~CComm() { Close(); }

// Waits for input within the time left. False when there is no point in
// waiting any longer: time is up or the line is gone.
bool CComm::AwaitInput(std::uint32_t start, std::uint32_t timeoutMs) {
    const int left = RemainingMs(start, timeoutMs);
    if (left <= 0) return false;
    switch (TtyWaitInput(fd_, left)) {
        case TtyWait::kReady: return true;
        case TtyWait::kTimeout: return false;
        case TtyWait::kHangUp:
            hungUp_ = true;
            return false;
        case TtyWait::kWoken: return false;  // not asked for here
    }
    return false;
}

bool CComm::Open(std::uint8_t port, std::uint32_t baud, std::uint8_t byteSize,
                 std::uint8_t parity, std::uint8_t stopBits, std::uint8_t flowMode) {
    if (port == 0) {
        SetLastOpenErrno(ENODEV);
        return false;
    }
    return OpenPath(ComDevicePath(port).c_str(), baud, byteSize, parity, stopBits, flowMode);
}

bool CComm::OpenPath(const char* path, std::uint32_t baud, std::uint8_t byteSize, std::uint8_t parity,
                     std::uint8_t stopBits, std::uint8_t flowMode) {
    // Callers close first; an Open over a held port would lose its handle.
    if (fd_ >= 0) {
        SetLastOpenErrno(EBUSY);
        return false;
    }
    TtyLineSettings s;
    s.baud = baud;
    s.byteSize = byteSize;
    s.parity = parity;
    s.stopBits = stopBits;
    s.flowMode = flowMode;
    const int fd = TtyOpen(path != nullptr ? std::string(path) : std::string(), s);
    if (fd < 0) return false;
    hungUp_ = false;
    fd_ = fd;
    return true;
}

int CComm::Close() {
    const int fd = fd_;
    fd_ = -1;
    hungUp_ = false;
    if (fd < 0) return -1;
    return TtyClose(fd);
}

bool CComm::Write(const void* buffer, std::uint16_t length) {
    const int fd = fd_;
    if (fd < 0 || (buffer == nullptr && length > 0)) return false;
    return TtyWriteAll(fd, buffer, length);
}

std::uint32_t CComm::ReadAvailable(void* buffer, std::uint32_t maxCount) {
    const int fd = fd_;
    if (fd < 0 || buffer == nullptr) return 0;
    // The line never blocks a read (no minimum count, no time), so one read
    // takes what the port holds, up to maxCount: no separate question of how
    // much is there. A line that hung up reads as nothing (or EIO) and shows
    // its hang-up to the next wait.
    const long got = TtyRead(fd, buffer, maxCount);
    if (got < 0 && errno == EIO) hungUp_ = true;
    return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

std::uint8_t CComm::ReadByte(std::uint32_t& count) {
    count = 0;
    const int fd = fd_;
    if (fd < 0) return 0;
    unsigned char b = 0;
    const long got = TtyRead(fd, &b, 1);
    if (got < 0 && errno == EIO) hungUp_ = true;
    if (got != 1) return 0;
    count = 1;
    return b;
}

std::uint16_t CComm::ReadWithTimeout(void* buffer, std::uint16_t maxCount, std::uint32_t timeoutMs) {
    if (buffer == nullptr || maxCount == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::memset(out, 0, maxCount);
    const int fd = fd_;
    if (fd < 0) return 0;

    const std::uint32_t start = TickCount();
    std::uint16_t got = 0;
    // Collect until maxCount bytes have come or the time is up, sleeping in
    // poll between arrivals. A line that hangs up ends the wait early with
    // what has come, since nothing more can arrive.
    while (TickCount() - start < timeoutMs) {
        const long r = TtyRead(fd, out + got, maxCount - got);
        if (r > 0) {
            got = static_cast<std::uint16_t>(got + r);
            if (got >= maxCount) break;
            continue;
        }
        if (r < 0 && errno == EIO) {
            hungUp_ = true;
            break;
        }
        if (!AwaitInput(start, timeoutMs)) break;
    }
    return got;
}

bool CComm::WriteByte(std::uint8_t byte) { return Write(&byte, 1); }

bool CComm::WriteLine(const char* text, bool addTerminator, bool crOnly) {
    const int fd = fd_;
    if (fd < 0 || text == nullptr) return false;
    bool ok = TtyWriteAll(fd, text, std::strlen(text));
    if (addTerminator) {
        ok = TtyWriteAll(fd, "\r", 1);
        if (!crOnly) ok = TtyWriteAll(fd, "\n", 1);
    }
    return ok;
}

void CComm::DiscardInput() {
    const int fd = fd_;
    if (fd < 0) return;
    unsigned char chunk[256];
    while (TtyRead(fd, chunk, sizeof chunk) > 0) {
    }
}

bool CComm::SendAndWait(const char* command, const char* pattern, std::uint32_t timeoutMs) {
    if (command == nullptr || pattern == nullptr) return false;
    const int fd = fd_;
    if (fd < 0) return false;

    // The answer window holds at most 255 bytes. The pattern is looked for in
    // every byte received so far, a zero byte among them included.
    unsigned char window[256] = {};
    const std::size_t patternLen = std::strlen(pattern);
    std::size_t got = 0;

    DiscardInput();
    WriteLine(command, true, true);

    const std::uint32_t start = TickCount();
    while (TickCount() - start < timeoutMs) {
        unsigned char b = 0;
        const long r = TtyRead(fd, &b, 1);
        if (r == 1) {
            window[got++] = b;
            if (std::search(window, window + got, pattern, pattern + patternLen) !=
                window + got)
                return true;
            if (got >= 255) return false;
            continue;
        }
        if (r < 0 && errno == EIO) {
            hungUp_ = true;
            return false;
        }
        if (!AwaitInput(start, timeoutMs)) break;
    }
    return false;
}

CComm::WaitResult CComm::WaitInput(int timeoutMs, int wakeFd) {
    const int fd = fd_;
    if (fd < 0 || hungUp_) return kHangUp;
    switch (TtyWaitInput(fd, timeoutMs, wakeFd)) {
        case TtyWait::kReady: return kReady;
        case TtyWait::kTimeout: return kTimeout;
        case TtyWait::kWoken: return kWoken;
        case TtyWait::kHangUp: break;
    }
    hungUp_ = true;
    return kHangUp;
}
