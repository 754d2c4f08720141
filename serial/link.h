// The link as seen from the GUI thread: ending it, and the pause protocol.
#pragma once

// Clears the link-active flag and retires the current receive thread: it
// closes its port and ends at the end of its current pass.
void EndLink();

// Waits at most timeoutMs until no receive thread holds a port any more.
// True when none does.
bool WaitForReceiveThreads(int timeoutMs);

// Pause protocol for GUI-thread work on the receive ring, the results table or
// the measurement counter while the link runs. PauseLink does nothing and
// returns false when the link is not active; otherwise it stops the receive
// thread between two passes (waiting a bounded time) and returns true, and the
// caller must call ResumeLink when done.
bool PauseLink();
void ResumeLink();
