// The engine: what turns bytes on the serial line into readings. It finds the
// thermometer (or opens a port it is given), runs the receive thread, frames
// the replies, follows the adapter across an unplug and records every reading
// to disk. It has no window and no toolkit GUI; a front end (the window, a
// console logger) makes requests and is told what happens.
//
// Threads: every call below and every observer call is made on one thread,
// the one that drives the engine (the window's GUI thread; a console
// program's own loop). The engine asks that thread for its two ticks through
// EngineTimers: a one-shot search tick and a periodic drain tick; the front
// end calls SearchTick() and DrainTick() when they are due (PlainEngineLoop
// in core/plain_loop.h does that for a program without an event loop).
//
// Each engine is an object with its own link, receive thread, buffers,
// recording and alarms: several run side by side in one process (a logger
// for several thermometers), each driven by its own front end. The window
// keeps one, reached through Engine::Instance().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/alarms.h"
#include "core/port_open_failure.h"
#include "core/reading.h"
#include "core/recording.h"

// What the engine tells its front end, always on the driving thread.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;

    // A reading, as the device sent it, once per complete reply, in order,
    // and where the recording puts it (unknown while nothing is recorded).
    virtual void OnReading(const Reading& reading, const RecordPosition& recorded) = 0;
    // The readings of one drain tick have all been told (called only after a
    // tick that brought at least one).
    virtual void OnReadingsDone() {}

    // The search probes port COMn now.
    virtual void OnSearchProbe(int comNumber) = 0;
    // The search found the device on COMn, or the named port was opened: the
    // link runs. comNumber is 0 for a port that has no COM number.
    virtual void OnLinkUp(int comNumber, const std::string& devicePath) = 0;
    // The search tried every port and found no device.
    virtual void OnNotFound() = 0;
    // The named port could not be opened, or the device answered (the port
    // opened) but the receive thread could not be started (error 0); the
    // words for it: PortOpenFailureText.
    virtual void OnLinkFailed(const PortOpenFailure& failure) = 0;
    // The adapter went away (unplugged), and came back.
    virtual void OnLineDown() = 0;
    virtual void OnLineUp() = 0;
    // The link ended (Stop, a new search, or a port named by OpenPort).
    virtual void OnLinkEnded() {}
    // The recording began a file.
    virtual void OnRecordingFile(const std::string& /*path*/) {}
    // The recording could not write (once per link), with the file and the
    // system's reason; measuring goes on.
    virtual void OnRecordingFailed(const RecordingFailure& /*failure*/) {}
    // Ports that exist but could not be opened during the search, with the
    // reasons (PortsUnopenedByReason); told when the search ends, before
    // OnNotFound or OnLinkUp. The engine prints nothing itself.
    virtual void OnPortsUnopened(const std::vector<PortOpenFailure>& /*ports*/) {}
    // An alarm started or ended (only when SetAlarms configured any), told
    // after the reading that caused it, or from a tick for the quiet alarm.
    virtual void OnAlarm(const AlarmEvent& /*event*/) {}
};

// The two ticks the engine needs from its front end.
class EngineTimers {
public:
    virtual ~EngineTimers() = default;
    // One SearchTick() after ms; a new call replaces a pending one.
    virtual void ArmSearchTick(int ms) = 0;
    virtual void CancelSearchTick() = 0;
    virtual bool SearchTickPending() const = 0;
    // DrainTick() every ms until stopped.
    virtual void StartDrainTicks(int ms) = 0;
    virtual void StopDrainTicks() = 0;
};

class Engine;
class Link;

// The driving thread's hold on an engine's receive thread (the pause
// protocol): while a hold that is held lives, the receive thread stays
// between two passes, so the front end may change what it keeps in step with
// the readings (the results table and its counter). A hold that could not be
// had (no link, or the thread is in a slow call) is not held; the front end's
// own data may still be changed then. Released when it goes.
class LinkHold {
public:
    LinkHold() = default;
    LinkHold(LinkHold&& other) noexcept : engine_(other.engine_) { other.engine_ = nullptr; }
    LinkHold& operator=(LinkHold&& other) noexcept;
    LinkHold(const LinkHold&) = delete;
    LinkHold& operator=(const LinkHold&) = delete;
    ~LinkHold() { Release(); }

    bool Held() const { return engine_ != nullptr; }
    explicit operator bool() const { return Held(); }
    // Lets the receive thread go on before the hold goes.
    void Release();

private:
    friend class Engine;
    explicit LinkHold(Engine* engine) : engine_(engine) {}
    Engine* engine_ = nullptr;
};

// The front end attaches its observer and timers.
class Engine {
public:
    Engine();
    // Stops the link (the receive thread closes its port on its own) and
    // closes the recording within a bounded wait.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The window's engine: one, made on the first call and never destroyed
    // (its receive thread may outlive exit-time destructors).
    static Engine& Instance();

    // Binds the front end (null detaches it).
    void Attach(EngineObserver* observer, EngineTimers* timers);
    // The recording: where it goes (Recording::Config::dir; by default
    // RecordingsDirectory()) and how. The recording made so far is closed; the
    // new settings apply from the next link on. With false nothing is recorded.
    void SetRecording(const Recording::Config& config);
    void SetRecordingEnabled(bool on);
    // The alarms to evaluate from now on (nothing configured: none), and the
    // command run for every event (empty: none); see core/alarms.h.
    void SetAlarms(const AlarmSettings& settings, const std::string& command);
    // Ends every alarm that runs, each told as ended (and to the command);
    // the settings stay, so the next link starts clean. For a front end
    // whose alarms end with the link.
    void EndAlarms();

    // Requests.
    // Starts the search over COM1..COM254 (ending a link that runs). The
    // mapping of COM numbers honours CELSIVA_COM_DIR.
    void StartSearch();
    // Opens the named port and starts the link on it without a probe: "COM5",
    // a device node "/dev/ttyUSB0" or a /dev/serial/by-id/... path. False,
    // with OnLinkFailed told, when it cannot be opened.
    bool OpenPort(const std::string& name);
    // One measurement: sent now while the link runs, as soon as the link is
    // up while a search runs, not at all otherwise.
    void RequestMeasurement();
    // Holds the receive thread between two passes while the hold lives (see
    // LinkHold). Driving thread only.
    LinkHold HoldLink();
    bool LinkHeld() const;
    // Ends the search and the link: the receive thread closes its port
    // within sleepMs (a fixed sleep), then a bounded wait. False when a
    // thread still holds its port (a wedged adapter).
    bool Stop(int sleepMs);
    // Ends the link without waiting: the receive thread closes its port at
    // the end of its current pass (see Stop).
    void EndLink();
    // Writes and syncs what the recording still holds (before a hard exit).
    void FinishRecording();

    // The ticks, when due.
    void SearchTick();
    void DrainTick();
    // A descriptor that turns readable when a drain is wanted (a reply came
    // in, the receive ring is full, the line went or came back); it is made
    // on the first call. A front end that waits on it drains at once and
    // needs the drain ticks only as a slow backstop: a quiet link then costs
    // no wake-ups, and a fast one is drained as fast as it fills the ring.
    int DrainWakeFd();

    bool Searching() const;
    bool Linked() const;
    // COM number of the port probed or linked (0 before the first search;
    // 255 after a search that found nothing).
    int Port() const;
    // Index into kBaudRates of the link's line speed (0 before the first link).
    int BaudIndex() const;

    // The recording of the current link, or null (tests, benchmarks).
    Recording* CurrentRecording();
    // The drain's own steps for one reading, for a benchmark of the
    // recording: a new link's file, and the reading recorded as the drain
    // records it.
    void StartRecordingLink();
    const RecordPosition& RecordReading(const Reading& reading);

    // Starts the link on COMn at kBaudRates[baudIndex] without a search or a
    // probe, as the search does once the device has answered (tests).
    bool StartLinkOn(int comNumber, int baudIndex);

    // The engine's link (tests and benchmarks look at its buffers).
    Link& GetLink();
    // Back to the port number and baud index of the start (a test harness
    // that reuses the window's engine).
    void ClearPort();

    // Observer and timers, or null.
    EngineObserver* Observer() const { return observer_; }
    EngineTimers* Timers() const { return timers_; }

private:
    friend class LinkHold;
    struct State;

    bool StartLink(std::uint8_t port, int baudIndex, const std::string& devicePath);
    bool EndLinkAndWait(int sleepMs, int waitMs = 2000);
    void DrainReceived();
    void TellLineState();
    void TellRecordingNews();
    void TellAlarmEvents();
    void QueueMeasurementRequest();
    void ReleaseHold();
    // The search (core/search.cpp).
    void SearchStep();
    void PollProbe();
    void CancelSearchProbe();
    bool SearchRunning() const;
    void NoteOpenFailure(int port);
    void ReportUnopenedPorts();
    void Rearm(std::uint32_t ms);

    EngineObserver* observer_ = nullptr;
    EngineTimers* timers_ = nullptr;
    std::unique_ptr<State> s_;
};
