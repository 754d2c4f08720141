// The link as seen from the engine's driving thread: starting and ending it,
// the drain of received replies into readings, and the pause protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/framing.h"

// Starts a link on the given port (on devicePath instead of COMn's device when
// given): resets both byte buffers, starts the recording's new file, the
// drain ticks (50 ms) and the receive thread, and marks the link active before
// the thread runs. False, with nothing left running, when the thread could
// not be created.
bool StartLink(std::uint8_t port, int baudIndex, const std::string& devicePath = std::string());

// Clears the link-active flag and retires the current receive thread: it
// closes its port and ends at the end of its current pass.
void EndLink();

// Waits at most timeoutMs until no receive thread holds a port any more and
// every one has ended. True when none is left.
bool WaitForReceiveThreads(int timeoutMs);

// EndLink, then the fixed sleep in which the thread closes its port, then (on a
// loaded machine) a wait of at most waitMs until it really has. False when a
// thread still holds its port (stuck in a slow call on a wedged adapter): the
// caller must not count on that port being free. Such a thread can no longer
// touch the ring, the transmit buffer or any newer link's port.
bool EndLinkAndWait(int sleepMs, int waitMs = 2000);

// Forgets a probe the search has in progress and closes its port; the next
// search starts afresh. Driving thread.
void CancelSearchProbe();

// One step of the search over COM1..COM254: the first with g_portNumber set
// to 1 ends a running link. Each step probes one port that exists and leaves
// its answer to later steps, which the search tick brings.
void SearchStep();
// A search is under way (probing a port, or waiting to try the next one).
bool SearchRunning();
// A measurement asked for during the search: it is sent as soon as the
// search has brought the link up, and forgotten when the search finds nothing.
void MeasureWhenLinked();

// Longest time, in microseconds, that the driving thread has waited on a receive
// thread (pause or ring) since the last reset. Driving thread only.
std::uint64_t LongestLinkWaitUs();
void ResetLongestLinkWait();

// The measurement request: ">T" and a zero byte. The probe is its first two bytes.
constexpr unsigned char kMeasureRequest[3] = {0x3E, 0x54, 0x00};
constexpr std::uint16_t kProbeLength = 2;

// Pause protocol for the driving thread's work on the receive ring, the results table or
// the measurement counter while the link runs. PauseLink returns true once the
// receive thread has stopped between two passes; the caller must then call
// ResumeLink when done. It returns false when the link is not active, or when
// the thread did not reach a pass boundary within a bounded wait; the caller
// must not touch the ring then (the table and counter are the front end's
// own and may still be changed).
bool PauseLink();
void ResumeLink();
// The driving thread holds the receive thread in a pause (between PauseLink and
// ResumeLink).
bool LinkHeldPaused();

// Queues the measurement request for the receive thread, which sends it at
// once; dropped while an earlier one still waits to go out.
void QueueMeasurementRequest();

// One drain tick: tells the line's state when it changed, takes what the
// receive thread has collected and turns every complete reply into a reading
// for the observer and the recording.
void DrainReceived();
