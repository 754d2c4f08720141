/*
 * Turns the logger's arguments into options, then combines those options with the configuration
 * file. ParseCommandLine reads the words from left to right and stops at the first mistake; the
 * settings that have a configuration key are kept as overrides, tried out at once and replayed
 * later. LoadLoggerConfig reads the file into a fresh configuration, adds the thermometers named
 * by --port, applies the remaining options over the file's values, resolves the thermometer list
 * and checks the TLS files. The caller's configuration is replaced after the last check has
 * passed, so a failed load leaves it as it was.
 */
#include "logger/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef CELSIVA_VERSION
// Stands in when the build defines no version. A build that does define it must give a quoted
// string, because the functions below turn it into std::string.
#define CELSIVA_VERSION "unknown"
#endif

namespace {

// Nothing ties this text to the parser: an option, range or default changed in the code has to be
// changed here by hand as well.
const char kUsage[] =
    "Użycie: celsiva-logger [opcje]\n"
    "Nagrywa każdy odczyt 8-kanałowego termometru PC na porcie szeregowym,\n"
    "bez okna (jako usługa systemd albo w terminalu).\n"
    "\n"
    "  --port [NAZWA=]PORT      port termometru: COM1 do COM254, węzeł\n"
    "                           urządzenia (/dev/ttyUSB0) lub dowiązanie\n"
    "                           /dev/serial/by-id/...; auto (domyślnie) sprawdza\n"
    "                           COM1 do COM254, jak wyszukiwanie w oknie;\n"
    "                           podana kilka razy: jeden termometr na każdy port\n"
    "                           (NAZWA, domyślnie z portu, np. ttyUSB0)\n"
    "  --interval SEKUNDY       co ile sekund prosić o odczyt (domyślnie 1;\n"
    "                           0: tylko to, co termometr wysyła sam; poza tym\n"
    "                           od 0.1 do 86400)\n"
    "  --recordings KATALOG     katalog plików nagrań\n"
    "  --config PLIK            plik konfiguracji (domyślnie\n"
    "                           $XDG_CONFIG_HOME/celsiva/celsiva.conf, potem\n"
    "                           /etc/celsiva/celsiva.conf)\n"
    "  --mqtt HOST[:PORT]       publikowanie odczytów do tego brokera MQTT\n"
    "  --output line-protocol   odczyty na standardowe wyjście w formacie line\n"
    "                           protocol baz szeregów czasowych\n"
    "  --precision ns|us|ms|s   jednostka znaczników czasu line protocol\n"
    "                           (domyślnie ns)\n"
    "  --prometheus-textfile PLIK\n"
    "                           najnowsze odczyty w PLIKU dla kolektora textfile\n"
    "                           eksportera node Prometheusa\n"
    "  --http ADRES:PORT        podgląd odczytów w przeglądarce pod tym adresem\n"
    "                           (np. 127.0.0.1:8080; spoza pętli zwrotnej tylko\n"
    "                           z tokenem, zob. [http] w pliku konfiguracji)\n"
    "  --log-file PLIK          dziennik do PLIKU zamiast na standardowe wyjście\n"
    "                           błędów (otwierany ponownie po SIGHUP)\n"
    "  --log-priorities         wiersze na standardowym wyjściu błędów\n"
    "                           z przedrostkami priorytetów <3> do <7>, jak dla\n"
    "                           dziennika systemd (w dzienniku systemd zawsze)\n"
    "  -v, --verbose            więcej wpisów w dzienniku (komunikaty debug)\n"
    "  -h, --help               ta pomoc\n"
    "      --version            wersja programu\n"
    "\n"
    "Wiersz poleceń ma pierwszeństwo przed plikiem konfiguracji. SIGHUP\n"
    "wczytuje ponownie konfigurację i otwiera ponownie plik dziennika; SIGTERM\n"
    "kończy pracę.\n"
    "Kod wyjścia: 0 koniec na sygnał, 1 błąd, 2 błędny wiersz poleceń\n"
    "lub plik konfiguracji.\n";

// The key the option sets, or nullptr.
const CommandLineKey* KeyOf(const std::string& option) {
    // Static, because the caller gets a pointer into this vector and uses it after the return; a
    // local vector would leave it dangling.
    static const std::vector<CommandLineKey> keys = CommandLineKeys();
    for (const CommandLineKey& k : keys)
        if (option == k.option) return &k;
    return nullptr;
}

// Joins a relative path to the working directory of the moment, so that the stored path still
// means the same file if the process changes directory later. Empty and absolute paths come back
// unchanged, and so does a relative one when the directory cannot be read.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    // With a null buffer getcwd allocates the result itself, hence the free below.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string out = cwd;
    std::free(cwd);
    // The root directory already ends in a slash: "/" and "a.log" give "/a.log", not "//a.log".
    if (out.back() != '/') out += '/';
    return out + path;
}

}  // namespace

// Splits HOST, HOST:PORT or [HOST]:PORT. host and port are written on success alone; why holds the
// general message from the start, so the plain failure returns need not set it, and it is cleared
// at the end.
bool ParseHostPort(const std::string& text, std::string& host, std::optional<int>& port, std::string& why) {
    why = "'" + text + "' nie ma postaci HOST ani HOST:PORT (np. broker.lan:1883, [::1]:1883)";
    std::string h = text;
    std::string p;
    if (!text.empty() && text[0] == '[') {
        // "[::1]:1883" has its bracket at index 4: h becomes "::1", rest is ":1883" and p is
        // "1883". With nothing after the bracket the port stays unset.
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
        // Exactly one colon separates a port. With two or more, the text is taken whole as an IPv6
        // address without a port, so "::1" is a host; a port after such an address needs the
        // brackets.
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
            why = "'" + p + "' nie jest numerem portu (od 1 do 65535)";
            return false;
        }
        number = n;
    }
    host = h;
    port = number;
    why.clear();
    return true;
}

// Later words can still turn a help or version request into a usage error, since the loop goes on
// after them. The options read before an error remain in the result, so the action has to be
// looked at first.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine cl;
    LoggerOptions& o = cl.options;
    // Replaces whatever action was set before and returns a copy of the result, so that each error
    // can leave the function in one statement.
    auto usage = [&](const std::string& error) {
        cl.action = CommandLineAction::kUsageError;
        cl.error = error;
        return cl;
    };
    // A name listed here needs its own branch below or an entry from CommandLineKeys; without
    // either it falls through to the last branch and is stored as the log file's path.
    static const char* const kWithValue[] = {"--port",   "--interval", "--recordings", "--config",
                                             "--mqtt",   "--output",   "--prometheus-textfile",
                                             "--log-file", "--precision", "--http"};
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // No positional arguments are taken, so after "--" any further word is an error, as are an
        // empty word and a lone "-".
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-")
            return usage("nieoczekiwany argument '" + arg + "'");
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            cl.action = CommandLineAction::kHelp;
            continue;
        }
        if (arg == "--version") {
            // Help wins over version in either order: --help overwrites the action, while
            // --version leaves a help request alone.
            if (cl.action != CommandLineAction::kHelp) cl.action = CommandLineAction::kVersion;
            continue;
        }
        if (arg == "--verbose") {
            ++o.verbosity;
            continue;
        }
        if (arg == "--log-priorities") {
            o.logPriorities = true;
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            // A group of short options may hold nothing but v, each adding one level: "-vv" adds
            // 2. "-h" was matched above as a whole word, so "-vh" is refused.
            if (arg.find_first_not_of('v', 1) != std::string::npos)
                return usage("nieznana opcja '" + arg + "'");
            o.verbosity += static_cast<int>(arg.size() - 1);
            continue;
        }
        // --name value or --name=value
        std::string name = arg;
        std::optional<std::string> value;
        // The first '=' ends the option's name and later ones belong to the value:
        // "--port=lab=COM3" gives "--port" and "lab=COM3".
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        bool known = false;
        for (const char* n : kWithValue) known = known || name == n;
        if (!known) {
            // A flag written with a value, such as "--help=x", is known but misused, and gets a
            // message saying so.
            if (value && (name == "--help" || name == "--version" || name == "--verbose" || name == "--log-priorities"))
                return usage("opcja '" + name + "' nie przyjmuje wartości");
            return usage("nieznana opcja '" + name + "'");
        }
        if (!value) {
            if (i + 1 >= argc) return usage("opcja '" + name + "' wymaga wartości");
            // The next word is an option, not this one's value: the value was
            // left out. (A value that does start with '-' is given as --name=value.)
            const std::string next = argv[i + 1];
            // A dash followed by a letter or another dash counts as an option. "-5" and "-" pass
            // as values, so a negative number reaches the option's own check and its more exact
            // message.
            if (next.size() > 1 && next[0] == '-' && (next[1] == '-' || std::isalpha(static_cast<unsigned char>(next[1]))))
                return usage("opcja '" + name + "' wymaga wartości, a po niej jest opcja '" + next +
                             "' (wartość zaczynającą się od '-' podaj jako " + name + "=WARTOŚĆ)");
            value = argv[++i];
        }
        const std::string& v = *value;
        std::string why;
        if (name == "--port") {
            LoggerOptions::Port port;
            std::string text = v;
            // NAME=PORT; a path starts with '/', and neither COMn nor auto holds '='.
            const std::size_t named = v.find('=');
            // "lab=COM3" gives the name "lab" and the port "COM3", while "/dev/a=b" stays whole as
            // a path. A bare port keeps an empty name, which later decides how it is placed.
            if (!v.empty() && v[0] != '/' && named != std::string::npos) {
                port.name = v.substr(0, named);
                text = v.substr(named + 1);
                if (!CheckThermometerName(port.name, why)) return usage("--port: " + why);
            }
            if (text.empty() || !ParsePortSetting(text, port.port, why))
                return usage("--port: " + (text.empty() ? std::string("wymaga wartości") : why));
            // Ports add up in the order given; they do not replace each other as a repeated --mqtt
            // does.
            o.ports.push_back(port);
        } else if (name == "--mqtt") {
            std::string host;
            std::optional<int> port;
            if (!ParseHostPort(v, host, port, why)) return usage("--mqtt: " + why);
            // Host and port are set together, so a later --mqtt without a port also drops the port
            // of an earlier one.
            o.mqttHost = host;
            o.mqttPort = port;
        } else if (name == "--output") {
            if (v != "line-protocol") return usage("--output: '" + v + "' nie jest znanym formatem (znane: line-protocol)");
            o.overrides.push_back({name, "line_protocol", "enabled", "yes"});
        } else if (const CommandLineKey* key = KeyOf(name)) {
            std::string keyValue = v;
            if (name == "--prometheus-textfile") {
                if (v.empty()) return usage("opcja '" + name + "' wymaga wartości");
                keyValue = Absolute(v);
            }
            // The file's empty listen switches the web view off; the option always names an address.
            ListenAddress a;
            if (name == "--http" && !ParseListenAddress(v, a, why)) return usage("--http: " + why);
            // The value is tried on a throwaway configuration, so that a bad one is reported as a
            // command line error; ApplyCommandLine later sets it again without looking at the
            // result.
            CelsivaConfig scratch;
            if (!SetConfigKey(scratch, key->section, key->key, keyValue, why)) return usage(name + ": " + why);
            o.overrides.push_back({name, key->section, key->key, keyValue});
        } else {
            // What is left are the path options. They are made absolute here, while the working
            // directory is still the one the user typed them in.
            if (v.empty()) return usage("opcja '" + name + "' wymaga wartości");
            const std::string path = Absolute(v);
            if (name == "--recordings") o.recordings = path;
            else if (name == "--config") o.configFile = path;
            else o.logFile = path;
        }
    }
    return cl;
}

std::string UsageText() { return kUsage; }

std::string ProgramVersion() { return CELSIVA_VERSION; }

std::string VersionText() { return std::string("celsiva-logger ") + CELSIVA_VERSION + "\n"; }

std::string UsageErrorText(const std::string& error) {
    return "celsiva-logger: " + error + "\nWięcej informacji: 'celsiva-logger --help'.\n";
}

// Builds a name from the last part of the port's text. A run of other characters becomes one
// underscore and the ends are trimmed to a letter or digit: "/dev/my.port#1-" gives "my_port_1".
// The result is empty when there is no letter or digit, so the caller has to check it.
std::string ThermometerNameFromPort(const PortSetting& port) {
    std::string text = PortSettingText(port);
    const std::size_t slash = text.find_last_of('/');
    if (slash != std::string::npos) text = text.substr(slash + 1);
    std::string name;
    for (const char c : text) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        if (keep) name.push_back(c);
        else if (!name.empty() && name.back() != '_') name.push_back('_');
    }
    while (!name.empty() && !std::isalnum(static_cast<unsigned char>(name.back()))) name.pop_back();
    while (!name.empty() && !std::isalnum(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
    return name;
}

// Writes the options over what config already holds. Overrides run in command line order, so the
// last one given for a key wins.
void ApplyCommandLine(const LoggerOptions& options, CelsivaConfig& config) {
    // One bare --port is the one thermometer's; otherwise each is a
    // thermometer of its own (AddCommandLineThermometers).
    if (options.ports.size() == 1 && options.ports[0].name.empty() && config.thermometers.empty())
        config.link.port = options.ports[0].port;
    for (const LoggerOptions::Override& o : options.overrides) {
        std::string why;  // checked when the command line was read
        SetConfigKey(config, o.section, o.key, o.value, why);
    }
    if (options.mqttHost) {
        config.mqtt.host = *options.mqttHost;
        // A host without a port means the default port, not the file's port
        // for some other broker.
        config.mqtt.port = options.mqttPort.value_or(0);
    }
}

namespace {

// Why a file the TLS settings name cannot be read; empty when it can.
std::string UnreadableFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the process's controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, before another call can change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return "nie ma takiego pliku";
        if (err == EACCES || err == EPERM) return "brak uprawnień do odczytu (użytkownik, jako który działa program, musi móc go czytać)";
        return std::strerror(err);
    }
    // Opening a directory for reading succeeds, so the type is checked too, on the open descriptor
    // and thus on the very file that was opened.
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? std::string() : "to nie jest zwykły plik";
}

}  // namespace

// Several --port, or one with NAME=: a thermometer each, as if the file had
// a [thermometer.NAME] section for it.
static bool AddCommandLineThermometers(const LoggerOptions& options, const std::string& file, CelsivaConfig& config,
                                std::string& error) {
    if (options.ports.empty()) return true;
    // Sections in the file and ports on the command line are not merged: even one bare --port is
    // refused here.
    if (!config.thermometers.empty()) {
        error = "--port: plik " + file +
                " określa termometry w sekcjach [thermometer.NAZWA]; ich porty ustawia się tam (port = ...), a nie "
                "w wierszu poleceń";
        return false;
    }
    // The single unnamed port makes no section; ApplyCommandLine puts it into link.port.
    if (options.ports.size() == 1 && options.ports[0].name.empty()) return true;
    // An error part way leaves the earlier sections in config, which is harmless to the caller
    // below because it passes its fresh copy and gives that up on failure.
    for (const LoggerOptions::Port& p : options.ports) {
        ThermometerSection t;
        t.name = p.name.empty() ? ThermometerNameFromPort(p.port) : p.name;
        t.where = "--port";
        t.port = p.port;
        // Records that the name was derived from the port and not given by the user.
        t.portOnly = p.name.empty();
        std::string why;
        if (!CheckThermometerName(t.name, why)) {
            error = "--port: z portu " + PortSettingText(p.port) +
                    " nie powstaje nazwa termometru; podaj ją: --port NAZWA=" + PortSettingText(p.port);
            return false;
        }
        config.thermometers.push_back(t);
    }
    return true;
}

// On failure neither config nor thermometers is touched, so a running logger can keep its present
// settings. thermometers may be null when the list is not wanted.
ConfigLoad LoadLoggerConfig(const LoggerOptions& options, CelsivaConfig& config,
                            std::vector<ThermometerConfig>* thermometers) {
    CelsivaConfig fresh;
    ConfigLoad load = LoadConfig(options.configFile, fresh);
    if (!load.ok) return load;
    // Reuses the loaded result, so that its path and line numbers stay with the error.
    const auto fail = [&](const std::string& error) {
        load.ok = false;
        load.error = error;
        return load;
    };
    std::string error;
    if (!AddCommandLineThermometers(options, load.path, fresh, error)) return fail(error);
    ApplyCommandLine(options, fresh);
    LoggerOptions others = options;  // the ports are placed above
    // With the ports left in, a single bare --port would be written again into any configuration
    // the callback gets that has no thermometer sections.
    others.ports.clear();
    std::vector<ThermometerConfig> list;
    if (!ResolveThermometers(fresh, [&](CelsivaConfig& c) { ApplyCommandLine(others, c); }, list, error))
        return fail(error);
    // A certificate or key that is not there fails every connection attempt
    // with a library's riddle; said once, at load, with its line.
    for (const ThermometerConfig& t : list) {
        const MqttConfig& mqtt = t.config.mqtt;
        // Without a broker the TLS files are not used, so a missing one is no reason to refuse the
        // configuration.
        if (mqtt.host.empty()) continue;
        const struct {
            const char* key;
            const std::string& path;
        } files[] = {{"tls_ca", mqtt.tlsCa}, {"tls_cert", mqtt.tlsCert}, {"tls_key", mqtt.tlsKey}};
        for (const auto& f : files) {
            if (f.path.empty()) continue;
            const std::string why = UnreadableFile(f.path);
            if (why.empty()) continue;
            // Looks for the line of the thermometer's own key first, such as
            // "thermometer.lab.mqtt/tls_ca", then of the shared "mqtt/tls_ca". When neither is
            // found the message names the file without a line.
            auto line = load.keyLines.find("thermometer." + t.name + ".mqtt/" + f.key);
            if (t.name.empty() || line == load.keyLines.end()) line = load.keyLines.find(std::string("mqtt/") + f.key);
            return fail(load.path + (line != load.keyLines.end() ? ":" + std::to_string(line->second) : std::string()) +
                        ": " + f.key + ": nie można odczytać '" + f.path + "': " + why);
        }
    }
    // Past this point nothing can be refused, so both results are handed over together.
    config = fresh;
    if (thermometers != nullptr) *thermometers = std::move(list);
    return load;
}
