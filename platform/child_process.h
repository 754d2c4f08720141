// A program started for a short job (the alarm command): started from its
// words with an environment given in full, watched without blocking, and
// stopped together with whatever it started. One implementation per
// operating system: child_process_posix.cpp, child_process_win32.cpp.
//
// The child's standard input is the null device and its standard error the
// caller's. On POSIX systems its standard output is a pipe the caller reads
// (TakeOutput), so that nothing it prints lands in the caller's own output,
// and it inherits no descriptor but 0 to 2; on Windows its output is the
// caller's.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ChildEnd {
    bool signalled = false;  // ended by a signal it did not handle (POSIX only)
    int code = 0;            // the exit code, or the signal's number
};

class ChildProcess {
public:
    ChildProcess();
    // A child still running is stopped by force and waited for.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // words[0] is the program: a path, or a name looked up in PATH. env is
    // the child's whole environment, "NAME=value" in UTF-8. False with
    // error (the system's own text) when it could not be started.
    bool Start(const std::vector<std::string>& words, const std::vector<std::string>& env, std::string& error);
    // Without waiting: true once the child has ended, with how.
    bool Ended(ChildEnd& end);
    // Without waiting: what the child has written to its standard output
    // since the last call (appended to out). False once nothing more can come.
    bool TakeOutput(std::string& out);
    // Asks the child and what it started to stop.
    void AskToStop();
    // Stops the child and what it started, whatever they do.
    void ForceStop();

private:
    struct Os;
    std::unique_ptr<Os> os_;
};

// The process's own environment ("NAME=value", UTF-8) without the variables
// whose names start with prefix: the caller sets its own of those.
std::vector<std::string> InheritedEnvironment(const std::string& prefix);

// How AskToStop or ForceStop ended a child, as the log completes
// "zatrzymane ...".
std::string ChildStopText(bool forced);
