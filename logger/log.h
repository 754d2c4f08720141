// The logger's log: one line per event on standard error, or, with a log
// file, time-stamped lines in that file. On standard error each line carries
// the <N> priority prefix that journald reads from a service's output
// ("<3>nie można otworzyć COM33: …") when it goes to the journal or when
// asked; otherwise a plain line, a warning or an error led by its level in
// words ("błąd: nie można otworzyć COM33: …").
//
// Process-wide and thread-safe, and never blocking: lines go through a
// bounded queue to a thread of their own that writes them whole, so lines of
// several threads never mix and a reader that stops reading holds up nothing
// (lines beyond the queue's bound are dropped, and their number logged).
// Notices, warnings and errors that repeat (alike but for their numbers) are
// held back beyond a few in 10 s, and their number told. At exit the queue
// gets 0.1 s to go out.
#pragma once

#include <cstdint>
#include <string>

enum class LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Lines up to info are written; verbosity 1 (-v) adds debug.
void LogSetVerbosity(int verbosity);
bool LogEnabled(LogLevel level);

// Whether lines on standard error (or the descriptor of LogToDescriptor)
// carry the <N> prefix; off until set.
void LogSetPriorities(bool on);
// Whether standard error is the journal's stream: $JOURNAL_STREAM
// ("device:inode", set by systemd) names the file that fd 2 is.
bool StderrIsJournal();

// Writes one line (line breaks and other control characters in text become
// spaces) when the level is enabled.
void LogLine(LogLevel level, const std::string& text);

// Log to the file at path (appended, created 0640) instead of standard error.
// False with error set when it cannot be opened; the log stays where it was.
bool LogOpenFile(const std::string& path, std::string& error);
// Opens the log file again under its name (after a rotation moved it away);
// with no log file, nothing to do. False with error set when it cannot be
// opened; the old file is kept then.
bool LogReopen(std::string& error);
// Back to standard error, or to fd (tests): the descriptor is not closed.
void LogToDescriptor(int fd);

// Until every line logged so far has been written (true), or timeoutMs.
bool LogFlush(int timeoutMs);
// How many lines the full queue has dropped since the start.
std::uint64_t LogDropped();
