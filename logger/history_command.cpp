/*
 * Reads one thermometer's stored readings for a time range and prints them as CSV or JSON, either
 * row by row or condensed into fixed-length buckets; it can also rebuild that store from
 * recordings. RunHistoryCommand parses the options, loads the logger's configuration, settles on a
 * store path and key, and then takes one of three routes: rebuild, rows or buckets. Data goes to
 * out and complaints to err, so redirected output holds no messages. The small helpers above it
 * format numbers, strings and times for both output forms.
 */
#include "logger/history_command.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "core/history_store.h"
#include "core/local_time.h"
#include "core/recording.h"
#include "logger/command_line.h"
#include "logger/recordings_dir.h"
#include "outputs/history_catchup.h"

namespace {

// The defaults and limits quoted here repeat values set in RunHistoryCommand (-24h, now, csv, the
// default thermometer), so the two must be changed together.
const char kUsage[] =
    "Użycie: celsiva-logger history [--from KIEDY] [--to KIEDY] [--step SEKUNDY]\n"
    "                               [--format csv|json] [--thermometer NAZWA]\n"
    "       celsiva-logger history --rebuild\n"
    "Wypisuje odczyty zapisane w historii (baza history.sqlite w katalogu nagrań):\n"
    "każdy odczyt z datą i godziną czasu lokalnego, numerem i ośmioma\n"
    "temperaturami, a z --step przedziały z minimum, maksimum, średnią i liczbą\n"
    "odczytów każdego czujnika.\n"
    "\n"
    "  --from KIEDY             początek zakresu (domyślnie -24h)\n"
    "  --to KIEDY               koniec zakresu, bez niego (domyślnie now)\n"
    "  --step SEKUNDY           przedziały tej długości zamiast odczytów\n"
    "  --format csv|json        postać wyjścia (domyślnie csv)\n"
    "  --thermometer NAZWA      termometr (domyślnie default); przy kilku termometrach\n"
    "                           ich nazwa z [thermometer.NAZWA] lub --port NAZWA=PORT:\n"
    "                           historia z podkatalogu nagrań NAZWA\n"
    "  --recordings KATALOG     katalog nagrań\n"
    "  --config PLIK            plik konfiguracji\n"
    "  --rebuild                buduje historię od nowa z plików nagrań\n"
    "  -h, --help               ta pomoc\n"
    "\n"
    "KIEDY: 2026-12-01, 2026-12-01T08:00, 2026-12-01T08:00:30 (czas lokalny),\n"
    "now (teraz), -7d, -24h, -30m, -90s (tyle przed chwilą obecną).\n"
    "Kod wyjścia: 0 gotowe, 1 błąd, 2 błędne dane wejściowe lub brak odczytów\n"
    "w zakresie.\n";

// Returns the exit status after printing, which lets a caller reject input with a single return
// statement.
int Usage(std::FILE* err, const std::string& error) {
    std::fprintf(err, "celsiva-logger history: %s\nWięcej informacji: 'celsiva-logger history --help'.\n",
                 error.c_str());
    return kExitUsage;
}

// NaN stands for a missing temperature and becomes an empty string: CSV leaves the cell empty, and
// the JSON readings turn it into null, as JSON has no NaN.
std::string Number(double v, const char* format) {
    if (std::isnan(v)) return std::string();
    char buf[48];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: the bytes of a letter such as ł would be
            // negative there and be taken for control characters.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::int64_t NowMs() { return HistoryNowMs(); }

}  // namespace

// The count is tested first so that argv[1] is not read when it is absent. Only an exact match in
// first position counts, which is why option parsing below starts at index 2.
bool IsHistoryCommand(int argc, const char* const* argv) { return argc >= 2 && std::strcmp(argv[1], "history") == 0; }

std::string HistoryLocalTime(std::int64_t ms) {
    // Rounds down to the whole second before 1970 too, so the milliseconds stay in 0 to 999. For
    // ms = -1, (-1 - 999) / 1000 is -1 and the fraction is -1 + 1000 = 999; plain division would
    // give second 0 and a fraction of -1.
    const std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int frac = static_cast<int>(ms - static_cast<std::int64_t>(t) * 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[32], zone[8];
    std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);  // +0100
    char buf[64];
    // strftime gives the offset without a colon, so it is cut after three characters: +0100
    // becomes +01 and 00, printed as +01:00.
    std::snprintf(buf, sizeof buf, "%s.%03d%.3s:%s", day, frac, zone, zone + 3);
    return buf;
}

int RunHistoryCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // The bounds stay as text until the store is chosen, because relative ones need the current
    // time. A repeated option overwrites the earlier value.
    std::string from = "-24h", to = "now", format = "csv", thermometer = kDefaultThermometer;
    std::optional<double> step;
    bool rebuild = false;
    LoggerOptions options;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // --from=-7d as well as --from -7d, as the logger's own options.
        std::optional<std::string> inline_;
        const std::size_t eq = a.find('=');
        // Only long options are split, and at the first '=', so a value may itself contain one:
        // --recordings=/a=b gives /a=b.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            inline_ = a.substr(eq + 1);
            a.erase(eq);
        }
        // Yields the inline value if there is one, otherwise consumes the next argument by
        // advancing the loop's i. That argument is taken even if it begins with a dash, which is
        // what makes --from -7d work.
        const auto value = [&](std::string* v) {
            if (inline_) {
                *v = *inline_;
                return true;
            }
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        if (inline_ && (a == "--help" || a == "--rebuild")) return Usage(err, "opcja " + a + " nie przyjmuje wartości");
        // Help ends the command at once: arguments after it are not looked at, while an error
        // before it has already been reported.
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, out);
            return kExitOk;
        } else if (a == "--rebuild") {
            rebuild = true;
        } else if (a == "--from" || a == "--to" || a == "--step" || a == "--format" || a == "--thermometer" ||
                   a == "--recordings" || a == "--config") {
            if (!value(&v)) return Usage(err, "brak wartości po " + a);
            if (a == "--from") from = v;
            else if (a == "--to") to = v;
            else if (a == "--format") format = v;
            else if (a == "--thermometer") thermometer = v;
            else if (a == "--config") options.configFile = v;
            else if (a == "--recordings") {
                // As the logger makes it: absolute.
                const char* args[] = {"celsiva-logger", "--recordings", v.c_str()};
                const CommandLine cl = ParseCommandLine(3, args);
                options.recordings = cl.options.recordings;
            } else {
                char* end = nullptr;
                // strtod sets errno on a range error but does not clear it on success, so an old
                // value would reject a good number.
                errno = 0;
                const double s = std::strtod(v.c_str(), &end);
                // An empty string needs its own test because strtod stops at its terminator, just
                // as after a complete number. Writing the lower bound as a negated comparison also
                // rejects NaN, for which every ordered comparison is false.
                if (v.empty() || *end != '\0' || errno != 0 || !(s >= 0.001) || s > 400.0 * 86400)
                    return Usage(err, "nieprawidłowy krok '" + v + "' (liczba sekund od 0.001 do 34560000)");
                step = s;
            }
        } else {
            return Usage(err, "nieznana opcja '" + a + "'");
        }
    }
    if (format != "csv" && format != "json") return Usage(err, "nieznany format '" + format + "' (csv albo json)");

    CelsivaConfig config;
    std::vector<ThermometerConfig> thermometers;
    const ConfigLoad load = LoadLoggerConfig(options, config, &thermometers);
    if (!load.ok) {
        std::fprintf(err, "celsiva-logger history: %s\n", load.error.c_str());
        return kExitUsage;
    }
    const RecordingsDirChoice base =
        ChooseRecordingsDirectory(options.recordings, config.recordings.directory, RecordingsDirectory());
    // Each of several thermometers keeps its history beside its recordings,
    // in <recordings>/<NAME>/, under the one key a store holds: a thermometer
    // of the configuration's, or one the logger was given with --port
    // NAME=PORT (its directory is there). Otherwise the one store, as ever.
    RecordingsDirChoice dir = base;
    std::string key = thermometer;
    bool named = false;
    for (const ThermometerConfig& t : thermometers)
        if (!t.recordingsSubdir.empty() && t.name == thermometer) named = true;
    std::string why;
    // Second way to a named store, for a thermometer absent from the configuration: its directory
    // must already exist. The name is checked before it is joined to the path.
    if (!named && thermometer != kDefaultThermometer && CheckThermometerName(thermometer, why)) {
        struct stat st {};
        named = stat((base.path + "/" + thermometer).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (named) {
        // With base /r and thermometer kuchnia this leads to the store inside /r/kuchnia, read
        // under the default key. When no named store is found, the base store is asked for the
        // given name itself.
        dir.path = base.path + "/" + thermometer;
        key = kDefaultThermometer;
    }
    const std::string path = dir.path + "/" + kHistoryFileName;

    // Handled before the time bounds are parsed, so --from and --to have no effect on a rebuild.
    if (rebuild) {
        const auto t0 = std::chrono::steady_clock::now();
        const HistoryCatchUpResult r = RebuildHistory(path, key, dir.path, [err](const std::string& line) {
            std::fprintf(err, "celsiva-logger history: %s\n", line.c_str());
        });
        if (!r.ok) {
            std::fprintf(err, "celsiva-logger history: nie można przebudować historii: %s\n", r.error.c_str());
            return kExitFailure;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A rebuild can succeed and still carry a message; it is passed on without changing the
        // exit status.
        if (!r.error.empty()) std::fprintf(err, "celsiva-logger history: %s\n", r.error.c_str());
        std::fprintf(out, "historia przebudowana: odczytów %llu, plików %zu, w %.1f s (%s)\n",
                     static_cast<unsigned long long>(r.readingsAdded), r.filesRead, s, path.c_str());
        return kExitOk;
    }

    // Read once so that both bounds are measured from the same instant.
    const std::int64_t now = NowMs();
    std::int64_t fromMs = 0, toMs = 0;
    if (!ParseHistoryTime(from, now, &fromMs, &why)) return Usage(err, "--from: " + why);
    if (!ParseHistoryTime(to, now, &toMs, &why)) return Usage(err, "--to: " + why);
    if (fromMs > toMs)
        return Usage(err, "początek zakresu (" + HistoryLocalTime(fromMs) + ") jest po jego końcu (" +
                              HistoryLocalTime(toMs) + ")");

    HistoryStore::Options so;
    so.readOnly = true;
    HistoryStore store(so);
    std::string error;
    if (!store.Open(path, &error)) {
        std::fprintf(err,
                     "celsiva-logger history: brak historii: %s (wypełnia ją celsiva-logger podczas pracy; "
                     "z dawnych nagrań: 'celsiva-logger history --rebuild')\n",
                     error.c_str());
        return kExitUsage;
    }
    const bool csv = format == "csv";
    // Built before the bucket route moves fromMs back, so messages show the range the user asked
    // for.
    const std::string range = HistoryLocalTime(fromMs) + " – " + HistoryLocalTime(toMs);

    if (!step) {
        std::uint64_t count = 0;
        // Rows are written as the store delivers them rather than collected first. The header
        // waits for the first row, so an empty range puts nothing on out.
        const bool ok = store.Rows(key, fromMs, toMs, [&](const HistoryRow& r) {
            if (count == 0) {
                if (csv) std::fputs("czas,numer,T1,T2,T3,T4,T5,T6,T7,T8,szacowany\n", out);
                else std::fprintf(out, "{\"thermometer\": %s, \"readings\": [\n", JsonString(thermometer).c_str());
            }
            std::string line;
            // A negative number means the reading has none: an empty cell in CSV, null in JSON.
            const std::string number = r.number >= 0 ? std::to_string(r.number) : std::string();
            if (csv) {
                line = HistoryLocalTime(r.utcMs) + "," + number;
                for (double v : r.t) line += "," + Number(v, "%.10g");
                line += r.estimated ? ",1\n" : ",0\n";
            } else {
                // The separator precedes every element but the first, since the callback cannot
                // tell which row is the last.
                line = std::string(count > 0 ? ",\n" : "") + "{\"time\": \"" + HistoryLocalTime(r.utcMs) +
                       "\", \"utc_ms\": " + std::to_string(r.utcMs) +
                       ", \"number\": " + (number.empty() ? "null" : number) + ", \"t\": [";
                for (std::size_t k = 0; k < r.t.size(); ++k) {
                    const std::string v = Number(r.t[k], "%.10g");
                    line += (k > 0 ? ", " : "") + (v.empty() ? "null" : v);
                }
                line += std::string("], \"estimated\": ") + (r.estimated ? "true" : "false") + "}";
            }
            std::fputs(line.c_str(), out);
            ++count;
        }, &error);
        if (!ok) {
            std::fprintf(err, "celsiva-logger history: %s\n", error.c_str());
            return kExitFailure;
        }
        if (count == 0) {
            std::fprintf(err, "celsiva-logger history: brak odczytów w zakresie %s\n", range.c_str());
            return kExitUsage;
        }
        if (!csv) std::fputs("\n]}\n", out);
        return kExitOk;
    }

    HistoryQuery q;
    q.thermometer = key;
    const std::int64_t stepMs = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(*step * 1000)));
    {
        // Buckets on the local clock's multiples of the step (08:00, 08:10...), the first from before --from.
        const std::time_t t = static_cast<std::time_t>(fromMs / 1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        // Shifting to local time before taking the remainder aligns buckets with the wall clock.
        // With a 600 s step and --from 08:07 local, the remainder is 420 s and the query starts at
        // 08:00.
        const std::int64_t local = fromMs + static_cast<std::int64_t>(tm.tm_gmtoff) * 1000;
        std::int64_t into = local % stepMs;
        // The remainder takes the sign of the dividend, so times before 1970 need this to move the
        // start back and not forward: -1 becomes stepMs - 1.
        if (into < 0) into += stepMs;
        fromMs -= into;
    }
    q.fromMs = fromMs;
    q.toMs = toMs;
    q.bucketMs = stepMs;
    const HistoryResult r = store.Query(q);
    // A query the store rejects as bad input counts as a usage error with exit status 2; other
    // failures give 1.
    if (!r.ok && r.badInput) return Usage(err, r.error);
    if (!r.ok) {
        std::fprintf(err, "celsiva-logger history: %s\n", r.error.c_str());
        return kExitFailure;
    }
    if (r.readings == 0) {
        std::fprintf(err, "celsiva-logger history: brak odczytów w zakresie %s\n", range.c_str());
        return kExitUsage;
    }
    // One line per bucket that holds readings, the sensors side by side.
    struct Line {
        // Points into r.series, so r must outlive the lines and stay unmodified. Null marks a
        // sensor without a bucket at this start.
        std::array<const HistoryBucket*, kHistorySensors> b{};
        bool gap = false;
    };
    // The result is grouped by sensor while the output goes by time; keying on the bucket start
    // merges the sensors and sorts the lines.
    std::map<std::int64_t, Line> lines;
    for (const HistorySeries& s : r.series)
        for (const HistoryBucket& b : s.buckets) {
            Line& l = lines[b.startMs];
            // Sensors are numbered from 1, array slots from 0.
            l.b[static_cast<std::size_t>(s.sensor - 1)] = &b;
            // One sensor reporting a gap is enough to mark the whole line.
            l.gap = l.gap || b.gapBefore;
        }
    if (csv) {
        std::string head = "czas";
        for (int k = 1; k <= kHistorySensors; ++k) {
            const std::string t = "T" + std::to_string(k);
            head += "," + t + "_min," + t + "_max," + t + "_srednia," + t + "_liczba";
        }
        std::fputs((head + ",przerwa\n").c_str(), out);
    } else {
        std::fprintf(out, "{\"thermometer\": %s, \"step_ms\": %lld, \"tier_s\": %lld, \"buckets\": [\n",
                     JsonString(thermometer).c_str(), static_cast<long long>(r.bucketMs),
                     static_cast<long long>(r.tierS));
    }
    bool first = true;
    for (const auto& [start, l] : lines) {
        std::string line;
        if (csv) {
            line = HistoryLocalTime(start);
            for (const HistoryBucket* b : l.b) {
                // Four empty fields for min, max, mean and count keep later sensors in their
                // columns.
                if (b == nullptr) line += ",,,,";
                else
                    line += "," + Number(b->min, "%.10g") + "," + Number(b->max, "%.10g") + "," +
                            Number(b->mean, "%.4f") + "," + std::to_string(b->count);
            }
            line += l.gap ? ",1\n" : ",0\n";
        } else {
            line = std::string(first ? "" : ",\n") + "{\"time\": \"" + HistoryLocalTime(start) +
                   "\", \"utc_ms\": " + std::to_string(start) + ", \"gap\": " + (l.gap ? "true" : "false") +
                   ", \"t\": [";
            for (std::size_t k = 0; k < l.b.size(); ++k) {
                const HistoryBucket* b = l.b[k];
                line += k > 0 ? ", " : "";
                if (b == nullptr) line += "null";
                else
                    line += "{\"min\": " + Number(b->min, "%.10g") + ", \"max\": " + Number(b->max, "%.10g") +
                            ", \"mean\": " + Number(b->mean, "%.4f") + ", \"count\": " + std::to_string(b->count) +
                            "}";
            }
            line += "]}";
        }
        first = false;
        std::fputs(line.c_str(), out);
    }
    if (!csv) std::fputs("\n]}\n", out);
    return kExitOk;
}
