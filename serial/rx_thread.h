// The receive thread: owns the open port while the link runs, moves received
// bytes into the ring and sends queued requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <wx/thread.h>

class MyThread_UART_Rx : public wxThread {
public:
    MyThread_UART_Rx();
    ~MyThread_UART_Rx() override;

    // Pause protocol, GUI side. The pause takes effect between two passes:
    // IsPausedAtBoundary() turns true only once the thread has stopped touching
    // the ring, and WaitPaused() gives up after timeoutMs instead of spinning.
    void RequestPause();
    bool IsPausedAtBoundary() const;
    bool WaitPaused(int timeoutMs);
    void ResumeFromPause();

    void Poll();         // one pass
    void FlushTransmit();

    bool finished = false;  // closed its port and leaves its loop
    bool portOpen = false;  // its own Open has succeeded

protected:
    ExitCode Entry() override;

private:
    bool StillWanted() const;
    void HonourPause();

    unsigned epoch_;
    bool firstPass_ = true;
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> paused_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseCv_;
};
