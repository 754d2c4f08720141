// The serial-port driver. The one open port of the process is class-wide, so
// callers use short-lived CComm objects and the port stays open between them.
#pragma once

#include <cstdint>

class CComm {
public:
    virtual ~CComm() {}

    bool Open(std::uint8_t port, std::uint32_t baud, std::uint8_t byteSize, std::uint8_t parity,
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
    enum WaitResult { kReady, kTimeout, kHangUp };
    WaitResult WaitInput(int timeoutMs);

    static bool IsOpen();
};
