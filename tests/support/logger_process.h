// celsiva-logger as a child process, for the tests and benchmarks that run the
// program itself: no display, its log (standard error) in a file, killed
// should the caller die first. Needs CELSIVA_LOGGER_PATH and sim_process.h.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_process.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/wait.h"

#ifndef CELSIVA_LOGGER_PATH
#error "CELSIVA_LOGGER_PATH must name the celsiva-logger binary"
#endif

class LoggerProcess {
public:
    // dir: where its log goes (stderr.log); stdoutPath: its standard output
    // (dir/stdout.log when empty). The log's lines carry the journal's <N>
    // priorities unless priorities is false. runAs >= 0: the program runs as
    // that user and group id, without supplementary groups (a test run as root).
    // outFd, errFd: descriptors of this process to give it as its standard
    // output and error instead (a pipe).
    LoggerProcess(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, const std::string& stdoutPath = "",
                  bool priorities = true, int runAs = -1, int outFd = -1, int errFd = -1)
        : errPath_(dir + "/stderr.log") {
        std::vector<std::string> argv = {CELSIVA_LOGGER_PATH};
        if (priorities) argv.push_back("--log-priorities");
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        const int out = open((stdoutPath.empty() ? dir + "/stdout.log" : stdoutPath).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(outFd >= 0 ? outFd : out, STDOUT_FILENO);
        dup2(errFd >= 0 ? errFd : err, STDERR_FILENO);
        if (runAs >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(runAs)) != 0 ||
                           setuid(static_cast<uid_t>(runAs)) != 0))
            _exit(126);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    ~LoggerProcess() {
        if (Running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LoggerProcess(const LoggerProcess&) = delete;
    LoggerProcess& operator=(const LoggerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Log() const { return ReadFileText(errPath_); }
    bool WaitLog(const std::string& text, int timeoutMs) const {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
    }
    bool Running() {
        if (pid_ <= 0 || exited_) return false;
        const pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) exited_ = true;
        return !exited_;
    }
    // The exit status once the process ends within timeoutMs; -1 when it
    // still runs, 128 + n when signal n killed it.
    int Wait(int timeoutMs) {
        WaitUntil([&] { return !Running(); }, timeoutMs);
        if (!exited_) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // SIGTERM, then the exit status within timeoutMs; tookMs: how long it took.
    int Terminate(int timeoutMs, long long* tookMs = nullptr) {
        const double t0 = NowMs();
        kill(pid_, SIGTERM);
        const int status = Wait(timeoutMs);
        if (tookMs != nullptr) *tookMs = static_cast<long long>(NowMs() - t0);
        return status;
    }
    // "N" of the last line, "stopping (SIGTERM), N readings this run"; -1 without it.
    long ReadingsTold() const {
        std::smatch m;
        const std::string log = Log();
        static const std::regex told(R"(<5>koniec pracy \(SIGTERM\), odczytów w tym przebiegu: (\d+)\n)");
        return std::regex_search(log, m, told) ? std::stol(m[1]) : -1;
    }
    // The "odczyt ..." debug lines (-v), as the simulator logs replies.
    std::vector<std::string> DebugReadings() const {
        static const std::string kPrefix = "<7>odczyt ";
        std::vector<std::string> out;
        std::istringstream in(Log());
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, kPrefix.size(), kPrefix) == 0) out.push_back(line.substr(kPrefix.size()));
        return out;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::string errPath_;
};
