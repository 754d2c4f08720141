#include "serial/rx_thread.h"


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "serial/ccomm.h"
#include "platform/os_layer.h"

namespace {
// Most bytes taken from the port in one pass.
constexpr std::uint32_t kMaxReadPerPass = 255;
}  // namespace

// The buffer lock, with the time waited for it noted. Uncontended, the lock
// is taken without reading the clock.
std::unique_lock<std::mutex> MyThread_UART_Rx::LockBuffers() {
    std::unique_lock<std::mutex> lock(b_.bufferMutex, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const std::uint64_t start = MonotonicMicros();
    lock.lock();
    const std::uint64_t waited = MonotonicMicros() - start;
    std::uint64_t longest = b_.longestLockWaitUs.load();
    while (waited > longest && !b_.longestLockWaitUs.compare_exchange_weak(longest, waited)) {
    }
    return lock;
}

// Asks the driving thread for a drain, once until it has begun one.
void MyThread_UART_Rx::WantDrain() {
    const int fd = b_.drainWakeFd.load(std::memory_order_relaxed);
    if (fd >= 0 && !b_.drainSignalled.exchange(true)) WakeFdSignal(fd);
}

MyThread_UART_Rx::MyThread_UART_Rx(std::shared_ptr<LinkBuffers> buffers, std::uint8_t port, std::uint32_t baud,
                                   std::string devicePath)
    : wxThread(wxTHREAD_DETACHED),
      shared_(std::move(buffers)),
      b_(*shared_),
      port_(port),
      devicePath_(std::move(devicePath)),
      baud_(baud),
      epoch_(b_.epoch.load()) {
    b_.threadsAlive.fetch_add(1);
    std::lock_guard<std::mutex> lock(b_.wakeMutex);
    wakeFd_ = WakeFdOpen();
    watchesPort_ = wakeFd_ >= 0;
    b_.living.push_back(this);
}

MyThread_UART_Rx::~MyThread_UART_Rx() {
    // The port is closed before the count drops: the engine may hand the port
    // to the next owner as soon as it does.
    comm_.Close();
    {
        std::lock_guard<std::mutex> lock(b_.wakeMutex);
        b_.living.erase(std::find(b_.living.begin(), b_.living.end(), this));
        WakeFdClose(wakeFd_);
        wakeFd_ = -1;
    }
    b_.threadsAlive.fetch_sub(1);
}

// The link this thread serves is still the current one and still wanted. A
// newer link (or a stop) bumps the epoch, so a thread that has not yet seen
// the flag go down never mistakes a newer link's flag for its own.
bool MyThread_UART_Rx::StillWanted() const { return b_.linkActive.load() && b_.epoch.load() == epoch_; }

wxThread::ExitCode MyThread_UART_Rx::Entry() {
    // The link waits for the system thread itself, which outlives this object.
    {
        std::shared_ptr<ThreadEndWatch> watch = WatchCurrentThreadEnd();
        std::lock_guard<std::mutex> lock(b_.systemThreadsMutex);
        b_.systemThreads.push_back(std::move(watch));
    }
    kernelTid_ = CurrentThreadId();
    while (!finished && !TestDestroy()) {
        HonourPause();
        Poll();
    }
    return nullptr;
}

void MyThread_UART_Rx::RequestPause() {
    {
        std::lock_guard<std::mutex> lock(b_.wakeMutex);
        pauseRequested_ = true;
        WakeFdSignal(wakeFd_);
    }
    b_.wakeCv.notify_all();
}

bool MyThread_UART_Rx::IsPausedAtBoundary() const { return paused_.load(); }

bool MyThread_UART_Rx::WaitPaused(int timeoutMs) {
    std::unique_lock<std::mutex> lock(b_.wakeMutex);
    return b_.wakeCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return paused_.load(); });
}

void MyThread_UART_Rx::ResumeFromPause() {
    {
        std::lock_guard<std::mutex> lock(b_.wakeMutex);
        pauseRequested_ = false;
    }
    b_.wakeCv.notify_all();
}

// Pass boundary: the ring is not being touched here, so a requested pause is
// acknowledged and held until the drain resumes it. The wait wakes now and then so
// that a link ended without a resume still lets the thread go.
void MyThread_UART_Rx::HonourPause() {
    if (!pauseRequested_.load()) return;
    std::unique_lock<std::mutex> lock(b_.wakeMutex);
    paused_ = true;
    b_.wakeCv.notify_all();
    while (pauseRequested_.load() && StillWanted()) b_.wakeCv.wait_for(lock, std::chrono::milliseconds(50));
    paused_ = false;
}

void MyThread_UART_Rx::WakeAll(LinkBuffers& buffers) {
    // Taking the lock orders this after any thread's check of its wait
    // condition, so no wake-up falls between the check and the wait.
    {
        std::lock_guard<std::mutex> lock(buffers.wakeMutex);
        for (MyThread_UART_Rx* thread : buffers.living) WakeFdSignal(thread->wakeFd_);
    }
    buffers.wakeCv.notify_all();
}

void MyThread_UART_Rx::Wake() {
    {
        std::lock_guard<std::mutex> lock(b_.wakeMutex);
        wakeRequested_ = true;
        WakeFdSignal(wakeFd_);
    }
    b_.wakeCv.notify_all();
}

// Sleeps up to ms, but wakes at once for a pause request or a Wake.
void MyThread_UART_Rx::WaitForWork(int ms) {
    std::unique_lock<std::mutex> lock(b_.wakeMutex);
    b_.wakeCv.wait_for(lock, std::chrono::milliseconds(ms),
                      [this] { return pauseRequested_.load() || wakeRequested_.load() || !StillWanted(); });
    wakeRequested_ = false;
}

// Room left in the ring. The drain always leaves the waiting bytes at the
// start of the storage, so they run from the ring start to the write position.
std::uint32_t MyThread_UART_Rx::RingRoom() const {
    const long used = b_.writePos.load() - b_.ringStart.load();
    return used >= kRingCapacity ? 0 : static_cast<std::uint32_t>(kRingCapacity - used);
}

// False when the link this thread served has ended: the ring belongs to a
// newer link (or to none) and the bytes are dropped.
bool MyThread_UART_Rx::AppendToRing(const unsigned char* bytes, std::uint32_t count) {
    bool drainDue = false;
    {
        const std::unique_lock<std::mutex> lock = LockBuffers();
        if (b_.epoch.load() != epoch_) return false;
        if (count == 0) return true;
        unsigned char* const pos = b_.writePos.load();
        count = std::min(count, RingRoom());
        std::memcpy(pos, bytes, count);
        b_.writePos.store(pos + count);
        // A full ring waits for room.
        drainDue = RingRoom() == 0;
    }
    // A reply ended (or a zero byte gives up what came before it).
    if (NoteReplyBytes(bytes, count) || std::memchr(bytes, 0, count) != nullptr) drainDue = true;
    if (drainDue) WantDrain();
    return true;
}

// The adapter is found again where it now is: a port given as a COMn link
// keeps following that link; a fixed device node is followed by the adapter's
// identity, since the same node may now be another adapter.
bool MyThread_UART_Rx::OpenLine() {
    const std::string own = devicePath_.empty() ? ComDevicePath(port_) : devicePath_;
    if (!identified_) {
        identified_ = true;
        identity_ = IdentifyPort(own, SysfsRoot(), DevRoot());
    }
    const char* comDir = std::getenv("CELSIVA_COM_DIR");
    const bool linkDir = devicePath_.empty() && comDir != nullptr && *comDir != '\0';
    if (linkDir || !identity_.Known()) {
        if (comm_.OpenPath(own.c_str(), baud_, 8, 0, 0, 0)) return true;
        if (!identity_.Known()) return false;
    }
    // Walking every tty in sysfs costs a millisecond or more; while no device
    // node or by-id link has come or gone it would find nothing new.
    const std::string devRoot = DevRoot();
    const DeviceDirsStamp stamp = StampDeviceDirs(devRoot);
    if (missed_ && stamp.settled && stamp == missedAt_) return false;
    const std::string node = FindPortNode(identity_, SysfsRoot(), devRoot);
    missed_ = node.empty();
    missedAt_ = stamp;
    if (node.empty() || (linkDir && node == own)) return false;
    return comm_.OpenPath(node.c_str(), baud_, 8, 0, 0, 0);
}

// Tells the driving thread whether the line is there; the drain tells the front end.
void MyThread_UART_Rx::ReportLine(bool up) {
    bool changed = false;
    {
        const std::unique_lock<std::mutex> lock = LockBuffers();
        if (b_.epoch.load() == epoch_) changed = b_.lineDown.exchange(!up) != !up;
    }
    if (changed) WantDrain();
}

void MyThread_UART_Rx::Poll() {
    CComm& comm = comm_;
    if (!portOpen) {
        if (!StillWanted()) {
            finished = true;  // no port to close
            return;
        }
        // A pause or a request wakes the thread meanwhile; neither brings
        // the next attempt forward.
        if (!reopenDue_) {
            const std::int32_t left = static_cast<std::int32_t>(nextOpenTick_ - TickCount());
            if (left > 0) {
                WaitForWork(left);
                return;
            }
        }
        inSlowCall_ = true;
        portOpen = OpenLine();
        inSlowCall_ = false;
        ReportLine(portOpen);
        if (portOpen) {
            reopenDelayMs_ = kReopenDelayMs;
            reopenDue_ = true;
            return;
        }
        // The port is missing or busy (device unplugged): try again later,
        // less often the longer it stays away.
        PutOffReopen(reopenDelayMs_);
        reopenDelayMs_ = std::min(2 * reopenDelayMs_, kReopenDelayMaxMs);
        return;
    }

    MarkLineBreak();
    const std::uint32_t room = RingRoom();
    if (room > 0 && lineQuiet_ && b_.fillPos.load() == b_.sendPos.load()) {
        // Nothing came last time and nothing is to be sent.
        const std::uint32_t quietFor = TickCount() - lastDataTick_;
        const bool spell = quietFor < static_cast<std::uint32_t>(kBusySpellMs);
        const int gatherMs = wakeFd_ >= 0 && spell ? GatherMs() : 0;
        if (gatherMs > 0) {
            // A reply trickles in at the line speed: it is collected in one
            // read once it can have come whole (what is still missing then,
            // as it comes). A wake-up for every few bytes would cost more
            // than the rest of the link.
            WaitForWork(gatherMs);
            if (pauseRequested_.load() || !StillWanted()) return;
        } else if (spell || wakeFd_ >= 0) {
            // Wait on the port, so bytes leave the port's queue as they come
            // (a line that drops loses what is still queued there). With a
            // wake-up descriptor the wait also ends for a request, a pause or
            // the end of the link, so it can last: a quiet line then costs no
            // wake-ups at all.
            const int waitMs = wakeFd_ < 0 ? kBusyWaitMs
                               : spell     ? kBusySpellMs - static_cast<int>(quietFor)
                                           : kQuietWaitMs;
            const CComm::WaitResult waited = comm.WaitInput(waitMs, wakeFd_);
            if (waited == CComm::kHangUp) {
                LoseLine();
                return;
            }
            if (waited == CComm::kTimeout || waited == CComm::kWoken) {
                // A wake-up is taken back here; what it was for (a pause, a
                // request, the end of the link) is seen by its flag, which is
                // set before the signal.
                if (waited == CComm::kWoken) WakeFdClear(wakeFd_);
                if (!StillWanted()) EndPasses();
                return;
            }
        } else {
            // A quiet line: sleep until the engine wants something. Bytes that
            // arrive meanwhile wait in the port's queue and are collected
            // right after the wake-up, before a pause is acknowledged.
            busySpell_ = false;
            WaitForWork(kIdleWaitMs);
        }
    }

    // Never more than the ring can take: overwriting it would lose replies
    // (after a long pause, say). What does not fit waits in the port's queue.
    unsigned char local[kBufferSize];
    const std::uint32_t wanted = std::min(kMaxReadPerPass, room);
    const std::uint32_t received = room > 0 ? comm.ReadAvailable(local, wanted) : 0;
    AppendToRing(local, received);
    // Less than asked for: the port's queue is empty now, so the next pass
    // waits on the port rather than asking it again at once.
    lineQuiet_ = received < wanted;
    if (received > 0) {
        lastDataTick_ = TickCount();
        busySpell_ = true;
    }

    if (b_.fillPos.load() != b_.sendPos.load()) FlushTransmit();

    if (!StillWanted()) {
        EndPasses();
        return;
    }
    if (received == 0 && comm.WaitInput(0) == CComm::kHangUp) {
        LoseLine();
        return;
    }
    if (room == 0) WaitForWork(kIdleWaitMs);  // the next drain makes room
}

// Watches for the end of a reply, the end mark "C" after its "T8=", and keeps
// count of the reply in progress and of the length of the last whole one,
// for GatherMs. True when a reply ended within the bytes. Only a hint for
// waking the drain at the right time: the drain frames the replies itself.
bool MyThread_UART_Rx::NoteReplyBytes(const unsigned char* bytes, std::uint32_t count) {
    if (count == 0) return false;
    // When a byte was on the line: the bytes after it in this read took their
    // time at the line speed, but none came before the last read. Times read
    // off the reads alone would lag more with every reply read late.
    const std::uint32_t now = TickCount();
    const std::uint32_t floor = lastReadTick_;
    lastReadTick_ = now;
    const std::uint32_t bytesPerSecond = BytesPerSecond();
    const auto onLine = [&](std::uint32_t bytesAfter) {
        const std::uint32_t back = bytesPerSecond == 0 ? 0 : bytesAfter * 1000 / bytesPerSecond;
        const std::uint32_t t = now - back;
        return static_cast<std::int32_t>(t - floor) < 0 ? floor : t;
    };
    bool ended = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        // What follows an end mark up to the next reply (a line end) starts none.
        if (replySoFar_ == 0 && (c == '\r' || c == '\n' || c == ' ' || c == 0)) continue;
        if (replySoFar_++ == 0) replyStartTick_ = onLine(count - i);
        switch (endScan_) {
            case 0: endScan_ = c == 'T' ? 1 : 0; break;
            case 1: endScan_ = c == '8' ? 2 : c == 'T' ? 1 : 0; break;
            case 2: endScan_ = c == '=' ? 3 : c == 'T' ? 1 : 0; break;
            default:
                if (c == 'C') {
                    endScan_ = 0;
                    ended = true;
                    lastReplyLength_ = replySoFar_;
                    replySoFar_ = 0;
                    const std::uint32_t end = onLine(count - 1 - i);
                    lastReplyMs_ = end - lastReplyEndTick_;
                    lastReplyEndTick_ = end;
                }
                break;
        }
    }
    return ended;
}

// How long to sleep before the next read, so that it finds the reply in
// progress whole: until the reply's line time (the last reply's length at the
// line speed) after its first byte, and a margin; when replies come back to
// back, the next one is counted from the end of the last. 0: wait on the port
// (nothing to go by, replies come with pauses, or the line is faster than its
// speed, as a flooded pseudo-terminal is).
int MyThread_UART_Rx::GatherMs() const {
    const std::uint32_t bytesPerSecond = BytesPerSecond();
    if (lastReplyLength_ == 0 || bytesPerSecond == 0) return 0;
    const std::uint32_t lineMs = lastReplyLength_ * 1000 / bytesPerSecond;
    if (lastReplyMs_ * 2 < lineMs) return 0;
    std::uint32_t start;
    if (replySoFar_ > 0)
        start = replyStartTick_;
    else if (lastReplyMs_ * 2 <= lineMs * 3)
        start = lastReplyEndTick_;
    else
        return 0;
    const auto left = static_cast<std::int32_t>(start + lineMs + kGatherMarginMs - TickCount());
    return left >= kGatherMarginMs ? left : 0;
}

// The line is gone: give the port back and reopen it on later passes, so
// readings resume when the device is plugged in again.
void MyThread_UART_Rx::LoseLine() {
    comm_.Close();
    portOpen = false;
    lineBroken_ = true;
    replySoFar_ = 0;
    endScan_ = 0;
    ReportLine(false);
    MarkLineBreak();
    reopenDelayMs_ = kReopenDelayMs;
    PutOffReopen(reopenDelayMs_);
}

void MyThread_UART_Rx::PutOffReopen(int ms) {
    reopenDue_ = false;
    nextOpenTick_ = TickCount() + static_cast<std::uint32_t>(ms);
    WaitForWork(ms);
}

// A reply the line was cut in can never be completed. A zero byte after it
// makes the drain give it up, rather than run it into the first reply of the
// new line (one row of both, and that reply lost). With the ring full, the
// mark goes in as soon as a drain has made room, before any new bytes.
void MyThread_UART_Rx::MarkLineBreak() {
    if (!lineBroken_ || RingRoom() == 0) return;
    const unsigned char zero = 0;
    AppendToRing(&zero, 1);
    lineBroken_ = false;  // a newer link's ring starts clean anyway
}

void MyThread_UART_Rx::EndPasses() {
    comm_.Close();
    portOpen = false;
    finished = true;
}

void MyThread_UART_Rx::FlushTransmit() {
    // The request is copied out first: the write may take long on a wedged
    // line, and by the time it returns the buffer may belong to a newer link.
    unsigned char request[kBufferSize];
    unsigned char* send = nullptr;
    long count = 0;
    {
        const std::unique_lock<std::mutex> lock = LockBuffers();
        if (b_.epoch.load() != epoch_) return;
        send = b_.sendPos.load();
        count = b_.fillPos.load() - send;
        if (count <= 0) return;
        count = std::min<long>(count, kBufferSize);
        std::memcpy(request, send, static_cast<std::size_t>(count));
    }
    inSlowCall_ = true;
    comm_.Write(request, static_cast<std::uint16_t>(count));
    inSlowCall_ = false;
    // Marks the buffer empty only after the write has returned, so the engine
    // never refills bytes that are still being sent.
    const std::unique_lock<std::mutex> lock = LockBuffers();
    if (b_.epoch.load() == epoch_ && b_.sendPos.load() == send) b_.fillPos.store(send);
}
