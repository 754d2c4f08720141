#include "logger/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#ifndef CELSIVA_VERSION
#define CELSIVA_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "Usage: celsiva-logger [options]\n"
    "Records every reading of an eight-channel PC thermometer on a serial port,\n"
    "without a window (a systemd service, or a terminal).\n"
    "\n"
    "  --port PORT              the thermometer's port: COM1 to COM254, a device\n"
    "                           node (/dev/ttyUSB0) or a /dev/serial/by-id/... link;\n"
    "                           auto (the default) tries COM1 to COM254 as the\n"
    "                           window's search tool does\n"
    "  --interval SECONDS       ask for a reading this often (default 1; 0: only\n"
    "                           what the thermometer sends by itself; else 0.1 to\n"
    "                           86400)\n"
    "  --recordings DIR         directory for the recording files\n"
    "  --config FILE            configuration file (default:\n"
    "                           $XDG_CONFIG_HOME/celsiva/celsiva.conf, then\n"
    "                           /etc/celsiva/celsiva.conf)\n"
    "  --mqtt HOST[:PORT]       publish the readings to this MQTT broker\n"
    "  --output line-protocol   write the readings to standard output in the\n"
    "                           line protocol of time-series databases\n"
    "  --prometheus-textfile FILE\n"
    "                           keep the latest readings in FILE for a Prometheus\n"
    "                           node exporter's textfile collector\n"
    "  --log-file FILE          log to FILE instead of standard error (reopened on\n"
    "                           SIGHUP)\n"
    "  -v, --verbose            log more (debug messages)\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "The command line overrides the configuration file. SIGHUP re-reads the\n"
    "configuration and reopens the log file; SIGTERM stops the logger.\n"
    "Exit status: 0 stopped by a signal, 1 a failure, 2 a bad command line or\n"
    "configuration file.\n";

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string out = cwd;
    std::free(cwd);
    if (out.back() != '/') out += '/';
    return out + path;
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string& host, std::optional<int>& port, std::string& why) {
    why = "'" + text + "' is not HOST or HOST:PORT (e.g. broker.lan:1883, [::1]:1883)";
    std::string h = text;
    std::string p;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            p = rest.substr(1);
            if (p.empty()) return false;
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            h = text.substr(0, colon);
            p = text.substr(colon + 1);
            if (p.empty()) return false;
        }
    }
    if (h.empty() || h.find_first_of(" \t/[]") != std::string::npos) return false;
    std::optional<int> number;
    if (!p.empty()) {
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        const int n = std::atoi(p.c_str());
        if (n < 1 || n > 65535) {
            why = "'" + p + "' is not a port number (1 to 65535)";
            return false;
        }
        number = n;
    }
    host = h;
    port = number;
    why.clear();
    return true;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine cl;
    LoggerOptions& o = cl.options;
    auto usage = [&](const std::string& error) {
        cl.action = CommandLineAction::kUsageError;
        cl.error = error;
        return cl;
    };
    static const char* const kWithValue[] = {"--port",   "--interval", "--recordings", "--config",
                                             "--mqtt",   "--output",   "--prometheus-textfile",
                                             "--log-file"};
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-")
            return usage("unexpected argument '" + arg + "'");
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            cl.action = CommandLineAction::kHelp;
            continue;
        }
        if (arg == "--version") {
            if (cl.action != CommandLineAction::kHelp) cl.action = CommandLineAction::kVersion;
            continue;
        }
        if (arg == "--verbose") {
            ++o.verbosity;
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            if (arg.find_first_not_of('v', 1) != std::string::npos)
                return usage("unknown option '" + arg + "'");
            o.verbosity += static_cast<int>(arg.size() - 1);
            continue;
        }
        // --name value or --name=value
        std::string name = arg;
        std::optional<std::string> value;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        bool known = false;
        for (const char* n : kWithValue) known = known || name == n;
        if (!known) {
            if (value && (name == "--help" || name == "--version" || name == "--verbose"))
                return usage("option '" + name + "' takes no value");
            return usage("unknown option '" + name + "'");
        }
        if (!value) {
            if (i + 1 >= argc) return usage("option '" + name + "' needs a value");
            value = argv[++i];
        }
        const std::string& v = *value;
        std::string why;
        if (name == "--port") {
            PortSetting port;
            if (v.empty() || !ParsePortSetting(v, port, why))
                return usage("--port: " + (v.empty() ? std::string("needs a value") : why));
            o.port = port;
        } else if (name == "--interval") {
            int ms = 0;
            if (!ParseIntervalMs(v, ms, why)) return usage("--interval: " + why);
            o.intervalMs = ms;
        } else if (name == "--mqtt") {
            std::string host;
            std::optional<int> port;
            if (!ParseHostPort(v, host, port, why)) return usage("--mqtt: " + why);
            o.mqttHost = host;
            o.mqttPort = port;
        } else if (name == "--output") {
            if (v != "line-protocol") return usage("--output: '" + v + "' is not a format (known: line-protocol)");
            o.output = OutputFormat::kLineProtocol;
        } else {
            if (v.empty()) return usage("option '" + name + "' needs a value");
            const std::string path = Absolute(v);
            if (name == "--recordings") o.recordings = path;
            else if (name == "--config") o.configFile = path;
            else if (name == "--prometheus-textfile") o.prometheusTextfile = path;
            else o.logFile = path;
        }
    }
    return cl;
}

std::string UsageText() { return kUsage; }

std::string VersionText() { return std::string("celsiva-logger ") + CELSIVA_VERSION + "\n"; }

std::string UsageErrorText(const std::string& error) {
    return "celsiva-logger: " + error + "\nTry 'celsiva-logger --help' for more information.\n";
}

void ApplyCommandLine(const LoggerOptions& options, CelsivaConfig& config) {
    if (options.port) config.link.port = *options.port;
    if (options.intervalMs) config.link.intervalMs = *options.intervalMs;
    if (options.mqttHost) {
        config.mqtt.host = *options.mqttHost;
        // A host without a port means the default port, not the file's port
        // for some other broker.
        config.mqtt.port = options.mqttPort.value_or(0);
    }
}

ConfigLoad LoadLoggerConfig(const LoggerOptions& options, CelsivaConfig& config) {
    CelsivaConfig fresh;
    ConfigLoad load = LoadConfig(options.configFile, fresh);
    if (!load.ok) return load;
    ApplyCommandLine(options, fresh);
    config = fresh;
    return load;
}
