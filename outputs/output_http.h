// The logger's readings in a browser: pages, a read-only JSON API, an event
// stream and /metrics, served by libmicrohttpd on threads of its own. The
// engine's thread only updates a small state under a short lock and appends
// to a bounded ring of events; every client reads from there at its own pace,
// and one that falls behind the ring is dropped, so no client can hold up the
// readings. Connections, connections per address, memory per connection and
// idle time are all bounded by the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "outputs/output.h"

struct HttpSettings {
    HttpConfig config;           // listen, token_file, allow_anonymous, tls_cert, tls_key
    std::string recordingsDir;   // the only directory a request reaches, by exact listed names
    std::string historyPath;     // the history store beside the recordings
    std::string thermometer = "default";
    std::string device = "celsiva";  // the metrics' device label
    std::function<void(const std::string&)> log;
    // The library's bounds.
    unsigned connectionLimit = 64;
    unsigned perAddressLimit = 16;
    std::size_t memoryPerConnection = 32 * 1024;  // the request's head must fit
    unsigned idleTimeoutS = 15;
    std::size_t eventRing = 256;  // events a stream may lag behind before it is dropped
    int keepAliveMs = 5000;       // a comment on an idle event stream this often
};

// The configuration's rules before anything starts: the address, the token
// rule outside loopback, the TLS pair. False with a Polish error.
bool CheckHttpConfig(const HttpConfig& config, std::string* error);

class HttpOutput : public Output {
public:
    explicit HttpOutput(HttpSettings settings);
    ~HttpOutput() override;
    HttpOutput(const HttpOutput&) = delete;
    HttpOutput& operator=(const HttpOutput&) = delete;

    // Reads the token and TLS files and starts listening. False with a
    // Polish error (bad configuration: *configError true; otherwise the port
    // could not be taken).
    bool Start(std::string* error, bool* configError);
    void Stop();

    using Output::OnReading;
    void OnReading(const Reading& reading, const RecordPosition& position) override;
    void OnLinkUp() override;
    void OnLinkDown() override;
    void OnUnplugged() override;  // the adapter went away; OnLinkUp when it is back
    void OnAlarm(const AlarmEvent& event) override;
    void OnRecordingFile(const std::string& path) override;
    void SetDevice(const std::string& device);  // the metrics' label, once the link names it
    void OnDevice(const std::string& device) override { SetDevice(device); }
    bool Close(int /*timeoutMs*/) override {
        Stop();
        return true;
    }

    struct State;
    struct Server;

private:
    std::unique_ptr<State> state_;
    std::unique_ptr<Server> server_;
};
