// The window as the engine's front end: the status texts, the table rows, the
// recording's message box, and the engine's ticks on the frame's timers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"

class ResultsUpdate;

class WindowLinkFront : public EngineObserver, public EngineTimers {
public:
    WindowLinkFront();
    ~WindowLinkFront() override;

    void OnReading(const Reading& reading, const RecordPosition& recorded) override;
    void OnReadingsDone() override;
    void OnSearchProbe(int comNumber) override;
    void OnLinkUp(int comNumber, const std::string& devicePath) override;
    void OnNotFound() override;
    void OnLinkFailed(const PortOpenFailure& failure) override;
    void OnLineDown() override;
    void OnLineUp() override;
    void OnLinkEnded() override;
    void OnRecordingFailed(const RecordingFailure& failure) override;
    void OnAlarm(const AlarmEvent& event) override;
    void OnPortsUnopened(const std::vector<PortOpenFailure>& ports) override;

    void ArmSearchTick(int ms) override;
    void CancelSearchTick() override;
    bool SearchTickPending() const override;
    void StartDrainTicks(int ms) override;
    void StopDrainTicks() override;

private:
    void ShowLineState(bool down);

    int linkPort_ = 0;
    // The ports of the search that ends now that the user can do something
    // about (permission, busy), for the message box when nothing was found.
    std::vector<PortOpenFailure> unopened_;
    // The rows of one drain tick reach the grid as one change.
    std::unique_ptr<ResultsUpdate> batch_;
};

// The window's front end, attached to the engine (once, by the first frame).
void AttachWindowToEngine();
