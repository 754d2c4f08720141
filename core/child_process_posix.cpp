/*
 * Starts a program as the leader of its own process group, polls it without blocking and signals
 * the whole group. os_->pid is the only state: Start sets it, Ended clears it once the child is
 * reaped, and the signalling methods and the destructor act only while it is set.
 */
#include "core/child_process.h"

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
};

ChildProcess::ChildProcess() : os_(new Os) {}

ChildProcess::~ChildProcess() {
    if (os_->pid < 0) return;
    ForceStop();
    // Reaps the killed child so that no zombie stays; a wait interrupted by a signal is repeated.
    while (waitpid(os_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::Start(const std::vector<std::string>& words, const std::vector<std::string>& env,
                         std::string& error) {
    // posix_spawnp takes arrays of non-const char pointers ending in a null. The copies must stay
    // alive and unchanged until the call.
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
    // Without its flag, an attribute set below is ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // 0 makes the group's number equal to the child's pid, which the kill calls rely on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The action of these two signals cannot be changed.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawnp returns the error number instead of setting errno.
        error = std::strerror(rc);
        return false;
    }
    os_->pid = pid;
    return true;
}

bool ChildProcess::Ended(ChildEnd& end) {
    // Already reaped or not started: end is left untouched.
    if (os_->pid < 0) return true;
    int status = 0;
    const pid_t r = waitpid(os_->pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    // Forgotten at once, as the system may give a reaped pid to another process, which a later
    // kill would hit.
    os_->pid = -1;
    end = ChildEnd{};
    if (r > 0 && WIFSIGNALED(status)) {
        end.signalled = true;
        // A child ended by SIGTERM gives signalled with code 15 on Linux.
        end.code = WTERMSIG(status);
    } else if (r > 0 && WIFEXITED(status)) {
        end.code = WEXITSTATUS(status);
    }
    return true;
}

void ChildProcess::AskToStop() {
    // A negative number addresses the group. The check matters: negating -1 would signal process
    // 1.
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
