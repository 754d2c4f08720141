/*
 * Runs a program once for each alarm event, counting and logging how the runs went. The
 * constructor splits the command line and starts one thread; Post() queues events, Run() takes
 * them off one at a time, and RunOne() starts the program, polls it until it ends and stops it
 * when it overstays. mutex_ guards the queue, the flags and the counts, and changed_ wakes the
 * thread, the poll loop and WaitIdle() alike. Run() lets go of mutex_ around RunOne(), so Post()
 * need not wait for a running command.
 */
#include "core/alarm_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/child_process.h"
#include "core/value_text.h"

namespace {

constexpr const char kEnvPrefix[] = "CELSIVA_ALARM_";
// How often the command's thread looks whether the command has ended.
constexpr int kWaitStepMs = 10;
// What the destructor grants a command still running.
constexpr int kStopGraceMs = 1000;
// Of the command's standard output, the log takes this many lines a run, each
// cut at this many bytes.
constexpr int kOutputLinesMax = 20;
constexpr std::size_t kOutputLineMax = 1000;

// Held also while g_log runs, so calls from several objects come one after another; the function
// must not call SetAlarmCommandLog(), which would lock it again.
std::mutex g_logMutex;
std::function<void(const std::string&)> g_log;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    // inWord is kept apart from word being empty, so that quotes with nothing between them still
    // give a word: a "" b becomes three, the middle one empty.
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
    // An empty first word is refused too, since words[0] is what gets started. On failure words
    // may hold leftovers; the constructor clears them.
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
    // A bad command line doesn't throw: words_ stays empty, and RunOne() then counts each event it
    // is given as failed without starting anything.
    if (!SplitCommandLine(settings_.command, words_, error)) {
        words_.clear();
        Log("nie można uruchomić '" + settings_.command + "': " + error);
    }
    // Last, since Run() uses the other members at once; words_ doesn't change after this, so the
    // thread reads it without mutex_.
    thread_ = std::thread([this] { Run(); });
}

AlarmCommand::~AlarmCommand() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        if (!queue_.empty()) {
            stats_.dropped += queue_.size();
            // Logged with mutex_ held, so a log function must not call Post(), Stats() or
            // WaitIdle() on this object.
            Log("zdarzenia alarmowe pominięte przy zamykaniu: " + std::to_string(queue_.size()));
            queue_.clear();
        }
    }
    // Reaches the thread in either wait: Run() with an empty queue, or RunOne() polling a command,
    // which then applies kStopGraceMs.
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
    if (g_log) g_log(text);  // none: the front end shows nothing
}

void AlarmCommand::Post(const AlarmEvent& event) {
    bool say = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (queue_.size() >= settings_.maxQueued) {
            ++stats_.dropped;
            // Said once per spell of dropping. The flag clears only when an event goes in and
            // leaves the queue under half full (at most 49 of 100), so a queue hovering at its
            // bound doesn't repeat the line.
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
    // busy_ counts too, because Run() takes an event off the queue before its command starts.
    // False means the time ran out first.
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
    for (std::string& e : InheritedEnvironment(kEnvPrefix)) env.push_back(std::move(e));

    ChildProcess child;
    std::string error;
    const bool started = child.Start(words_, env, error);
    const std::string what = AlarmEventHeadline(event);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++(started ? stats_.started : stats_.failed);
    }
    if (!started) {
        Log("nie można uruchomić " + words_[0] + " (" + what + "): " + error);
        return;
    }

    // Its standard output, line by line, into the log (never the process's
    // own output, which may be a data stream), within bounds.
    std::string output;
    int outputLines = 0;
    const auto logOutput = [&](bool all) {
        child.TakeOutput(output);
        std::size_t from = 0;
        for (;;) {
            // A line longer than the bound goes in pieces; at the end, so does an unfinished one.
            std::size_t nl = std::min(output.find('\n', from), from + kOutputLineMax);
            // Neither a newline nor a full piece yet: the rest waits in output for the next poll,
            // and only the last call, with all set, logs it. 2500 bytes without a newline go as
            // 1000 and 1000 now, 500 at the end.
            if (nl >= output.size()) {
                if (!all || from >= output.size()) break;
                nl = output.size();
            }
            const std::string line = output.substr(from, nl - from);
            from = nl < output.size() && output[nl] == '\n' ? nl + 1 : nl;
            // Counting goes on past the bound, so the 21st line logs the notice and later ones
            // nothing, while the output is still taken from the child.
            if (++outputLines <= kOutputLinesMax)
                Log(words_[0] + ": " + line);
            else if (outputLines == kOutputLinesMax + 1)
                Log(words_[0] + ": dalsze wiersze wyjścia tego uruchomienia pominięte");
        }
        output.erase(0, from);
    };

    const std::int64_t start = NowMs();
    std::int64_t deadline = start + settings_.timeLimitMs;
    bool stopping = false;  // the destructor's grace replaces the limit
    int sent = 0;           // 0: none, 1: asked to stop, 2: forced
    ChildEnd end;
    while (!child.Ended(end)) {
        logOutput(false);
        const std::int64_t now = NowMs();
        // Two steps: the first expiry asks and sets a new deadline killAfterMs later, the second
        // forces. INT64_MAX then leaves only the wait for Ended().
        if (now >= deadline) {
            if (sent == 0) {
                child.AskToStop();
                sent = 1;
                deadline = now + settings_.killAfterMs;
            } else if (sent == 1) {
                child.ForceStop();
                sent = 2;
                deadline = INT64_MAX;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // A command already asked to stop keeps its killAfterMs. For others min() lets the grace
        // only shorten the wait: with 300 ms of the limit left, it stays 300 ms.
        if (stop_ && !stopping && sent == 0) {
            stopping = true;
            deadline = std::min(deadline, now + kStopGraceMs);
        }
        changed_.wait_for(lock, std::chrono::milliseconds(kWaitStepMs));
    }
    logOutput(true);
    // A command that was asked to stop counts as killed whatever its exit code, and not as failed
    // as well.
    if (sent != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.killed;
        }
        const std::string limit = stopping && NowMs() - start < settings_.timeLimitMs
                                      ? "wciąż działało przy zamykaniu"
                                      : "działało dłużej niż " + Number(settings_.timeLimitMs / 1000.0) + " s";
        Log(words_[0] + " (" + what + ") " + limit + ": zatrzymane " + ChildStopText(sent == 2));
    } else if (end.signalled || end.code != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.failed;
        }
        Log(words_[0] + " (" + what + ") " +
            (end.signalled ? "przerwane sygnałem " : "zakończone z kodem ") + std::to_string(end.code));
    }
}
