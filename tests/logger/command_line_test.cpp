// The logger's command line: what each option sets, every kind of bad input
// as a usage error (never an exit or a crash), and the help text, which also
// has to match the manual page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "logger/command_line.h"

namespace {

// Feeds literal argument lists to the logger's option parser and compares the action, the options
// and the error text it returns. Parse plays the part of main by putting the program name in
// front; Applied lays the parsed options over a default CelsivaConfig, so settings carried as
// overrides are judged by their effect. The tests do not depend on one another and share just
// these helpers and the working directory that relative paths are resolved against. Apart from the
// broker table, which checks a prefix, refused input is compared with the whole message, so a new
// wording in the parser has to be made here too.
CommandLine Parse(std::vector<const char*> args) {
    // The parser gets argc and argv as main would: Parse({"-h"}) passes two entries. No null
    // pointer follows the last one, so the parser has to stop by the count.
    args.insert(args.begin(), "celsiva-logger");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// What the options set, laid over the defaults.
CelsivaConfig Applied(const CommandLine& cl) {
    // Starts from the defaults on each call, so a setting the options leave alone shows its
    // default, and calling it again for the same CommandLine adds nothing up.
    CelsivaConfig config;
    ApplyCommandLine(cl.options, config);
    return config;
}

// Empty when getcwd fails, as it does for a directory whose path does not fit the buffer; the
// expected paths built from it would then begin at '/'.
std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

TEST(CommandLine, OptionsSetWhatTheySay) {
    EXPECT_EQ(Parse({}).action, CommandLineAction::kRun);
    const CommandLine none = Parse({});
    // One negated condition for four checks: no port, no override, and neither the recordings
    // directory nor the broker host set.
    EXPECT_FALSE(!none.options.ports.empty() || !none.options.overrides.empty() || none.options.recordings ||
                 none.options.mqttHost);

    // Both spellings are mixed, '--port com33' and '--interval=0.5', and the port name is in lower
    // case. The verbosity adds up over the options: two from -vv and one from --verbose make the 3
    // checked below.
    const CommandLine cl = Parse({"--port", "com33", "--interval=0.5", "--recordings", "/srv/rec", "--config",
                                  "/etc/x.conf", "-vv", "--verbose", "--mqtt", "[fd00::1]:8883", "--output",
                                  "line-protocol", "--prometheus-textfile=/var/lib/node/celsiva.prom", "--log-file",
                                  "/var/log/celsiva.log"});
    // Stops the test and prints the parser's message, because the checks after it dereference
    // optionals that a failed parse may leave unset.
    ASSERT_EQ(cl.action, CommandLineAction::kRun) << cl.error;
    const LoggerOptions& o = cl.options;
    ASSERT_EQ(o.ports.size(), 1u);
    EXPECT_EQ(o.ports[0].port, (PortSetting{PortSetting::Kind::kCom, 33, ""}));
    EXPECT_EQ(o.ports[0].name, "");
    // The interval is not a field of LoggerOptions read here but an override, so it is looked at
    // after Applied: 0.5 s arrives as 500 ms.
    EXPECT_EQ(Applied(cl).link.intervalMs, 500);
    EXPECT_EQ(*o.recordings, "/srv/rec");
    EXPECT_EQ(o.configFile, "/etc/x.conf");
    EXPECT_EQ(o.verbosity, 3);
    // The brackets separate the colons of an IPv6 address from the one before the port; they are
    // dropped from the host.
    EXPECT_EQ(*o.mqttHost, "fd00::1");
    EXPECT_EQ(*o.mqttPort, 8883);
    EXPECT_TRUE(Applied(cl).lineProtocol.enabled);
    EXPECT_EQ(Applied(cl).prometheus.textfile, "/var/lib/node/celsiva.prom");
    EXPECT_EQ(o.logFile, "/var/log/celsiva.log");

    // Relative paths are taken from the directory the logger was started in.
    const CommandLine rel = Parse({"--recordings", "rec", "--config=my.conf", "--port", "/dev/ttyACM0"});
    ASSERT_EQ(rel.action, CommandLineAction::kRun) << rel.error;
    // The path is already absolute in the options, before anything is applied, so a later change
    // of directory does not move it.
    EXPECT_EQ(*rel.options.recordings, Cwd() + "/rec");
    EXPECT_EQ(rel.options.configFile, Cwd() + "/my.conf");
    EXPECT_EQ(rel.options.ports.at(0).port.path, "/dev/ttyACM0");
    EXPECT_FALSE(rel.options.logPriorities);

    // A value that starts with '-' is given with '='; a negative number is a value.
    const CommandLine dash = Parse({"--recordings=--odd", "--log-priorities"});
    ASSERT_EQ(dash.action, CommandLineAction::kRun) << dash.error;
    // '--odd' is a relative path like any other once it is taken as a value, so it too is put
    // behind the start directory.
    EXPECT_EQ(*dash.options.recordings, Cwd() + "/--odd");
    EXPECT_TRUE(dash.options.logPriorities);
}

TEST(CommandLine, HttpAddress) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: taken
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1:8080", nullptr},
             {"[::1]:8080", nullptr},
             {"0.0.0.0:80", nullptr},
             {"8080", "--http: '8080' nie ma postaci ADRES:PORT (np. 127.0.0.1:8080, 0.0.0.0:8080, [::1]:8080)"},
             {"127.0.0.1", "--http: '127.0.0.1' nie ma postaci ADRES:PORT (np. 127.0.0.1:8080, 0.0.0.0:8080, [::1]:8080)"},
             {"127.0.0.1:65536", "--http: '65536' nie jest numerem portu (od 1 do 65535)"},
         }) {
        const CommandLine cl = Parse({"--http", c.text});
        if (c.error == nullptr) {
            ASSERT_EQ(cl.action, CommandLineAction::kRun) << c.text << ": " << cl.error;
            CelsivaConfig config;
            // Put in first so that the comparison shows ApplyCommandLine replacing an address the
            // file could have set. The new one is kept as typed, brackets included.
            config.http.listen = "127.0.0.1:1";
            ApplyCommandLine(cl.options, config);
            EXPECT_EQ(config.http.listen, c.text);
        } else {
            EXPECT_EQ(cl.action, CommandLineAction::kUsageError) << c.text;
            EXPECT_EQ(cl.error, c.error);
        }
    }
}

TEST(CommandLine, IntervalsAndBrokers) {
    struct Interval {
        const char* text;
        int ms;  // -1: refused
    };
    // Besides 0, the range is 0.1 to 86400 s with both ends taken; 0.05 and 86400.001 lie just
    // outside. 1.0001 is within the range but would be 1000.1 ms, which no whole number of
    // milliseconds holds. '-1' reaches this check as a value and is not mistaken for an option.
    for (const Interval& c : std::vector<Interval>{{"1", 1000}, {"0", 0}, {"0.1", 100}, {"2.25", 2250},
                                                    {"86400", 86400000}, {"0.05", -1}, {"86400.001", -1},
                                                    {"-1", -1}, {"1e3", -1}, {"1.", -1}, {".5", -1},
                                                    {"1.0001", -1}, {"", -1}, {"one", -1}, {"99999999999", -1}}) {
        const CommandLine cl = Parse({"--interval", c.text});
        if (c.ms < 0) {
            EXPECT_EQ(cl.action, CommandLineAction::kUsageError) << c.text;
            EXPECT_EQ(cl.error, std::string("--interval: '") + c.text +
                                    "' nie jest odstępem: podaj sekundy, 0 (bez zapytań) lub od 0.1 do 86400, np. 2 albo 0.5");
        } else {
            ASSERT_EQ(cl.action, CommandLineAction::kRun) << c.text << ": " << cl.error;
            EXPECT_EQ(Applied(cl).link.intervalMs, c.ms) << c.text;
        }
    }
    struct Broker {
        const char* text;
        const char* host;  // nullptr: refused
        int port;          // 0: none given
    };
    // Several colons without brackets are read as a bare IPv6 address, so 'fd00::1' is all host
    // and has no port. An empty port is not the same as none: 'broker.lan' is taken, 'broker.lan:'
    // is refused.
    for (const Broker& b : std::vector<Broker>{{"broker.lan", "broker.lan", 0},
                                                {"broker.lan:1884", "broker.lan", 1884},
                                                {"10.0.0.2:1", "10.0.0.2", 1},
                                                {"[::1]:65535", "::1", 65535},
                                                {"[::1]", "::1", 0},
                                                {"fd00::1", "fd00::1", 0},
                                                {"broker.lan:", nullptr, 0},
                                                {"broker.lan:0", nullptr, 0},
                                                {"broker.lan:65536", nullptr, 0},
                                                {"broker.lan:x", nullptr, 0},
                                                {":1883", nullptr, 0},
                                                {"[::1", nullptr, 0},
                                                {"[::1]x", nullptr, 0},
                                                {"mqtt://broker", nullptr, 0}}) {
        const CommandLine cl = Parse({"--mqtt", b.text});
        if (b.host == nullptr) {
            EXPECT_EQ(cl.action, CommandLineAction::kUsageError) << b.text;
            // With position 0, rfind tries the start of the string alone, so this asks whether the
            // message begins with the option and quotes the value. The continue then skips the
            // checks that need a host.
            EXPECT_EQ(cl.error.rfind("--mqtt: '", 0), 0u) << cl.error;
            continue;
        }
        ASSERT_EQ(cl.action, CommandLineAction::kRun) << b.text << ": " << cl.error;
        EXPECT_EQ(*cl.options.mqttHost, b.host);
        // An unset port is compared as the table's 0. No real port can be confused with it, since
        // 'broker.lan:0' is refused.
        EXPECT_EQ(cl.options.mqttPort.value_or(0), b.port) << b.text;
    }
}

TEST(CommandLine, BadInputIsAUsageErrorThatSaysWhat) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    // An unknown long option is named without its value, '--bogus=1' as '--bogus', but a group of
    // short ones is named whole: '-vx' fails for its x although v is known. After '--' nothing is
    // an option any more, so '--port' there is an unexpected argument.
    const Case cases[] = {
        {{"--bogus"}, "nieznana opcja '--bogus'"},
        {{"--bogus=1"}, "nieznana opcja '--bogus'"},
        {{"-x"}, "nieznana opcja '-x'"},
        {{"-vx"}, "nieznana opcja '-vx'"},
        {{"--port"}, "opcja '--port' wymaga wartości"},
        {{"-v", "--interval"}, "opcja '--interval' wymaga wartości"},
        {{"--port="}, "--port: wymaga wartości"},
        {{"--recordings="}, "opcja '--recordings' wymaga wartości"},
        {{"--port", "COM0"}, "--port: 'COM0' nie jest portem: podaj COM1 do COM254, ścieżkę urządzenia, np. "
                             "/dev/ttyUSB0 lub /dev/serial/by-id/..., albo auto"},
        {{"--port", "ttyUSB0"}, "--port: 'ttyUSB0' nie jest portem: podaj COM1 do COM254, ścieżkę urządzenia, np. "
                                "/dev/ttyUSB0 lub /dev/serial/by-id/..., albo auto"},
        {{"--output", "csv"}, "--output: 'csv' nie jest znanym formatem (znane: line-protocol)"},
        {{"--help=yes"}, "opcja '--help' nie przyjmuje wartości"},
        {{"--log-priorities=1"}, "opcja '--log-priorities' nie przyjmuje wartości"},
        // A value left out does not take the next option as the value.
        {{"--recordings", "--port", "COM3"}, "opcja '--recordings' wymaga wartości, a po niej jest opcja '--port' "
                                             "(wartość zaczynającą się od '-' podaj jako --recordings=WARTOŚĆ)"},
        {{"--log-file", "-v"}, "opcja '--log-file' wymaga wartości, a po niej jest opcja '-v' "
                               "(wartość zaczynającą się od '-' podaj jako --log-file=WARTOŚĆ)"},
        {{"COM3"}, "nieoczekiwany argument 'COM3'"},
        {{"--", "--port"}, "nieoczekiwany argument '--port'"},
        {{"-"}, "nieoczekiwany argument '-'"},
    };
    for (const Case& c : cases) {
        const CommandLine cl = Parse(c.args);
        EXPECT_EQ(cl.action, CommandLineAction::kUsageError) << c.args[0];
        EXPECT_EQ(cl.error, c.error);
    }
    // The parser's error holds the bare reason; the program name and the hint about --help are
    // added here, when it is printed.
    EXPECT_EQ(UsageErrorText("nieznana opcja '--bogus'"),
              "celsiva-logger: nieznana opcja '--bogus'\nWięcej informacji: 'celsiva-logger --help'.\n");
    EXPECT_EQ(kExitUsage, 2);
}

TEST(CommandLine, HelpAndVersion) {
    EXPECT_EQ(Parse({"--help"}).action, CommandLineAction::kHelp);
    EXPECT_EQ(Parse({"--port", "COM1", "-h"}).action, CommandLineAction::kHelp);
    // Help wins whatever the order: --version stands first here and still gives way.
    EXPECT_EQ(Parse({"--version", "--help"}).action, CommandLineAction::kHelp);
    EXPECT_EQ(Parse({"--version"}).action, CommandLineAction::kVersion);
    EXPECT_EQ(VersionText(), std::string("celsiva-logger ") + CELSIVA_TEST_VERSION + "\n");

    // Every option is in the help text and in the manual page, and nothing else is.
    const std::string help = UsageText();
    // If the page cannot be opened, the text stays empty and the searches below fail for each
    // option.
    std::ifstream manFile(CELSIVA_PACKAGING_DIR "/celsiva-logger.1");
    std::stringstream man;
    man << manFile.rdbuf();
    // The manual page source writes a hyphen as '\-', so '\-\-port' has to become '--port' before
    // it can be searched for.
    const std::string manText = std::regex_replace(man.str(), std::regex(R"(\\-)"), "-");
    // The name has to end in a letter, so a hyphen after it is left out. A digit would end the
    // match early; an option with one needs a wider pattern.
    const std::regex option(R"(--[a-z][a-z-]*[a-z])");
    std::set<std::string> inHelp;
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) inHelp.insert(it->str());
    const std::set<std::string> expected{"--port",   "--interval", "--recordings",          "--config",
                                         "--mqtt",   "--output",   "--prometheus-textfile", "--log-file",
                                         "--verbose", "--help",    "--version",             "--precision",
                                         "--log-priorities", "--http"};
    // Equality of the sets works both ways: an option missing from the help text fails, and so
    // does one the list above does not know.
    EXPECT_EQ(inHelp, expected);
    for (const std::string& o : expected) EXPECT_NE(manText.find(o), std::string::npos) << o << " not in the manual page";
    for (const char* shortOption : {"-v,", "-h,"}) EXPECT_NE(help.find(shortOption), std::string::npos);
    for (const std::string& line : {std::string("Użycie: celsiva-logger [opcje]\n")})
        EXPECT_EQ(help.rfind(line, 0), 0u);
    // 79 columns leave the last one of an 80-column terminal free. 'Użycie' has 7 bytes but counts
    // as 6.
    std::istringstream lines(help);
    // Columns on a terminal: UTF-8 continuation bytes take none.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
                  79)
            << line;
}

}  // namespace
