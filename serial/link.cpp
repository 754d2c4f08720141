#include "serial/link.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/engine.h"
#include "core/engine_parts.h"
#include "core/link_state.h"
#include "platform/os_layer.h"
#include "serial/reply_parser.h"
#include "serial/rx_thread.h"

namespace {

// An idle thread reaches its pass boundary within a millisecond or so of the
// request; a busy one within its short wait on the port. A thread that takes
// longer is in a slow call (a write to a wedged adapter): the engine does not
// wait for it, the drain takes the ring under the buffer lock instead.
constexpr int kPauseTimeoutMs = 5;

// What a full ring of noise keeps: more than one whole reply (about 110 bytes).
constexpr std::size_t kKeptOfFullRing = 256;

// The thread held by PauseLink and the link it belongs to. Driving thread only.
MyThread_UART_Rx* s_pausedThread = nullptr;
unsigned s_pausedEpoch = 0;

// Whether the observer was last told that the line is gone. Driving thread only.
bool s_toldLineDown = false;

std::uint64_t s_longestWaitUs = 0;

// Bytes taken from the ring that make no complete reply yet: the beginning of
// the next one, completed by later ticks. Driving thread only.
std::string s_pending;

void NoteWait(std::uint64_t startUs) {
    const std::uint64_t waited = MonotonicMicros() - startUs;
    if (waited > s_longestWaitUs) s_longestWaitUs = waited;
}

}  // namespace

bool StartLink(std::uint8_t port, int baudIndex, const std::string& devicePath) {
    EngineStartRecordingLink();
    {
        // A thread of an earlier link still in a slow call must find the
        // epoch changed before the buffers are this link's.
        std::lock_guard<std::mutex> lock(MyThread_UART_Rx::BufferMutex());
        g_linkEpoch.fetch_add(1);
        unsigned char* const tx = g_txBuffer;
        g_txBase = tx;
        g_sendPos = tx;
        g_fillPos = tx;
        unsigned char* const ring = g_rxRing;
        g_ringStart = ring;
        g_readPos = ring;
        g_writePos = ring;
        ring[0] = 0;
        g_lineDown = false;
    }
    s_pending.clear();
    s_toldLineDown = false;
    g_drainSignalled = false;  // an older link's signal never led to a drain

    EngineTimers* const timers = Engine::Instance().Timers();
    if (timers != nullptr) timers->StartDrainTicks(50);

    // The flag goes up here, not in the thread: a stop that comes before the
    // thread's first pass must not be undone by it. The epoch, bumped above,
    // tells the new thread apart from any older one still finishing.
    auto* thread = new MyThread_UART_Rx(port, kBaudRates[baudIndex & 7], devicePath);
    g_linkActive = true;
    g_rxThread = thread;
    if (thread->Create() != wxTHREAD_NO_ERROR) {
        EndLink();
        delete thread;  // never started, so not self-deleting
        if (timers != nullptr) timers->StopDrainTicks();
        return false;
    }
    // No SetPriority: the thread keeps normal priority, so a busy machine does not make it lose bytes.
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        EndLink();
        thread->Delete();  // created but not running: lets it end and delete itself
        if (timers != nullptr) timers->StopDrainTicks();
        return false;
    }
    EngineAlarmsLinkUp();
    return true;
}

void EndLink() {
    const bool wasActive = g_linkActive.load();
    {
        // Once this returns, no receive thread touches the ring or the
        // transmit buffer: each checks the epoch under the same lock.
        std::lock_guard<std::mutex> lock(MyThread_UART_Rx::BufferMutex());
        g_linkActive = false;
        g_linkEpoch.fetch_add(1);
    }
    g_rxThread = nullptr;
    s_pausedThread = nullptr;
    // The thread closes its port now rather than at the end of its idle sleep.
    MyThread_UART_Rx::WakeAll();
    if (wasActive) {
        if (EngineObserver* const observer = Engine::Instance().Observer()) observer->OnLinkEnded();
        EngineAlarmsLinkEnded();
    }
}

bool WaitForReceiveThreads(int timeoutMs) {
    const std::uint32_t start = TickCount();
    while (g_rxThreadsAlive.load() > 0 || MyThread_UART_Rx::SystemThreadsRunning() > 0) {
        if (TickCount() - start >= static_cast<std::uint32_t>(timeoutMs)) return false;
        SleepMs(2);
    }
    return true;
}

bool EndLinkAndWait(int sleepMs, int waitMs) {
    EndLink();
    SleepMs(static_cast<std::uint32_t>(sleepMs));
    return WaitForReceiveThreads(waitMs);
}

std::uint64_t LongestLinkWaitUs() { return s_longestWaitUs; }
void ResetLongestLinkWait() { s_longestWaitUs = 0; }

bool PauseLink() {
    if (!g_linkActive.load()) return false;
    MyThread_UART_Rx* const thread = g_rxThread.load();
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
    s_pausedThread = thread;
    s_pausedEpoch = g_linkEpoch.load();
    return true;
}

bool LinkHeldPaused() { return s_pausedThread != nullptr; }

void ResumeLink() {
    MyThread_UART_Rx* const thread = s_pausedThread;
    s_pausedThread = nullptr;
    // A link ended meanwhile has let its thread go already (it may be gone).
    if (thread != nullptr && g_linkActive.load() && g_linkEpoch.load() == s_pausedEpoch) thread->ResumeFromPause();
}

void AppendRecordBytes(const Reading& reading, std::string& out) {
    for (const std::string& cell : reading.cells) {
        out += cell;
        out += ';';
    }
}

std::size_t FrameReplies(const unsigned char* bytes, std::size_t count,
                         const std::function<void(const Reading&)>& take) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Reading reading;
    reading.receivedNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    std::size_t used = 0;
    while (used < count) {
        const unsigned char* const rest = bytes + used;
        const std::size_t left = count - used;
        ReplyFields fields;
        if (FindReply(rest, static_cast<std::uint32_t>(std::min<std::size_t>(left, UINT32_MAX)), fields)) {
            if (std::any_of(fields.present.begin(), fields.present.end(), [](bool p) { return p; })) {
                for (int i = 0; i < kFieldCount; ++i) {
                    if (fields.present[i]) reading.cells[i] = fields.text[i];
                    else reading.cells[i].clear();
                }
                take(reading);
            }
            used += (fields.end == 0 || fields.end > left) ? left : fields.end;
            continue;
        }
        const void* zero = std::memchr(rest, 0, left);
        if (zero == nullptr) break;  // an unfinished reply: keep it for the next tick
        used = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) + 1;
    }
    return used;
}

void QueueMeasurementRequest() {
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

namespace {

// Tells the observer when the line went away or came back.
void TellLineState() {
    const bool down = g_lineDown.load();
    if (down == s_toldLineDown) return;
    s_toldLineDown = down;
    if (EngineObserver* const observer = Engine::Instance().Observer()) {
        if (down) observer->OnLineDown();
        else observer->OnLineUp();
    }
}

}  // namespace

namespace {

// Moves what the receive thread has collected from the ring to the end of
// s_pending and empties the ring. The ring is held only for the copy: the
// thread goes on taking bytes while the replies are parsed and stored.
// False when nothing new came.
bool TakeReceived() {
    unsigned char* const start = g_ringStart.load();
    if (start == nullptr) return false;
    // The pause is asked for also when the ring looks empty: the thread, idle
    // between drains, first collects what the port has received. A thread
    // that cannot pause at once is in a slow call and appends nothing; the
    // ring is then taken under the buffer lock, held by a thread only while
    // it copies bytes. So is it while the device sends: the thread then takes
    // bytes as they come and has nothing to collect first, and a pause would
    // only cost both threads a sleep and a wake-up on every tick.
    std::unique_lock<std::mutex> held(MyThread_UART_Rx::BufferMutex(), std::defer_lock);
    MyThread_UART_Rx* const thread = g_rxThread.load();
    // Nor is there anything to collect first while the thread has no line
    // (the adapter is out): a pause would only wake it on every tick.
    const bool sending = thread != nullptr && (thread->TakesBytesAsTheyCome() || !thread->HasLine());
    if (sending || !PauseLink()) {
        // Held only while a thread copies bytes; should that thread have been
        // preempted right there, the next tick tries again.
        const std::uint64_t waitStart = MonotonicMicros();
        const bool taken = held.try_lock();
        NoteWait(waitStart);
        if (!taken || !g_linkActive.load()) return false;
    }
    const long collected = g_writePos.load() - start;
    if (collected > 0) s_pending.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(collected));
    start[0] = 0;
    g_readPos = start;
    g_writePos = start;
    ResumeLink();
    // A thread that found the ring full waits for this room; at a high rate
    // it would otherwise wait out its idle sleep on every ring.
    if (held.owns_lock()) held.unlock();
    if (collected >= kRingCapacity && thread != nullptr && g_linkActive.load()) thread->Wake();
    return collected > 0;
}

}  // namespace

void DrainReceived() {
    // The signal is taken back before the ring is: bytes that come after the
    // take signal again.
    const int wakeFd = g_drainWakeFd.load();
    if (wakeFd >= 0) {
        WakeFdClear(wakeFd);
        g_drainSignalled = false;
    }
    if (!g_linkActive.load()) return;
    TellLineState();
    if (!TakeReceived()) return;

    const auto* const bytes = reinterpret_cast<const unsigned char*>(s_pending.data());
    const std::size_t count = s_pending.size();
    EngineObserver* const observer = Engine::Instance().Observer();
    bool any = false;
    std::size_t used = FrameReplies(bytes, count, [&](const Reading& reading) {
        any = true;
        const RecordPosition& recorded = EngineRecordReading(reading);
        const bool alarms = EngineEvaluateAlarms(reading);
        if (observer != nullptr) observer->OnReading(reading, recorded);
        if (alarms) EngineTellAlarms();
    });
    if (any && observer != nullptr) observer->OnReadingsDone();
    // As many bytes as the ring holds without a complete reply are line
    // noise: give up all but the newest, where a reply may begin.
    if (used == 0 && count >= static_cast<std::size_t>(kRingCapacity)) used = count - kKeptOfFullRing;
    // Whatever follows the last complete reply is the beginning of the next
    // one, where the next tick goes on from.
    s_pending.erase(0, used);
}
