#include "core/alarm_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "core/value_text.h"

extern char** environ;

namespace {

constexpr const char kEnvPrefix[] = "CELSIVA_ALARM_";
// How often the command's thread looks whether the command has ended.
constexpr int kWaitStepMs = 10;
// What the destructor grants a command still running.
constexpr int kStopGraceMs = 1000;

std::mutex g_logMutex;
std::function<void(const std::string&)> g_log;

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Number(double v) {
    std::string s;
    if (!std::isnan(v)) AppendNumber(s, v);
    return s;
}

}  // namespace

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') quoted = false;
            else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) word += line[++i];
            else word += c;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == '"') quoted = true;
            else word += c;
        }
    }
    if (quoted) {
        error = "niezamknięty cudzysłów";
        return false;
    }
    if (inWord) words.push_back(word);
    if (words.empty() || words[0].empty()) {
        error = "brak nazwy programu";
        return false;
    }
    return true;
}

std::vector<std::string> AlarmEnvironment(const AlarmEvent& e) {
    const std::string p = kEnvPrefix;
    return {
        p + "KIND=" + AlarmKindName(e.kind),
        p + "SENSOR=" + (e.sensor == 0 ? std::string("link") : "t" + std::to_string(e.sensor)),
        p + "VALUE=" + Number(e.value),
        p + "LIMIT=" + Number(e.limit),
        p + "STATE=" + (e.active ? "start" : "end"),
        p + "TIME=" + IsoTime(e.timeNs),
    };
}

void SetAlarmCommandLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log = std::move(log);
}

AlarmCommand::AlarmCommand(AlarmCommandSettings settings) : settings_(std::move(settings)) {
    std::string error;
    if (!SplitCommandLine(settings_.command, words_, error)) {
        words_.clear();
        Log("nie można uruchomić '" + settings_.command + "': " + error);
    }
    thread_ = std::thread([this] { Run(); });
}

AlarmCommand::~AlarmCommand() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        if (!queue_.empty()) {
            stats_.dropped += queue_.size();
            Log("zdarzenia alarmowe pominięte przy zamykaniu: " + std::to_string(queue_.size()));
            queue_.clear();
        }
    }
    changed_.notify_all();
    thread_.join();
}

void AlarmCommand::Log(const std::string& line) const {
    const std::string text = "celsiva: polecenie alarmu: " + line;
    if (settings_.log) {
        settings_.log(text);
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_log) {
        g_log(text);
    } else {
        const std::string out = text + "\n";
        if (write(STDERR_FILENO, out.data(), out.size()) < 0) {
        }
    }
}

void AlarmCommand::Post(const AlarmEvent& event) {
    bool say = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (queue_.size() >= settings_.maxQueued) {
            ++stats_.dropped;
            say = !droppingSaid_;
            droppingSaid_ = true;
        } else {
            queue_.push_back(event);
            if (queue_.size() < settings_.maxQueued / 2) droppingSaid_ = false;
        }
    }
    if (say)
        Log("zdarzenia alarmowe czekające na polecenie: " + std::to_string(settings_.maxQueued) +
            "; kolejne są pomijane");
    changed_.notify_all();
}

bool AlarmCommand::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return queue_.empty() && !busy_; });
}

AlarmCommandStats AlarmCommand::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void AlarmCommand::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        const AlarmEvent event = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        RunOne(event);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void AlarmCommand::RunOne(const AlarmEvent& event) {
    if (words_.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.failed;
        return;
    }
    // The process's environment, this event's variables in place of any
    // the process itself was started with.
    std::vector<std::string> env = AlarmEnvironment(event);
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, kEnvPrefix, sizeof kEnvPrefix - 1) != 0) env.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = words_;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Its own process group (so that a time-out stops what it started as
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    const std::string what = AlarmEventHeadline(event);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.failed;
        }
        Log("nie można uruchomić " + words_[0] + " (" + what + "): " + std::strerror(rc));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.started;
    }

    const std::int64_t start = NowMs();
    std::int64_t deadline = start + settings_.timeLimitMs;
    bool stopping = false;  // the destructor's grace replaces the limit
    int sent = 0;           // 0: none, SIGTERM, SIGKILL
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        const std::int64_t now = NowMs();
        if (now >= deadline) {
            if (sent == 0) {
                kill(-pid, SIGTERM);
                sent = SIGTERM;
                deadline = now + settings_.killAfterMs;
            } else if (sent == SIGTERM) {
                kill(-pid, SIGKILL);
                sent = SIGKILL;
                deadline = INT64_MAX;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_ && !stopping && sent == 0) {
            stopping = true;
            deadline = std::min(deadline, now + kStopGraceMs);
        }
        changed_.wait_for(lock, std::chrono::milliseconds(kWaitStepMs));
    }
    if (sent != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.killed;
        }
        const std::string limit = stopping && NowMs() - start < settings_.timeLimitMs
                                      ? "wciąż działało przy zamykaniu"
                                      : "działało dłużej niż " + Number(settings_.timeLimitMs / 1000.0) + " s";
        Log(words_[0] + " (" + what + ") " + limit + ": zatrzymane sygnałem " + (sent == SIGKILL ? "SIGKILL" : "SIGTERM"));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.failed;
        }
        Log(words_[0] + " (" + what + ") zakończone z kodem " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.failed;
        }
        Log(words_[0] + " (" + what + ") przerwane sygnałem " + std::to_string(WTERMSIG(status)));
    }
}
