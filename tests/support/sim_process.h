// SimProcess: runs the thermometer simulator (celsiva-sim) as a child process
// for one test, on a real pseudo-terminal.
//
//   SimProcess sim({"--auto-ms", "200"});   // any simulator options
//   ASSERT_TRUE(sim.Ok()) << sim.Error();
//   sim.UseAsComDir();                       // CELSIVA_COM_DIR = sim.Dir()
//   ... CComm().Open(sim.Com(), 19200, 8, 0, 0, 0) ...
//   sim.WaitReceived(3, 5000);               // the program's bytes arrived
//   EXPECT_EQ(sim.Received(), std::string(">T\0", 3));
//   sim.WaitEvent("reply", 1, 5000);         // one reply written to the line
//
// The constructor makes a fresh scratch directory, starts the simulator with
// --dir pointing there (plus --log, --rx-log and --sent-log files inside it,
// and --com 1 unless the options name another port) and waits for its first
// output line, which it prints once the COMn link exists. The destructor stops
// the simulator (SIGTERM, then SIGKILL if it lingers), restores
// CELSIVA_COM_DIR as it was and removes the directory. The simulator also gets
// SIGTERM should the test process die first.
//
// Readers:
//   Received()      every byte the simulator received, raw
//   SentReplies()   the replies it wrote completely, one string each, as in
//                   its --sent-log (CR and LF written as \r and \n escapes)
//   Events()        its event log, one line each ("rx 3E 54", "probe",
//                   "request", "reply ...", "probe-reply ...", "hangup", ...)
// Waiters return true once the condition holds, false after timeoutMs; they
// only wait, they never assert a duration.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

#ifndef CELSIVA_SIM_PATH
#error "CELSIVA_SIM_PATH must name the celsiva-sim binary"
#endif

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> options = {}) { Start(std::move(options)); }
    ~SimProcess() {
        Stop();
        RestoreEnv();
        // CELSIVA_KEEP_SIM_LOGS=1 keeps the logs for a post-mortem (the path is printed).
        if (!dir_.empty() && std::getenv("CELSIVA_KEEP_SIM_LOGS") != nullptr) {
            std::fprintf(stderr, "simulator logs kept in %s\n", dir_.c_str());
            scratch_.Keep();
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Ok() const { return pid_ > 0 && error_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& Dir() const { return dir_; }
    int Com() const { return com_; }
    std::string LinkPath() const { return dir_ + "/COM" + std::to_string(com_); }
    pid_t Pid() const { return pid_; }

    // Points the port mapping at the simulator's directory for this test.
    void UseAsComDir() {
        if (!envSaved_) {
            const char* old = std::getenv("CELSIVA_COM_DIR");
            hadEnv_ = old != nullptr;
            if (old) oldEnv_ = old;
            envSaved_ = true;
        }
        setenv("CELSIVA_COM_DIR", dir_.c_str(), 1);
    }

    // Stops the simulator now (SIGTERM; SIGKILL after 5 s). Safe to repeat.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            SleepBriefly();
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string Received() const { return ReadFileText(dir_ + "/rx.log"); }
    std::vector<std::string> SentReplies() const { return Lines(dir_ + "/sent.log"); }
    std::vector<std::string> Events() const { return Lines(dir_ + "/sim.log"); }

    // Number of event lines that start with the given word ("reply", "probe").
    std::size_t CountEvents(const std::string& word) const {
        std::size_t n = 0;
        for (const std::string& line : Events())
            if (line == word || line.compare(0, word.size() + 1, word + " ") == 0) ++n;
        return n;
    }

    bool WaitReceived(std::size_t bytes, int timeoutMs) const {
        return WaitUntil([&] { return Received().size() >= bytes; }, timeoutMs);
    }
    bool WaitReplies(std::size_t count, int timeoutMs) const {
        return WaitUntil([&] { return SentReplies().size() >= count; }, timeoutMs);
    }
    bool WaitEvent(const std::string& word, std::size_t count, int timeoutMs) const {
        return WaitUntil([&] { return CountEvents(word) >= count; }, timeoutMs);
    }
    // Waits until the COMn link exists (true) or is gone (false).
    bool WaitLink(bool present, int timeoutMs) const {
        return WaitUntil([&] { return (access(LinkPath().c_str(), F_OK) == 0) == present; },
                         timeoutMs);
    }

private:
    static void SleepBriefly() {
        timespec ts{0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    static std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(ReadFileText(path));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    void Start(std::vector<std::string> options) {
        if (!scratch_.Ok()) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        dir_ = scratch_.Path();
        for (std::size_t i = 0; i + 1 < options.size(); ++i)
            if (options[i] == "--com") com_ = std::atoi(options[i + 1].c_str());

        std::vector<std::string> args = {CELSIVA_SIM_PATH, "--dir", dir_,
                                         "--log", dir_ + "/sim.log",
                                         "--rx-log", dir_ + "/rx.log",
                                         "--sent-log", dir_ + "/sent.log"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            close(out[0]);
            close(out[1]);
            return;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = pid;
        close(out[1]);

        // The first line is the directory, printed once the link is ready.
        std::string line;
        const double end = NowMs() + 10000;
        while (line.find('\n') == std::string::npos) {
            const double left = end - NowMs();
            if (left <= 0) break;
            pollfd pfd{out[0], POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        const std::size_t nl = line.find('\n');
        if (nl == std::string::npos) {
            error_ = "the simulator did not start (no directory line)";
            Stop();
            return;
        }
        if (line.substr(0, nl) != dir_) error_ = "the simulator printed " + line.substr(0, nl);
    }

    void RestoreEnv() {
        if (!envSaved_) return;
        if (hadEnv_) setenv("CELSIVA_COM_DIR", oldEnv_.c_str(), 1);
        else unsetenv("CELSIVA_COM_DIR");
    }

    ScratchDir scratch_;  // first: made before Start() runs, removed after the destructor's Stop()
    pid_t pid_ = -1;
    int com_ = 1;
    std::string dir_;
    std::string error_;
    bool envSaved_ = false;
    bool hadEnv_ = false;
    std::string oldEnv_;
};
