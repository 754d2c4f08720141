// The receive thread: owns the open port while the link runs, moves received
// bytes into the ring and sends queued requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <wx/thread.h>

class MyThread_UART_Rx : public wxThread {
public:
    // A detached thread for one link: it keeps the port and line speed it was
    // made with, and belongs to the link epoch current at its creation. It
    // counts itself in g_rxThreadsAlive until it is destroyed.
    MyThread_UART_Rx(std::uint8_t port, std::uint32_t baud);
    ~MyThread_UART_Rx() override;

    // Pause protocol, GUI side. The pause takes effect between two passes:
    // IsPausedAtBoundary() turns true only once the thread has stopped touching
    // the ring, and WaitPaused() gives up after timeoutMs instead of spinning.
    void RequestPause();
    bool IsPausedAtBoundary() const;
    bool WaitPaused(int timeoutMs);
    void ResumeFromPause();

    void Poll();  // one pass
    void FlushTransmit();

    // Longest wait of one idle pass on an open port, and between two attempts
    // to reopen a port that is gone. A pause request or a queued request waits
    // at most this long before the thread sees it.
    static constexpr int kIdleWaitMs = 4;
    static constexpr int kReopenDelayMs = 20;

    // Kernel id of the running thread (0 before it runs), for diagnostics.
    long KernelThreadId() const { return kernelTid_.load(); }

    // Owned by the receive thread.
    bool finished = false;  // closed its port and leaves its loop
    bool portOpen = false;  // its own Open has succeeded

protected:
    ExitCode Entry() override;

private:
    bool StillWanted() const;
    void HonourPause();
    void WaitForWork(int ms);
    void AppendToRing(const unsigned char* bytes, std::uint32_t count);

    const std::uint8_t port_;
    const std::uint32_t baud_;
    const unsigned epoch_;
    std::atomic<long> kernelTid_{0};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> paused_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseCv_;
};
