#include "serial/link.h"

#include <cstring>

#include "app/shared_state.h"
#include "app/timery.h"
#include "data/recording_ui.h"
#include "serial/obsluga_uart.h"
#include "serial/os_layer.h"
#include "serial/rx_thread.h"

namespace {

// A pass takes a few milliseconds; this much means the thread is stuck (a
// write that does not return), and the caller is better off without the pause.
constexpr int kPauseTimeoutMs = 500;

// What a full ring of noise keeps: more than one whole reply (about 110 bytes).
constexpr std::size_t kKeptOfFullRing = 256;

// The thread held by PauseLink and the link it belongs to. GUI thread only.
MyThread_UART_Rx* s_pausedThread = nullptr;
unsigned s_pausedEpoch = 0;

}  // namespace

bool StartLink(std::uint8_t port, int baudIndex) {
    RecordingStartLink();
    unsigned char* const tx = g_txBuffer;
    g_txBase = tx;
    g_sendPos = tx;
    g_fillPos = tx;
    unsigned char* const ring = g_rxRing;
    g_ringStart = ring;
    g_readPos = ring;
    g_writePos = ring;
    ring[0] = 0;

    // The drain timer resets the ring positions when it starts, so start it
    // while no thread can be writing there yet.
    Timery().StartDrainTimer(50);

    // The flag goes up here, not in the thread: a stop that comes before the
    // thread's first pass must not be undone by it. The epoch tells the new
    // thread apart from any older one still finishing.
    g_linkEpoch.fetch_add(1);
    auto* thread = new MyThread_UART_Rx(port, kBaudRates[baudIndex & 7]);
    g_linkActive = true;
    g_rxThread = thread;
    if (thread->Create() != wxTHREAD_NO_ERROR) {
        EndLink();
        delete thread;  // never started, so not self-deleting
        Timery().StopDrainTimer();
        return false;
    }
    thread->SetPriority(0);
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        EndLink();
        thread->Delete();  // created but not running: lets it end and delete itself
        Timery().StopDrainTimer();
        return false;
    }
    return true;
}

void EndLink() {
    g_linkActive = false;
    g_linkEpoch.fetch_add(1);
    g_rxThread = nullptr;
    // The thread closes its port now rather than at the end of its idle sleep.
    MyThread_UART_Rx::WakeAll();
}

bool WaitForReceiveThreads(int timeoutMs) {
    const std::uint32_t start = TickCount();
    while (g_rxThreadsAlive.load() > 0) {
        if (TickCount() - start >= static_cast<std::uint32_t>(timeoutMs)) return false;
        SleepMs(2);
    }
    return true;
}

void EndLinkAndWait(int sleepMs) {
    EndLink();
    SleepMs(static_cast<std::uint32_t>(sleepMs));
    WaitForReceiveThreads(2000);
}

bool PauseLink() {
    if (!g_linkActive.load()) return false;
    MyThread_UART_Rx* const thread = g_rxThread.load();
    if (thread == nullptr) return false;
    thread->RequestPause();
    if (!thread->WaitPaused(kPauseTimeoutMs)) {
        thread->ResumeFromPause();
        return false;
    }
    s_pausedThread = thread;
    s_pausedEpoch = g_linkEpoch.load();
    return true;
}

void ResumeLink() {
    MyThread_UART_Rx* const thread = s_pausedThread;
    s_pausedThread = nullptr;
    // A link ended meanwhile has let its thread go already (it may be gone).
    if (thread != nullptr && g_linkActive.load() && g_linkEpoch.load() == s_pausedEpoch) thread->ResumeFromPause();
}

std::size_t ParseCollectedReplies(const unsigned char* bytes, std::size_t count) {
    std::size_t used = 0;
    while (used < count) {
        const unsigned char* const rest = bytes + used;
        const std::size_t left = count - used;
        std::size_t consumed = 0;
        if (ObslugaUART().ParseReply(rest, static_cast<std::uint32_t>(left), &consumed)) {
            used += (consumed == 0 || consumed > left) ? left : consumed;
            continue;
        }
        const void* zero = std::memchr(rest, 0, left);
        if (zero == nullptr) break;  // an unfinished reply: keep it for the next tick
        used = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) + 1;
    }
    return used;
}

void ObslugaUART::QueueRequest() {
    unsigned char* const base = g_txBase.load();
    if (base == nullptr) return;  // no link was ever started
    if (g_fillPos.load() != g_sendPos.load()) return;  // one request still waits; drop this one
    g_sendPos = base;
    g_fillPos = base;
    std::memcpy(base, kMeasureRequest, sizeof kMeasureRequest);
    g_fillPos = base + sizeof kMeasureRequest;
    if (g_linkActive.load()) {
        MyThread_UART_Rx* const thread = g_rxThread.load();
        if (thread != nullptr) thread->Wake();  // the request goes out now
    }
}

void ObslugaUART::DrainReceived() {
    if (!g_linkActive.load()) return;
    unsigned char* const start = g_ringStart.load();
    if (start == nullptr) return;
    // The pause is asked for also when the ring looks empty: the thread, idle
    // between drains, first collects what the port has received.
    if (!PauseLink()) return;
    if (g_writePos.load() == g_readPos.load()) {
        ResumeLink();  // nothing new
        return;
    }

    const long collected = g_writePos.load() - start;
    const std::size_t count = collected > 0 ? static_cast<std::size_t>(collected) : 0;
    std::size_t used = count > 0 ? ParseCollectedReplies(start, count) : 0;
    // A full ring without a complete reply holds line noise; the thread cannot
    // add to it, so give up all but the newest bytes, where a reply may begin.
    if (used == 0 && count >= static_cast<std::size_t>(kRingCapacity)) used = count - kKeptOfFullRing;
    // Whatever follows the last complete reply is the beginning of the next
    // one: move it to the front, where the next tick goes on from.
    const std::size_t kept = count - used;
    if (kept > 0 && used > 0) std::memmove(start, start + used, kept);
    if (kept == 0) start[0] = 0;
    g_readPos = start;
    g_writePos = start + kept;

    ResumeLink();
}
