#include "serial/rx_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "app/shared_state.h"
#include "serial/ccomm.h"

namespace {
// Most bytes taken from the port in one pass.
constexpr std::uint32_t kMaxReadPerPass = 255;
}  // namespace

MyThread_UART_Rx::MyThread_UART_Rx(std::uint8_t port, std::uint32_t baud)
    : wxThread(wxTHREAD_DETACHED), port_(port), baud_(baud), epoch_(g_linkEpoch.load()) {
    g_rxThreadsAlive.fetch_add(1);
}

MyThread_UART_Rx::~MyThread_UART_Rx() {
    // The port is closed by now (or was never opened): the GUI may hand the
    // port to the next owner as soon as this count drops.
    g_rxThreadsAlive.fetch_sub(1);
}

// The link this thread serves is still the current one and still wanted. A
// newer link (or a stop) bumps the epoch, so a thread that has not yet seen
// the flag go down never mistakes a newer link's flag for its own.
bool MyThread_UART_Rx::StillWanted() const { return g_linkActive.load() && g_linkEpoch.load() == epoch_; }

wxThread::ExitCode MyThread_UART_Rx::Entry() {
    kernelTid_ = static_cast<long>(syscall(SYS_gettid));
    while (!finished && !TestDestroy()) {
        HonourPause();
        Poll();
    }
    return nullptr;
}

void MyThread_UART_Rx::RequestPause() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        pauseRequested_ = true;
    }
    pauseCv_.notify_all();
}

bool MyThread_UART_Rx::IsPausedAtBoundary() const { return paused_.load(); }

bool MyThread_UART_Rx::WaitPaused(int timeoutMs) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    return pauseCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return paused_.load(); });
}

void MyThread_UART_Rx::ResumeFromPause() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        pauseRequested_ = false;
    }
    pauseCv_.notify_all();
}

// Pass boundary: the ring is not being touched here, so a requested pause is
// acknowledged and held until the GUI resumes. The wait wakes now and then so
// that a link ended without a resume still lets the thread go.
void MyThread_UART_Rx::HonourPause() {
    if (!pauseRequested_.load()) return;
    std::unique_lock<std::mutex> lock(pauseMutex_);
    paused_ = true;
    pauseCv_.notify_all();
    while (pauseRequested_.load() && StillWanted()) pauseCv_.wait_for(lock, std::chrono::milliseconds(50));
    paused_ = false;
}

// Sleeps up to ms, but wakes at once for a pause request.
void MyThread_UART_Rx::WaitForWork(int ms) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return pauseRequested_.load(); });
}

void MyThread_UART_Rx::AppendToRing(const unsigned char* bytes, std::uint32_t count) {
    if (count == 0) return;
    unsigned char* const start = g_ringStart.load();
    unsigned char* pos = g_writePos.load();
    for (std::uint32_t i = 0; i < count; ++i) {
        *pos++ = bytes[i];
        if (pos == start + kBufferSize) pos = start;  // a full ring overwrites from the start
    }
    g_writePos.store(pos);
}

void MyThread_UART_Rx::Poll() {
    CComm comm;
    if (!portOpen) {
        if (!StillWanted()) {
            finished = true;  // no port to close
            return;
        }
        portOpen = comm.Open(port_, baud_, 8, 0, 0, 0);
        // The port is missing or busy (device unplugged): try again a little
        // later rather than hammer the system with opens.
        if (!portOpen) WaitForWork(kReopenDelayMs);
        return;
    }

    unsigned char local[kBufferSize];
    std::uint32_t received = comm.ReadAvailable(local, kMaxReadPerPass);
    AppendToRing(local, received);

    const bool queued = g_fillPos.load() != g_sendPos.load();
    if (queued) FlushTransmit();

    if (!StillWanted()) {
        comm.Close();
        portOpen = false;
        finished = true;
        return;
    }

    if (received == 0 && !queued && comm.WaitInput(kIdleWaitMs) == CComm::kHangUp) {
        // The line is gone. Keep whatever was still queued, give the port
        // back and reopen it on later passes, so readings resume on replug.
        received = comm.ReadAvailable(local, kMaxReadPerPass);
        AppendToRing(local, received);
        comm.Close();
        portOpen = false;
        WaitForWork(kReopenDelayMs);
    }
}

void MyThread_UART_Rx::FlushTransmit() {
    unsigned char* const send = g_sendPos.load();
    const long count = g_fillPos.load() - send;
    if (count > 0) CComm().Write(send, static_cast<std::uint16_t>(count));
    // Marks the buffer empty only after the write has returned, so the GUI
    // never refills bytes that are still being sent.
    g_fillPos.store(send);
}
