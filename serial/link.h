// The link as seen from the GUI thread: starting and ending it, the drain of
// received replies, and the pause protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Starts a link on the given port: resets both byte buffers, starts the drain
// timer (50 ms) and the receive thread, and marks the link active before the
// thread runs. False, with nothing left running, when the thread could not be
// created.
bool StartLink(std::uint8_t port, int baudIndex);

// Clears the link-active flag and retires the current receive thread: it
// closes its port and ends at the end of its current pass.
void EndLink();

// Waits at most timeoutMs until no receive thread holds a port any more.
// True when none does.
bool WaitForReceiveThreads(int timeoutMs);

// EndLink, then the fixed sleep in which the thread closes its port, then (on a
// loaded machine) a wait of at most waitMs until it really has. False when a
// thread still holds its port (stuck in a slow call on a wedged adapter): the
// caller must not count on that port being free. Such a thread can no longer
// touch the ring, the transmit buffer or any newer link's port.
bool EndLinkAndWait(int sleepMs, int waitMs = 2000);

// Forgets a probe the search has in progress and closes its port; the next
// search starts afresh. GUI thread.
void CancelSearchProbe();

// A search is under way (probing a port, or waiting to try the next one).
bool SearchRunning();
// A measurement asked for during the search: it is sent as soon as the
// search has brought the link up, and forgotten when the search finds nothing.
void MeasureWhenLinked();

// Longest time, in microseconds, that the GUI thread has waited on a receive
// thread (pause or ring) since the last reset. GUI thread only.
std::uint64_t LongestLinkWaitUs();
void ResetLongestLinkWait();

// The measurement request: ">T" and a zero byte. The probe is its first two bytes.
constexpr unsigned char kMeasureRequest[3] = {0x3E, 0x54, 0x00};
constexpr std::uint16_t kProbeLength = 2;

// Pause protocol for GUI-thread work on the receive ring, the results table or
// the measurement counter while the link runs. PauseLink returns true once the
// receive thread has stopped between two passes; the caller must then call
// ResumeLink when done. It returns false when the link is not active, or when
// the thread did not reach a pass boundary within a bounded wait; the caller
// must not touch the ring then (the table and counter are the GUI thread's
// own and may still be changed).
bool PauseLink();
void ResumeLink();
// The GUI thread holds the receive thread in a pause (between PauseLink and
// ResumeLink).
bool LinkHeldPaused();

// Called on the GUI thread for every reading the drain stores, once it is in
// its row of the table; the receive thread goes on taking bytes meanwhile.
using ReadingStoredListener = std::function<void(int row)>;
void SetReadingStoredListener(ReadingStoredListener listener);
// The parser's report of a reading just stored in row.
void NoteReadingDrained(int row);

// Turns every complete reply in bytes[0, count) into a table row, in order.
// Returns how many leading bytes are used up; the rest is the start of a reply
// still arriving and is to be kept. Text hidden behind a zero byte can never
// complete a reply, so it is given up up to and including that byte.
std::size_t ParseCollectedReplies(const unsigned char* bytes, std::size_t count);
