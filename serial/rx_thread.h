// The receive thread: owns the open port while the link runs, moves received
// bytes into the ring and sends queued requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <wx/thread.h>

#include "serial/ccomm.h"
#include "platform/os_layer.h"
#include "serial/link_buffers.h"

class MyThread_UART_Rx : public wxThread {
public:
    // A detached thread for one link, whose buffers it shares: it keeps the
    // port and line speed it was made with, and belongs to the link's epoch
    // current at its creation. It counts itself in the buffers' threadsAlive
    // until it is destroyed. devicePath, when given, is the port's device
    // instead of COMn's.
    MyThread_UART_Rx(std::shared_ptr<LinkBuffers> buffers, std::uint8_t port, std::uint32_t baud,
                     std::string devicePath = std::string());
    ~MyThread_UART_Rx() override;

    // Pause protocol, the driving thread's side. The pause takes effect between two passes:
    // IsPausedAtBoundary() turns true only once the thread has stopped touching
    // the ring, and WaitPaused() gives up after timeoutMs instead of spinning.
    void RequestPause();
    bool IsPausedAtBoundary() const;
    bool WaitPaused(int timeoutMs);
    void ResumeFromPause();

    void Poll();  // one pass
    void FlushTransmit();

    // Wakes the thread from its idle wait: a request was queued. driving thread,
    // while the link is active.
    void Wake();
    // Wakes every receive thread of the link so that one whose link has
    // ended sees it now.
    static void WakeAll(LinkBuffers& buffers);

    // Longest sleep of an idle pass on a quiet line where the thread has no
    // wake-up descriptor (see below), and of a pass that waits for room in
    // the ring. It sleeps rather than waits on the port: a wait on the port
    // short enough for a request to go out at once would wake it hundreds of
    // times a second. Nothing is late for it: a queued request and the end of
    // the link wake it at once, and every drain (a pause) first lets it
    // collect what the port has received meanwhile.
    static constexpr int kIdleWaitMs = 100;
    // With a wake-up descriptor a quiet line is waited on for this long: the
    // wait ends as soon as bytes come, the line drops, or the engine wants
    // something, so the limit only bounds how long a lost wake-up could last.
    static constexpr int kQuietWaitMs = 10000;
    // While the device is sending (bytes came within kBusySpellMs) a pass
    // waits on the port instead, so bytes are taken as they come. The wait
    // also watches the thread's wake-up descriptor, which a queued request, a
    // pause and the end of the link signal, so it lasts until bytes come or
    // the spell is over: a wake-up only when there is something to do. Only
    // without such a descriptor is it cut into waits of kBusyWaitMs.
    static constexpr int kBusySpellMs = 250;
    static constexpr int kBusyWaitMs = 5;
    // Between two attempts to reopen a port that is gone (device unplugged):
    // the first comes soon, so a short drop costs little; then the delay
    // doubles up to the longest, since each attempt may walk every tty in
    // sysfs, and an adapter left out must cost next to nothing. A returning
    // adapter is found again at most kReopenDelayMaxMs after it is back.
    static constexpr int kReopenDelayMs = 50;
    // While replies trickle in at the line speed the thread sleeps until a
    // reply can have come whole, and this margin; see GatherMs.
    static constexpr int kGatherMarginMs = 5;
    static constexpr int kReopenDelayMaxMs = 1000;

    // The thread is inside a call on the port that may take long (an open or
    // a write on a wedged adapter); it touches no buffer meanwhile, so the
    // drain does not ask it to pause.
    bool InSlowCall() const { return inSlowCall_.load(); }

    // The device is sending and the thread takes its bytes as they come (it
    // waits on the port, not in its idle sleep): a drain finds nothing for
    // it to collect first, and can take the ring under the buffer lock
    // without a pause.
    bool TakesBytesAsTheyCome() const { return busySpell_.load() || watchesPort_.load(); }

    // Kernel id of the running thread (0 before it runs), for diagnostics.
    long KernelThreadId() const { return kernelTid_.load(); }

    // Owned by the receive thread.
    bool finished = false;  // closed its port and leaves its loop
    std::atomic<bool> portOpen{false};  // its own Open has succeeded

    // The thread holds its line open; without one it adds nothing to the
    // ring but a line-break mark (under the buffer lock), so a drain need not
    // pause it.
    bool HasLine() const { return portOpen.load(); }

protected:
    ExitCode Entry() override;

private:
    bool StillWanted() const;
    void HonourPause();
    void WaitForWork(int ms);
    std::uint32_t RingRoom() const;
    std::unique_lock<std::mutex> LockBuffers();
    void WantDrain();
    bool OpenLine();
    void ReportLine(bool up);
    void EndPasses();
    void LoseLine();
    void PutOffReopen(int ms);
    void MarkLineBreak();
    bool AppendToRing(const unsigned char* bytes, std::uint32_t count);
    bool NoteReplyBytes(const unsigned char* bytes, std::uint32_t count);
    int GatherMs() const;
    std::uint32_t BytesPerSecond() const { return baud_ / 10; }  // 8N1: ten bits a byte

    const std::shared_ptr<LinkBuffers> shared_;  // the link's; kept alive by this thread
    LinkBuffers& b_;
    CComm comm_;                      // this link's own port
    int wakeFd_ = -1;                 // signalled under the wake mutex with every wake-up
    PortIdentity identity_;           // the adapter behind the port, found at the first open
    bool identified_ = false;
    // The device directories when a search for the adapter last found
    // nothing: while they stay so, it is not looked for again.
    DeviceDirsStamp missedAt_;
    bool missed_ = false;
    int reopenDelayMs_ = kReopenDelayMs;  // before the next attempt after this one fails
    std::uint32_t nextOpenTick_ = 0;      // TickCount() from which the next attempt may come
    bool reopenDue_ = true;               // no attempt is being waited for

    std::uint32_t replySoFar_ = 0;       // bytes of the reply in progress
    std::uint32_t replyStartTick_ = 0;   // TickCount() when its first byte was on the line
    std::uint32_t lastReadTick_ = 0;     // TickCount() of the last read that brought bytes
    std::uint32_t lastReplyLength_ = 0;  // of the last whole reply
    std::uint32_t lastReplyEndTick_ = 0;  // TickCount() when the end of the last whole reply was on the line
    std::uint32_t lastReplyMs_ = 0;       // from the end of the one before to its end
    int endScan_ = 0;                    // how much of "T8=" the reply end scan has seen
    bool lineQuiet_ = false;          // the last read found nothing
    bool lineBroken_ = false;         // the line dropped; the ring still needs the mark
    std::uint32_t lastDataTick_ = 0;  // TickCount() of the last read that found bytes
    const std::uint8_t port_;
    const std::string devicePath_;
    const std::uint32_t baud_;
    const unsigned epoch_;
    std::atomic<long> kernelTid_{0};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> wakeRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> inSlowCall_{false};
    std::atomic<bool> busySpell_{false};
    std::atomic<bool> watchesPort_{false};  // has a wake-up descriptor, so a quiet pass waits on the port
};
