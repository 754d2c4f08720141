// Real servers for the output tests (and the logger's tests and benchmarks), each started on 127.0.0.1 on a free port
// with a generated configuration in a temporary directory, and stopped again:
// a process runner, the mosquitto broker, a libmosquitto subscriber; and
// promtool's check of a textfile.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/reading.h"
#include "support/command.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "core/sensor_value.h"

extern char** environ;

namespace outputs_test {

// promtool's check of a Prometheus textfile: its exit status (0: accepted),
// what it said appended to *output when given.
inline int PromtoolCheck(const std::string& file, std::string* output = nullptr) {
    std::string said;
    const int status = RunShell("promtool check metrics < '" + file + "' 2>&1", &said);
    if (output != nullptr) *output += said;
    return status;
}

inline std::string UserName() {
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// A child process with its output in a log file.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::string& log) { Start(argv, log); }
    ~Process() { Stop(SIGKILL); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Start(const std::vector<std::string>& argv, const std::string& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Signals the process and waits for it; its exit status (-1 if none ran).
    int Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// mosquitto on 127.0.0.1 with persistence in its own directory; optionally
// with a password file (user "celsiva") instead of anonymous access.
class Broker {
public:
    // extra: more configuration at the end (another listener, say).
    explicit Broker(const std::string& password = "", const std::string& extra = "") : port_(FreePort()) {
        std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                           "persistence true\npersistence_location " + dir_.Path() + "/\n" +
                           "max_queued_messages 100000\nmax_inflight_messages 100\n" +
                           "log_dest file " + dir_ / "broker.log" + "\nlog_type all\n" +
                           // Started as root it would turn into "mosquitto", who may not use the directory.
                           "user " + UserName() + "\n";
        if (password.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            const std::string cmd = "mosquitto_passwd -b -c '" + dir_ / "passwd" + "' celsiva '" + password + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "mosquitto_passwd failed\n");
            conf += "allow_anonymous false\npassword_file " + dir_ / "passwd" + "\n";
        }
        WriteFileText(dir_ / "mosquitto.conf", conf + extra);
        Start();
    }
    ~Broker() { Stop(); }
    void Start() {
        process_.Start({"mosquitto", "-c", dir_ / "mosquitto.conf"}, dir_ / "stdout.log");
        if (!WaitUntil([this] { return PortOpen(port_); }, 10000))
            std::fprintf(stderr, "the broker did not start: %s\n", ReadFileText(dir_ / "broker.log").c_str());
    }
    // A clean stop (the broker saves its sessions).
    void Stop() { process_.Stop(SIGTERM); }
    int Port() const { return port_; }
    std::string Log() const { return ReadFileText(dir_ / "broker.log"); }

private:
    ScratchDir dir_{"celsiva-outputs"};
    int port_;
    Process process_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::int64_t atNs = 0;  // CLOCK_REALTIME when it arrived
};

// A subscriber on its own libmosquitto thread, reconnecting by itself.
class Subscriber {
public:
    Subscriber(int port, const std::vector<std::string>& topics, const std::string& clientId = "",
               bool cleanSession = true)
        : topics_(topics) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), cleanSession, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc != 0) return;
            for (const std::string& t : s->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
            std::lock_guard<std::mutex> lock(s->mutex_);
            ++s->connects_;
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            ++s->subscribed_;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            const std::int64_t at =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            s->messages_.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                 m->retain, at});
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        WaitUntil([this] { return Subscriptions() >= static_cast<int>(topics_.size()); }, 10000);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    int Subscriptions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return subscribed_;
    }
    std::vector<Received> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    std::vector<Received> On(const std::string& topic) const {
        std::vector<Received> out;
        for (const Received& r : Messages())
            if (r.topic == topic) out.push_back(r);
        return out;
    }
    bool WaitCount(const std::string& topic, std::size_t n, int timeoutMs) const {
        return WaitUntil([&] { return On(topic).size() >= n; }, timeoutMs);
    }
    // The last payload on the topic, "" before the first.
    std::string Last(const std::string& topic) const {
        const std::vector<Received> on = On(topic);
        return on.empty() ? std::string() : on.back().payload;
    }
    // Waits until the last payload on the topic is this one.
    bool WaitLast(const std::string& topic, const std::string& payload, int timeoutMs) const {
        return WaitUntil([&] { return Last(topic) == payload; }, timeoutMs);
    }
    // Makes a persistent session (QoS 1) on the broker and leaves it, so the
    // broker keeps what is published for it until a subscriber of the same
    // id comes back. True once the broker acknowledged every subscription.
    static bool KeepSession(int port, const std::vector<std::string>& topics, const std::string& clientId) {
        const Subscriber session(port, topics, clientId, false);
        return session.Subscriptions() == static_cast<int>(topics.size());
    }

private:
    std::vector<std::string> topics_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Received> messages_;
    int connects_ = 0;
    int subscribed_ = 0;
};

// A reading as the engine hands it over: number n, a device time, eight
// temperatures (sensor 4 without one when n is a multiple of 5).
inline Reading MakeReading(int n, std::int64_t receivedNs) {
    Reading r;
    r.cells[0] = "N:" + std::to_string(n);
    char time[32];
    std::snprintf(time, sizeof time, "Time:%02d:%02d:%02d", n / 3600 % 24, n / 60 % 60, n % 60);
    r.cells[1] = time;
    for (int k = 1; k <= 8; ++k) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "T%d=%+.1fC", k, 20.0 + k + (n % 10) / 10.0 - (k == 8 ? 45 : 0));
        r.cells[static_cast<std::size_t>(k + 1)] = cell;
    }
    if (n % 5 == 0) r.cells[5] = "T4=----C";
    r.receivedNs = receivedNs;
    DecodeTemperatures(r);
    return r;
}

// The bytes the recording holds for a reading: each cell followed by ";".
inline std::string RecordedBytes(const Reading& r) {
    std::string s;
    for (const std::string& c : r.cells) s += c + ";";
    return s;
}

}  // namespace outputs_test
