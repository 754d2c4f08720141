// The logger's command line. Parsing never exits and never prints: the caller
// shows the help, the version or the error and picks the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

// Exit statuses of celsiva-logger.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a failure while running (e.g. no recordings directory)
constexpr int kExitUsage = 2;    // a bad command line or configuration file

// What the command line sets; an empty optional leaves the configuration's value.
struct LoggerOptions {
    // --port [NAME=]PORT, once for each thermometer (once without NAME=:
    // the one thermometer of the file, on this port).
    struct Port {
        std::string name;  // empty: made from the port when there are several
        PortSetting port;
    };
    std::vector<Port> ports;
    std::optional<std::string> recordings;  // --recordings, made absolute
    std::string configFile;                 // --config; empty: the default places
    int verbosity = 0;                      // one per -v
    std::optional<std::string> mqttHost;    // --mqtt HOST[:PORT]
    std::optional<int> mqttPort;
    std::string logFile;                    // --log-file, made absolute; empty: stderr
    bool logPriorities = false;             // --log-priorities: <N> prefixes on stderr
    // The configuration's keys the options set, in their order (the key
    // table's options: --interval, --precision, --http,
    // --prometheus-textfile; --output line-protocol is [line_protocol]
    // enabled = yes).
    struct Override {
        std::string option;
        std::string section;
        std::string key;
        std::string value;  // checked as the file's would be; paths made absolute
    };
    std::vector<Override> overrides;
};

enum class CommandLineAction { kRun, kHelp, kVersion, kUsageError };

struct CommandLine {
    CommandLineAction action = CommandLineAction::kRun;
    LoggerOptions options;
    std::string error;  // kUsageError: what is wrong, one line
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The --help text and the --version line, each ending with a newline.
std::string UsageText();
std::string VersionText();
// The version alone ("1.2.0").
std::string ProgramVersion();
// "celsiva-logger: <error>\nWięcej informacji: 'celsiva-logger --help'.\n"
std::string UsageErrorText(const std::string& error);

// The command line overrides the file: writes what options set into config.
// (The recordings directory has an order of its own: ChooseRecordingsDirectory.)
void ApplyCommandLine(const LoggerOptions& options, CelsivaConfig& config);

// The settings the logger runs with: the defaults, then the configuration
// file (options.configFile, or the first of the default places), then the
// command line. At start and again on SIGHUP; when it fails (error in the
// result: "<file>:<line>: ..."), config is left as it was.
// thermometers, when given, gets the thermometers they make
// (ResolveThermometers), set only together with config.
ConfigLoad LoadLoggerConfig(const LoggerOptions& options, CelsivaConfig& config,
                            std::vector<ThermometerConfig>* thermometers = nullptr);

// The name a thermometer given by a bare --port gets beside others: the
// port's last path part ("ttyUSB0", "COM3"), with what a name may not hold
// made '_'; empty when nothing is left.
std::string ThermometerNameFromPort(const PortSetting& port);

// "host", "host:1883", "[::1]:1883"; a name with several colons and no
// brackets is an IPv6 address without a port.
bool ParseHostPort(const std::string& text, std::string& host, std::optional<int>& port, std::string& why);
