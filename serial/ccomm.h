// The serial-port driver. Each CComm object owns at most one open port, its
// own descriptor: whoever holds the link holds the object (the search while it
// probes, the receive thread while the link runs), so no one can close or
// overwrite another owner's port. The destructor closes a port still open.
#pragma once

#include <cstdint>

class CComm {
public:
    CComm() = default;
    virtual ~CComm();
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;

    bool Open(std::uint8_t port, std::uint32_t baud, std::uint8_t byteSize, std::uint8_t parity,
              std::uint8_t stopBits, std::uint8_t flowMode);
    // Opens a device by its path (a port followed to its new node after a
    // replug); the same settings and rules as Open.
    bool OpenPath(const char* path, std::uint32_t baud, std::uint8_t byteSize, std::uint8_t parity,
                  std::uint8_t stopBits, std::uint8_t flowMode);
    int Close();
    bool Write(const void* buffer, std::uint16_t length);
    std::uint32_t ReadAvailable(void* buffer, std::uint32_t maxCount);
    std::uint16_t ReadWithTimeout(void* buffer, std::uint16_t maxCount, std::uint32_t timeoutMs);
    std::uint8_t ReadByte(std::uint32_t& count);
    bool WriteByte(std::uint8_t byte);
    bool WriteLine(const char* text, bool addTerminator, bool crOnly);
    void DiscardInput();
    bool SendAndWait(const char* command, const char* pattern, std::uint32_t timeoutMs);

    // Waits at most timeoutMs for input on the open port, so a polling caller
    // need not spin. Returns kHangUp once the line is gone (device unplugged,
    // pty closed) and for every call after that until the port is reopened.
    // A signalled wake-up descriptor (WakeFdOpen) ends the wait as kWoken.
    enum WaitResult { kReady, kTimeout, kHangUp, kWoken };
    WaitResult WaitInput(int timeoutMs, int wakeFd = -1);

    bool IsOpen() const { return fd_ >= 0; }

private:
    bool AwaitInput(std::uint32_t start, std::uint32_t timeoutMs);

    int fd_ = -1;
    bool hungUp_ = false;  // the open line has hung up; cleared by Open and Close
};
