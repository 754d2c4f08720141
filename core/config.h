// The configuration file shared by the window and the logger: one INI file,
// $XDG_CONFIG_HOME/celsiva/celsiva.conf (~/.config when unset), else
// /etc/celsiva/celsiva.conf, or the file named on the logger's command line.
//
//   [section]            link, recordings, history, mqtt, line_protocol,
//                        prometheus, http, alarms, alarm.t1 ... alarm.t8
//   [thermometer.NAME]   one of several thermometers: port, interval,
//                        silent_after; [thermometer.NAME.alarms],
//                        [thermometer.NAME.alarm.t1] ..., [thermometer.NAME.mqtt],
//                        [thermometer.NAME.line_protocol],
//                        [thermometer.NAME.prometheus] set its own keys
//                        of those sections over the global ones
//   key = value          the value runs to the end of the line, trimmed; "..."
//                        around it keeps leading or trailing spaces
//   # or ; at the start  a comment (comments stand on lines of their own, so
//                        a password may hold # and ;)
//
// Anything else is an error naming the file and the line: a line that is
// neither, an unknown section or key (typos are caught, not ignored), a key
// set twice, a value of the wrong type or out of range.
//
// No toolkit here: both front ends and the tests link it as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Where the link looks for the thermometer.
struct PortSetting {
    enum class Kind { kSearch, kCom, kPath };
    Kind kind = Kind::kSearch;  // try COM1 to COM254, as the search tool does
    int com = 0;                // kCom: 1..254
    std::string path;           // kPath: a device node or a /dev/serial/by-id/... link

    bool operator==(const PortSetting& o) const {
        return kind == o.kind && com == o.com && path == o.path;
    }
};

struct LinkConfig {
    PortSetting port;
    // A measurement request every intervalMs; 0: none, only what the
    // thermometer sends by itself.
    int intervalMs = 1000;
    // The thermometer's name in every output (topics, tags, labels); empty:
    // [mqtt] device, else made from the adapter or the port.
    std::string name;
    // Seconds without a reading after which the link counts as silent; 0:
    // from the interval (three of them, at least 5 s), none at interval 0.
    int silentAfterSeconds = 0;
};

// How many seconds without a reading make the link silent; 0: never.
int SilentAfterMs(const LinkConfig& link);

// The line protocol's timestamps: nanoseconds (default), microseconds,
// milliseconds or seconds since the Unix epoch.
enum class TimePrecision { kNs, kUs, kMs, kS };
//   "ns", "us" (or "µs"), "ms", "s"
bool ParseTimePrecision(const std::string& text, TimePrecision& precision, std::string& why);
const char* TimePrecisionName(TimePrecision precision);

struct LineProtocolConfig {
    bool enabled = false;  // the readings on standard output
    TimePrecision precision = TimePrecision::kNs;
};

// The textfile collector's file; off while it is empty.
struct PrometheusConfig {
    std::string textfile;
};

struct RecordingsConfig {
    std::string directory;    // empty: the front end's default
    int keepDays = 0;         // 0: no limit
    std::uint64_t keepMb = 0;  // MiB; 0: no limit
};

struct HistoryConfig {
    int keepDays = 0;  // tier buckets that ended more than this many days ago go; 0: kept for ever
};

// Empty (0) values leave the MQTT output's own defaults.
struct MqttConfig {
    std::string host;  // empty: no MQTT
    int port = 0;
    std::string clientId;
    std::string device;
    std::string discoveryPrefix;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
    std::string username;
    std::string password;

    bool operator==(const MqttConfig& o) const {
        return host == o.host && port == o.port && clientId == o.clientId && device == o.device &&
               discoveryPrefix == o.discoveryPrefix && tlsCa == o.tlsCa && tlsCert == o.tlsCert &&
               tlsKey == o.tlsKey && username == o.username && password == o.password;
    }
};

// The logger's web view; off while listen is empty.
struct HttpConfig {
    std::string listen;     // ADDR:PORT, e.g. 127.0.0.1:8080
    std::string tokenFile;  // the token a client outside loopback must give
    bool allowAnonymous = false;  // another address without a token, on purpose
    std::string tlsCert;
    std::string tlsKey;
};

struct AlarmsConfig {
    int quietSeconds = 0;  // 0: no quiet alarm
    std::string command;
};

struct SensorAlarmConfig {
    std::optional<double> low;   // degrees Celsius
    std::optional<double> high;
    double hysteresis = 0.5;
    int missingReadings = 0;  // 0: off
};

// The keys one [thermometer.NAME...] section set, kept to be laid over the
// global settings once the whole file (and the command line) is read.
struct ThermometerSection {
    std::string name;   // NAME
    std::string where;  // "file:line" of its first header, or "--port"
    struct Assignment {
        std::string section;  // as written, for messages: "thermometer.lab.alarm.t3"
        int key = 0;          // the key table's entry
        int sensor = 0;       // 0..7 for an alarm.tK section
        std::string value;
        std::string where;    // "file:line"
    };
    std::vector<Assignment> assignments;
    // From the command line's --port: its port, and whether it came without
    // NAME= (then its device id comes from its adapter).
    std::optional<PortSetting> port;
    bool portOnly = false;
};

struct CelsivaConfig {
    LinkConfig link;
    RecordingsConfig recordings;
    HistoryConfig history;
    MqttConfig mqtt;
    LineProtocolConfig lineProtocol;
    PrometheusConfig prometheus;
    HttpConfig http;
    AlarmsConfig alarms;
    SensorAlarmConfig sensorAlarms[8];  // [alarm.t1] ... [alarm.t8]
    std::vector<ThermometerSection> thermometers;  // in the order of the file
    std::map<std::string, std::string> setAt;       // "section/key" -> "file:line", for messages
};

// One thermometer the logger runs, with everything that is its own.
struct ThermometerConfig {
    // NAME; empty for the one thermometer of a file without [thermometer.*]
    // sections (today's names, directories and ids).
    std::string name;
    // Its settings: the global ones with its own laid over them. A named
    // thermometer's link.name is its NAME, so that it is its device id in
    // every output (a thermometer from an unnamed --port keeps link.name
    // empty: its id comes from its adapter, as the one thermometer's does).
    CelsivaConfig config;
    // Where its recordings go below the recordings directory: NAME, or ""
    // for the one thermometer (the directory itself).
    std::string recordingsSubdir;
    // Before each of its log lines: "NAME: ", or "".
    std::string logPrefix;
    // "file:line" of its section, "--port", or "" (for messages).
    std::string where;

    // <base>/<NAME>, or base for the one thermometer.
    std::string RecordingsDir(const std::string& base) const {
        return recordingsSubdir.empty() ? base : base + "/" + recordingsSubdir;
    }
};

// NAME as a thermometer may be called: 1 to 64 letters a-z, A-Z, digits,
// '-' and '_', starting and ending with a letter or a digit (it names a
// directory, a topic level and a label). False with why set.
bool CheckThermometerName(const std::string& name, std::string& why);

// The thermometers of config: one for each [thermometer.NAME] (its keys laid
// over the global ones, then commandLine, when given, over both), or the one
// thermometer of config itself when there are none. False, with error
// ("file:line: ..."), for a port used twice, two names that differ only in
// case, port = auto beside another thermometer, a global name or device that
// would be every thermometer's, a global client_id shared on one broker, low
// not below high, a TLS certificate without its key.
bool ResolveThermometers(const CelsivaConfig& config, const std::function<void(CelsivaConfig&)>& commandLine,
                         std::vector<ThermometerConfig>& out, std::string& error);

// Parses text read from the file called name into config (keys the text sets
// replace the values there). False on the first error, with error
// "name:line: what is wrong". Parse into a fresh CelsivaConfig and take it
// only on success, so that a bad file (a reload) leaves the running settings
// as they were.
// keyLines, when given, gets the line of every key set ("mqtt/tls_ca" -> 7).
bool ParseConfigText(const std::string& text, const std::string& name, CelsivaConfig& config,
                     std::string& error, std::map<std::string, int>* keyLines = nullptr);

struct ConfigLoad {
    bool ok = true;
    std::string path;                   // the file read; empty when none was found
    std::string error;                  // when !ok
    std::vector<std::string> warnings;  // e.g. a password readable by others
    std::map<std::string, int> keyLines;  // "section/key" -> its line in path
};

// The default places, in the order they are tried.
std::vector<std::string> DefaultConfigPaths();

// Reads explicitPath when it is not empty (a missing file is an error), else
// the first of DefaultConfigPaths() that exists (none: the defaults, ok).
ConfigLoad LoadConfig(const std::string& explicitPath, CelsivaConfig& config);
// One file, which must exist.
ConfigLoad LoadConfigFile(const std::string& path, CelsivaConfig& config);

// Value parsers shared with the command line; false with why set.
//   port: "COM1" ... "COM254" (any case), an absolute path, or "auto" / ""
//   (the search).
bool ParsePortSetting(const std::string& text, PortSetting& port, std::string& why);
//   listen: "ADDR:PORT" or "[IPv6]:PORT" (the web view's address; whether
//   ADDR is an address is checked when the server starts).
struct ListenAddress {
    std::string host;
    int port = 0;
    bool ipv6 = false;
};
bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& why);
//   interval: seconds, "0" (no requests) or 0.1 to 86400, at most three
//   decimals ("2", "0.5", "0,5": a decimal comma as well as a point, as in
//   every number of the file).
bool ParseIntervalMs(const std::string& text, int& ms, std::string& why);
std::string PortSettingText(const PortSetting& port);
// A line or value without the spaces, tabs and CRs around it, as the reader
// takes it.
std::string ConfigTrim(const std::string& s);

// The keys the command line sets too, by the same table: "--interval" is
// [link] interval, with the file's checks and words.
struct CommandLineKey {
    const char* option;
    const char* section;
    const char* key;
};
std::vector<CommandLineKey> CommandLineKeys();
// Sets section/key (not alarm.tK) to value as the file would; false with why.
bool SetConfigKey(CelsivaConfig& config, const std::string& section, const std::string& key, const std::string& value,
                  std::string& why);
