#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

struct ChildProcess::Os {
    pid_t pid = -1;  // the child, and its process group; -1 when none or reaped
    int output = -1;  // the read end of the child's standard output
};

ChildProcess::ChildProcess() : os_(new Os) {}

ChildProcess::~ChildProcess() {
    if (os_->output >= 0) close(os_->output);
    if (os_->pid < 0) return;
    ForceStop();
    while (waitpid(os_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::Start(const std::vector<std::string>& words, const std::vector<std::string>& env,
                         std::string& error) {
    std::vector<std::string> envCopy = env, wordsCopy = words;
    std::vector<char*> envp, argv;
    for (std::string& s : envCopy) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (std::string& w : wordsCopy) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Its own process group (so that stopping it stops what it started as
    // well), every signal at its default and none blocked: the logger's
    // threads block the ones it waits for.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its standard output a pipe of its own; nothing else of this process
    // (the broker's socket, the library's socketpair, the recording) is left
    // open in it: a child that outlives a kill -9 must not hold them.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        posix_spawnattr_destroy(&attr);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
    // Without closefrom in the child: every descriptor marked close-on-exec.
    for (int fd = STDERR_FILENO + 1; fd < static_cast<int>(sysconf(_SC_OPEN_MAX)) && fd < 65536; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
#endif

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        error = std::strerror(rc);
        return false;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    os_->output = out[0];
    os_->pid = pid;
    return true;
}

bool ChildProcess::TakeOutput(std::string& out) {
    if (os_->output < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(os_->output, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        close(os_->output);  // the end (or a failure that will not pass)
        os_->output = -1;
        return false;
    }
}

bool ChildProcess::Ended(ChildEnd& end) {
    if (os_->pid < 0) return true;
    int status = 0;
    const pid_t r = waitpid(os_->pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    os_->pid = -1;
    end = ChildEnd{};
    if (r > 0 && WIFSIGNALED(status)) {
        end.signalled = true;
        end.code = WTERMSIG(status);
    } else if (r > 0 && WIFEXITED(status)) {
        end.code = WEXITSTATUS(status);
    }
    return true;
}

void ChildProcess::AskToStop() {
    if (os_->pid > 0) kill(-os_->pid, SIGTERM);
}

void ChildProcess::ForceStop() {
    if (os_->pid > 0) kill(-os_->pid, SIGKILL);
}

std::vector<std::string> InheritedEnvironment(const std::string& prefix) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    return env;
}

std::string ChildStopText(bool forced) { return forced ? "sygnałem SIGKILL" : "sygnałem SIGTERM"; }
