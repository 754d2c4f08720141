// The engine's own state (core/engine.cpp, core/search.cpp): everything a link
// of one engine needs lives here, none of it in file statics, so several
// engines run side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/alarm_command.h"
#include "core/alarms.h"
#include "core/engine.h"
#include "core/recording.h"
#include "serial/ccomm.h"
#include "serial/link.h"

struct Engine::State {
    Link link;
    int portNumber = 0;  // COM number being probed / of the link
    int baudIndex = 0;   // index into kBaudRates

    // Bytes taken from the ring that make no complete reply yet: the
    // beginning of the next one, completed by later ticks.
    std::string pending;
    // Whether the observer was last told that the line is gone.
    bool toldLineDown = false;

    // The recording: made at the first link, one file per link.
    struct RecordingState {
        Recording* recording = nullptr;
        bool haveConfig = false;
        Recording::Config config;
        bool enabled = true;
        // Failures reported on the writer thread, told on the driving thread.
        std::shared_ptr<std::mutex> failedMutex = std::make_shared<std::mutex>();
        std::shared_ptr<std::vector<RecordingFailure>> failed = std::make_shared<std::vector<RecordingFailure>>();
        std::size_t filesTold = 0;
        RecordPosition position;  // of the reading recorded last
        std::string bytes;        // its bytes, kept for their room
    } rec;

    // The alarms: evaluated on the driving thread, told to the observer and
    // handed to the command's own thread.
    struct AlarmState {
        bool on = false;  // anything configured
        AlarmEvaluator evaluator;
        std::vector<AlarmEvent> events;  // of the reading or tick at hand
        std::string commandLine;
        std::unique_ptr<AlarmCommand> command;
    } alarms;

    // The search's own port while a probe waits for its answer, and that
    // wait. The answer is collected by short polls from the search ticks, so
    // the front end goes on answering while a silent port uses up its time.
    enum class SearchPhase { kIdle, kEndingLink, kProbing };
    SearchPhase phase = SearchPhase::kIdle;
    std::uint32_t phaseStart = 0;
    CComm probe;
    char reply[100] = {};
    std::uint16_t replyLength = 0;
    // A measurement asked for during the search: it is sent as soon as the
    // search has brought the link up, and forgotten when it finds nothing.
    bool measureWanted = false;
    // Ports of the current search that exist but could not be opened, with
    // the reason, for the front end when the search ends.
    std::vector<PortOpenFailure> unopenedPorts;
};
