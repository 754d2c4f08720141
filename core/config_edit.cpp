/*
 * Rewrites alarm settings inside INI text line by line. WithAlarmPart splits the text into lines,
 * then a first pass compares each alarm key with the wanted value and keeps, rewrites or marks the
 * line, noting per section what it met. A second pass goes through the nine alarm sections, queues
 * absent keys and drops emptied sections, and only then is the result joined. Wanted decides what
 * a key should say, AlreadySays whether the present spelling says it.
 */
#include "core/config_edit.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace {

// The characters ConfigTrim strips; Quoted relies on the two sets agreeing, or an outer space
// would be lost on reading.
const char kSpaces[] = " \t\r";

std::string Trim(const std::string& s) { return ConfigTrim(s); }

// The alarm keys, in the order they are added to a section.
const char* const kAlarmsKeys[] = {"quiet_seconds", "command"};
// A key handled by Wanted but absent from these lists would still be rewritten in place, yet not
// added when missing.
const char* const kSensorKeys[] = {"low", "high", "hysteresis", "missing_readings"};

// sensor 0..7 for "alarm.t1" ... "alarm.t8", -1 for "alarms", -2 otherwise.
int AlarmSection(const std::string& name) {
    if (name == "alarms") return -1;
    // "alarm.t3" gives 2. A longer name such as "thermometer.lab.alarm.t3" gives -2, so a
    // thermometer's own alarm sections are left alone.
    if (name.size() == 8 && name.compare(0, 7, "alarm.t") == 0 && name[7] >= '1' && name[7] <= '8') return name[7] - '1';
    return -2;
}

std::string SectionName(int section) { return section < 0 ? "alarms" : "alarm.t" + std::to_string(section + 1); }

// A value with a leading space gets quotes, and "a" with its quotes gets a second pair; a lone
// quote character stays bare. The empty check matters: size() - 1 would wrap to npos and match a
// failed find_last_of.
std::string Quoted(const std::string& value) {
    // The reader trims values and takes "..." off: such a value keeps its
    // quotes (or its outer spaces) only inside a pair of its own.
    const bool needs = !value.empty() && (value.find_first_of(kSpaces) == 0 ||
                                          value.find_last_of(kSpaces) == value.size() - 1 ||
                                          (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
    return needs ? "\"" + value + "\"" : value;
}

// The value to write for a key, or nothing when the key is at its default
// (or unset) and so need not stand in the file.
std::optional<std::string> Wanted(int section, const std::string& key, const AlarmConfigPart& part) {
    // The defaults come from freshly built structs, so a default changed there is followed here.
    // section must be -1 to 7, since it indexes sensors below.
    const AlarmsConfig defaults;
    const SensorAlarmConfig sensorDefaults;
    if (section < 0) {
        if (key == "quiet_seconds" && part.alarms.quietSeconds != defaults.quietSeconds)
            return std::to_string(part.alarms.quietSeconds);
        if (key == "command" && !part.alarms.command.empty()) return Quoted(part.alarms.command);
        return std::nullopt;
    }
    const SensorAlarmConfig& a = part.sensors[section];
    // Tests whether a limit is set, not its value: a limit of 0 is still written as "low = 0".
    if (key == "low" && a.low) return ConfigDecimal(*a.low);
    if (key == "high" && a.high) return ConfigDecimal(*a.high);
    if (key == "hysteresis" && a.hysteresis != sensorDefaults.hysteresis) return ConfigDecimal(a.hysteresis);
    if (key == "missing_readings" && a.missingReadings != sensorDefaults.missingReadings)
        return std::to_string(a.missingReadings);
    return std::nullopt;
}

// Whether "key = value" in the section already says what part wants, read by
// the configuration's own parser.
bool AlreadySays(int section, const std::string& key, const std::string& value, const AlarmConfigPart& part) {
    // Parsing a two-line file into a fresh configuration compares meanings, not spellings: "0,5"
    // equals a wanted 0.5 and stays as the user typed it. A value that fails to parse counts as
    // different.
    CelsivaConfig one;
    std::string error;
    if (!ParseConfigText("[" + SectionName(section) + "]\n" + key + " = " + value + "\n", "", one, error))
        return false;
    const AlarmConfigPart read = AlarmPartOf(one);
    if (section < 0) {
        if (key == "quiet_seconds") return read.alarms.quietSeconds == part.alarms.quietSeconds;
        return read.alarms.command == part.alarms.command;
    }
    const SensorAlarmConfig& r = read.sensors[section];
    const SensorAlarmConfig& w = part.sensors[section];
    if (key == "low") return r.low == w.low;
    if (key == "high") return r.high == w.high;
    if (key == "hysteresis") return r.hysteresis == w.hysteresis;
    return r.missingReadings == w.missingReadings;
}

// Removal is only a flag and additions hang on their line, so the indices kept in Seen stay valid
// until the text is joined.
struct Line {
    std::string text;  // without its '\n'
    bool removed = false;
    std::vector<std::string> addedAfter;  // whole lines, without '\n'
};

}  // namespace

AlarmConfigPart AlarmPartOf(const CelsivaConfig& config) {
    AlarmConfigPart part;
    part.alarms = config.alarms;
    for (int i = 0; i < 8; ++i) part.sensors[i] = config.sensorAlarms[i];
    return part;
}

// Limits compare as optionals, so an unset limit differs from one set to 0.
bool SameAlarmPart(const AlarmConfigPart& a, const AlarmConfigPart& b) {
    if (a.alarms.quietSeconds != b.alarms.quietSeconds || a.alarms.command != b.alarms.command) return false;
    for (int i = 0; i < 8; ++i) {
        const SensorAlarmConfig& x = a.sensors[i];
        const SensorAlarmConfig& y = b.sensors[i];
        if (x.low != y.low || x.high != y.high || x.hysteresis != y.hysteresis || x.missingReadings != y.missingReadings)
            return false;
    }
    return true;
}

unsigned NewConfigFileModeAtMost(const CelsivaConfig& parsed, int sourceMode) {
    // The mask drops everything but the permission bits. With a password, 0644 becomes 0600 and
    // 0400 stays 0400; with no source file, 0777 or 0600 results.
    unsigned most = sourceMode >= 0 ? static_cast<unsigned>(sourceMode) & 0777 : 0777;
    if (!parsed.mqtt.password.empty()) most &= 0600;
    return most;
}

std::string ConfigDecimal(double value) {
    if (value == 0) value = 0;  // no "-0"
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(buf, r.ptr);
}

std::string WithAlarmPart(const std::string& text, const AlarmConfigPart& part) {
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(Line{text.substr(pos, end - pos), false, {}});
        pos = end + 1;
    }
    // "a\n" and "a" both split into one line, so the final newline has to be remembered apart.
    const bool endsWithNewline = !text.empty() && text.back() == '\n';
    // The first line decides the line ending of rewritten and added lines.
    const std::string eol = !lines.empty() && !lines[0].text.empty() && lines[0].text.back() == '\r' ? "\r" : "";

    // Where each alarm section was seen last (its header), its last key line,
    // and the keys it holds.
    struct Seen {
        // -1 means the section is not in the text.
        int header = -1;
        int lastKey = -1;
        std::vector<std::string> keys;
        bool lostKey = false;
    };
    Seen seen[9];  // [0]: [alarms]; [1..8]: [alarm.t1..8]
    int section = -2;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i].text;
        // Strips the byte order mark from the working copy only; the stored line keeps it.
        if (i == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = AlarmSection(Trim(line.substr(1, line.size() >= 2 ? line.size() - 2 : 0)));
            if (section >= -1) seen[section + 1].header = static_cast<int>(i);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (section < -1 || eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        Seen& s = seen[section + 1];
        s.lastKey = static_cast<int>(i);
        s.keys.push_back(key);
        const std::optional<std::string> wanted = Wanted(section, key, part);
        // Checked before wanted: a key written out at its default has no wanted value but must
        // stay.
        if (AlreadySays(section, key, value, part)) continue;
        if (!wanted) {
            lines[i].removed = true;
            s.lostKey = true;
            continue;
        }
        // The key, its spacing and the line's end as they were; the new value.
        const std::string& raw = lines[i].text;
        const std::size_t rawEq = raw.find('=');
        // For "low  = 5" wanting 7, the lead is "low  = " and the line becomes "low  = 7".
        const std::size_t valueAt = raw.find_first_not_of(" \t", rawEq + 1);
        std::string lead = raw.substr(0, valueAt == std::string::npos ? raw.size() : valueAt);
        while (!lead.empty() && lead.back() == '\r') lead.pop_back();
        if (valueAt == std::string::npos) lead += ' ';  // "key =" had no value
        lines[i].text = lead + *wanted + eol;
    }

    std::string appended;
    for (int s = -1; s < 8; ++s) {
        Seen& where = seen[s + 1];
        std::vector<std::string> missing;
        const auto addMissing = [&](const char* key) {
            bool present = false;
            for (const std::string& k : where.keys) present = present || k == key;
            const std::optional<std::string> wanted = Wanted(s, key, part);
            if (!present && wanted) missing.push_back(std::string(key) + " = " + *wanted + eol);
        };
        if (s < 0)
            for (const char* key : kAlarmsKeys) addMissing(key);
        else
            for (const char* key : kSensorKeys) addMissing(key);
        if (where.header < 0) {
            if (missing.empty()) continue;
            appended += eol + "\n[" + SectionName(s) + "]" + eol + "\n";
            for (const std::string& m : missing) appended += m + "\n";
            continue;
        }
        // The later of the two, because a section opened a second time may have its last header
        // below its last key.
        const int after = std::max(where.header, where.lastKey);
        // Moving the strings out leaves the vector's size alone, so missing.empty() below still
        // tells whether anything was added.
        for (std::string& m : missing) lines[static_cast<std::size_t>(after)].addedAfter.push_back(std::move(m));
        // A section whose keys all went, with nothing else in it, goes too.
        if (where.lostKey && missing.empty()) {
            bool empty = true;
            std::size_t end = static_cast<std::size_t>(where.header) + 1;
            for (; end < lines.size(); ++end) {
                const std::string t = Trim(lines[end].text);
                if (!t.empty() && t[0] == '[') break;
                // A comment counts as content and keeps the section; blank lines do not, and go
                // with it.
                if (!t.empty() && !lines[end].removed) empty = false;
            }
            if (empty)
                for (std::size_t i = static_cast<std::size_t>(where.header); i < end; ++i) lines[i].removed = true;
        }
    }

    std::string out;
    out.reserve(text.size() + appended.size() + 64);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].removed) {
            out += lines[i].text;
            if (i + 1 < lines.size() || endsWithNewline) out += '\n';
        }
        // Runs for removed lines too: if "low = 5" is the last key and goes while high = 30 is
        // new, the new line hangs on the removed one.
        for (const std::string& added : lines[i].addedAfter) {
            // Needed when the line before was the text's last and had no newline.
            if (!out.empty() && out.back() != '\n') out += '\n';
            out += added + "\n";
        }
    }
    if (!appended.empty()) {
        if (out.empty()) appended.erase(0, eol.size() + 1);  // no blank line at the top of a new file
        else if (out.back() != '\n') out += '\n';
        out += appended;
    }
    return out;
}
