#include "serial/link.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os_layer.h"
#include "serial/rx_thread.h"

const std::uint32_t kBaudRates[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

namespace {

// An idle thread reaches its pass boundary within a millisecond or so of the
// request; a busy one within its short wait on the port. A thread that takes
// longer is in a slow call (a write to a wedged adapter): the link does not
// wait for it, the drain takes the ring under the buffer lock instead.
constexpr int kPauseTimeoutMs = 5;

}  // namespace

Link::Link() : b_(std::make_shared<LinkBuffers>()) {}

Link::~Link() {
    End();
    // A receive thread still ending may yet signal the descriptor: it is
    // closed only once none is left (else it stays open with the buffers).
    if (b_->threadsAlive.load() > 0) return;
    const int fd = b_->drainWakeFd.exchange(-1);
    if (fd >= 0) WakeFdClose(fd);
}

void Link::NoteWait(std::uint64_t startUs) {
    const std::uint64_t waited = MonotonicMicros() - startUs;
    if (waited > longestWaitUs_) longestWaitUs_ = waited;
}

bool Link::Start(std::uint8_t port, std::uint32_t baud, const std::string& devicePath) {
    LinkBuffers& b = *b_;
    {
        // A thread of an earlier link still in a slow call must find the
        // epoch changed before the buffers are this link's.
        std::lock_guard<std::mutex> lock(b.bufferMutex);
        b.epoch.fetch_add(1);
        unsigned char* const tx = b.txBuffer;
        b.txBase = tx;
        b.sendPos = tx;
        b.fillPos = tx;
        unsigned char* const ring = b.rxRing;
        b.ringStart = ring;
        b.readPos = ring;
        b.writePos = ring;
        ring[0] = 0;
        b.lineDown = false;
    }
    b.drainSignalled = false;  // an older link's signal never led to a drain

    // The flag goes up here, not in the thread: a stop that comes before the
    // thread's first pass must not be undone by it. The epoch, bumped above,
    // tells the new thread apart from any older one still finishing.
    auto* thread = new MyThread_UART_Rx(b_, port, baud, devicePath);
    b.linkActive = true;
    b.rxThread = thread;
    if (thread->Create() != wxTHREAD_NO_ERROR) {
        End();
        delete thread;  // never started, so not self-deleting
        return false;
    }
    // No SetPriority: the thread keeps normal priority, so a busy machine does not make it lose bytes.
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        End();
        thread->Delete();  // created but not running: lets it end and delete itself
        return false;
    }
    return true;
}

bool Link::End() {
    LinkBuffers& b = *b_;
    const bool wasActive = b.linkActive.load();
    {
        // Once this returns, no receive thread touches the ring or the
        // transmit buffer: each checks the epoch under the same lock.
        std::lock_guard<std::mutex> lock(b.bufferMutex);
        b.linkActive = false;
        b.epoch.fetch_add(1);
    }
    b.rxThread = nullptr;
    pausedThread_ = nullptr;
    // The thread closes its port now rather than at the end of its idle sleep.
    MyThread_UART_Rx::WakeAll(b);
    return wasActive;
}

std::size_t Link::SystemThreadsLeft() const {
    std::lock_guard<std::mutex> lock(b_->systemThreadsMutex);
    std::vector<std::shared_ptr<ThreadEndWatch>>& threads = b_->systemThreads;
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const auto& t) { return t->Ended(); }),
                  threads.end());
    return threads.size();
}

bool Link::WaitForThreads(int timeoutMs) const {
    const std::uint32_t start = TickCount();
    while (b_->threadsAlive.load() > 0 || SystemThreadsLeft() > 0) {
        if (TickCount() - start >= static_cast<std::uint32_t>(timeoutMs)) return false;
        SleepMs(2);
    }
    return true;
}

bool Link::Pause() {
    if (!b_->linkActive.load()) return false;
    MyThread_UART_Rx* const thread = b_->rxThread.load();
    if (thread == nullptr) return false;
    const std::uint64_t start = MonotonicMicros();
    if (thread->InSlowCall()) {
        NoteWait(start);
        return false;
    }
    thread->RequestPause();
    const bool paused = thread->WaitPaused(kPauseTimeoutMs);
    if (!paused) thread->ResumeFromPause();
    NoteWait(start);
    if (!paused) return false;
    pausedThread_ = thread;
    pausedEpoch_ = b_->epoch.load();
    return true;
}

void Link::Resume() {
    MyThread_UART_Rx* const thread = pausedThread_;
    pausedThread_ = nullptr;
    // A link ended meanwhile has let its thread go already (it may be gone).
    if (thread != nullptr && b_->linkActive.load() && b_->epoch.load() == pausedEpoch_) thread->ResumeFromPause();
}

void Link::QueueRequest(const unsigned char* bytes, std::size_t count) {
    LinkBuffers& b = *b_;
    unsigned char* const base = b.txBase.load();
    if (base == nullptr) return;  // no link was ever started
    if (b.fillPos.load() != b.sendPos.load()) return;  // one request still waits; drop this one
    count = std::min<std::size_t>(count, kBufferSize);
    b.sendPos = base;
    b.fillPos = base;
    std::memcpy(base, bytes, count);
    b.fillPos = base + count;
    if (b.linkActive.load()) {
        MyThread_UART_Rx* const thread = b.rxThread.load();
        if (thread != nullptr) thread->Wake();  // the request goes out now
    }
}

void Link::DropReceived() { b_->writePos = b_->ringStart.load(); }

int Link::DrainWakeFd() {
    if (b_->drainWakeFd.load() < 0) b_->drainWakeFd = WakeFdOpen();
    return b_->drainWakeFd.load();
}

void Link::ClearDrainWanted() {
    const int wakeFd = b_->drainWakeFd.load();
    if (wakeFd < 0) return;
    WakeFdClear(wakeFd);
    b_->drainSignalled = false;
}

// The ring is held only for the copy: the thread goes on taking bytes while
// the replies are parsed and stored.
bool Link::TakeReceived(std::string& out) {
    LinkBuffers& b = *b_;
    unsigned char* const start = b.ringStart.load();
    if (start == nullptr) return false;
    // The pause is asked for also when the ring looks empty: the thread, idle
    // between drains, first collects what the port has received. A thread
    // that cannot pause at once is in a slow call and appends nothing; the
    // ring is then taken under the buffer lock, held by a thread only while
    // it copies bytes. So is it while the device sends: the thread then takes
    // bytes as they come and has nothing to collect first, and a pause would
    // only cost both threads a sleep and a wake-up on every tick.
    std::unique_lock<std::mutex> held(b.bufferMutex, std::defer_lock);
    MyThread_UART_Rx* const thread = b.rxThread.load();
    // Nor is there anything to collect first while the thread has no line
    // (the adapter is out): a pause would only wake it on every tick.
    const bool sending = thread != nullptr && (thread->TakesBytesAsTheyCome() || !thread->HasLine());
    if (sending || !Pause()) {
        // Held only while a thread copies bytes; should that thread have been
        // preempted right there, the next tick tries again.
        const std::uint64_t waitStart = MonotonicMicros();
        const bool taken = held.try_lock();
        NoteWait(waitStart);
        if (!taken || !b.linkActive.load()) return false;
    }
    const long collected = b.writePos.load() - start;
    if (collected > 0) out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(collected));
    start[0] = 0;
    b.readPos = start;
    b.writePos = start;
    Resume();
    // A thread that found the ring full waits for this room; at a high rate
    // it would otherwise wait out its idle sleep on every ring.
    if (held.owns_lock()) held.unlock();
    if (collected >= kRingCapacity && thread != nullptr && b.linkActive.load()) thread->Wake();
    return collected > 0;
}
