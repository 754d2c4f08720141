// The logger's readings in a browser: pages, a read-only JSON API, an event
// stream and /metrics, served by libmicrohttpd on one thread of its own
// (epoll). The engine's thread only updates a small state under a short lock,
// appends to a bounded ring of events and resumes the streams that wait for
// one; every client reads from there at its own pace, and one that falls
// behind the ring is dropped, so no client can hold up the readings.
// Connections, connections per address, memory per connection and idle time
// are all bounded by the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "outputs/output.h"

// One thermometer the web view shows.
struct HttpThermometer {
    std::string name = "default";    // as the API names it (and the history's key with one thermometer)
    std::string historyKey = "default";  // its readings' key in its history store
    std::string recordingsDir;       // the only directory a request reaches for it, by exact listed names
    std::string historyPath;         // its history store beside its recordings
    std::string device = "celsiva";  // the metrics' device label
};

struct HttpSettings {
    HttpConfig config;  // listen, token_file, allow_anonymous, tls_cert, tls_key
    std::vector<HttpThermometer> thermometers;  // at least one; the first is the default one
    std::function<void(const std::string&)> log;
    // The library's bounds.
    unsigned connectionLimit = 64;
    unsigned perAddressLimit = 16;
    std::size_t memoryPerConnection = 32 * 1024;  // the request's head must fit
    unsigned idleTimeoutS = 15;
    std::size_t eventRing = 256;  // events a stream may lag behind (per thermometer) before it is dropped
    int keepAliveMs = 5000;       // a comment on an idle event stream this often
    int streamTickMs = 200;       // a stream's events go out together at most this often
};

// The configuration's rules before anything starts: the address, the token
// rule outside loopback, the TLS pair. False with a Polish error.
bool CheckHttpConfig(const HttpConfig& config, std::string* error);

// The one server of the process, for every thermometer of it.
class HttpServer {
public:
    explicit HttpServer(HttpSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Reads the token and TLS files and starts listening. False with a
    // Polish error (bad configuration: *configError true; otherwise the port
    // could not be taken).
    bool Start(std::string* error, bool* configError);
    void Stop();

    // Thermometer index's view: the output its engine feeds. The server
    // outlives it.
    std::unique_ptr<Output> View(std::size_t index);

    struct State;
    struct Server;

private:
    friend class HttpOutput;
    void ResumeStreams();

    std::unique_ptr<State> state_;
    std::unique_ptr<Server> server_;
};

// One thermometer's part of the server: its readings, link and alarms go
// into the server's state under a short lock; no client is ever waited on.
class HttpOutput : public Output {
public:
    HttpOutput(HttpServer& server, std::size_t index) : server_(server), index_(index) {}

    using Output::OnReading;
    void OnReading(const Reading& reading, const RecordPosition& position) override;
    void OnLinkUp() override;
    void OnLinkDown() override;
    void OnLinkSilent() override;  // open, but the thermometer sends nothing; OnLinkUp once it does
    void OnUnplugged() override;  // the adapter went away; OnLinkUp when it is back
    void OnAlarm(const AlarmEvent& event) override;
    void OnRecordingFile(const std::string& path) override;
    void SetDevice(const std::string& device);  // the metrics' label, once the link names it
    void OnDevice(const std::string& device) override { SetDevice(device); }
    // The server is the process's: it stops after every thermometer's outputs.
    bool Close(int /*timeoutMs*/) override { return true; }

private:
    HttpServer& server_;
    const std::size_t index_;
};
